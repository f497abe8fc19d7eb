#pragma once
// Verification of minisign signatures: Ed25519 over the file ("Ed", legacy) or over its
// BLAKE2b-512 hash ("ED", the default since minisign 0.8), plus the global signature
// that binds the trusted comment to the signature.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "updates/result.hh"

namespace zentra::updates::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// Decodes standard base64 (line breaks ignored); `what` names the value in errors.
Result<std::string> decode_base64(std::string_view text, std::string_view what);

// The text of a public-key file: a comment line, then the key line.
Result<PublicKey> read_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> read_signature(std::string_view text);

// Key ids, the signature over `data` and the global signature.
Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data);

// The whole check of a downloaded update: `pubkey_base64` and `signature_base64` are the
// base64 of the files' texts; the signed version (the trusted comment's "version:"
// field) must name `release_version`, and must be present when `require_signed_version`.
Status verify_update(std::string_view pubkey_base64, std::string_view signature_base64,
                     std::span<const uint8_t> data, std::string_view release_version,
                     bool require_signed_version);

// Only the signed-version part of verify_update().
Status check_signed_version(std::string_view trusted_comment, std::string_view release_version,
                            bool require_signed_version);

}  // namespace zentra::updates::minisign
