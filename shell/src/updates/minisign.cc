#include "updates/minisign.hh"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

#include "updates/semver.hh"

namespace zentra::updates::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // minisign reads the 8 bytes as a little-endian number and prints it in hex
  // without leading zeros ("%" PRIX64), so a key id may be fewer than 16 digits.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<std::string> decode_base64(std::string_view text, std::string_view what) {
  if (!ensure_sodium()) return Error{"the cryptography library could not be initialised"};
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      std::string_view(end, text.data() + text.size() - end).find_first_not_of("\r\n") != std::string_view::npos)
    return Error{std::string(what) + " is not valid base64"};
  out.resize(len);
  return out;
}

Result<PublicKey> read_public_key(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
    return Error{"invalid public key: expected an untrusted comment line and a key line"};
  auto raw = decode_base64(lines[1], "the public key line");
  if (!raw) return Error{"invalid public key: " + raw.error()};
  if (raw->size() != 2 + 8 + 32) return Error{"invalid public key: the key line has the wrong length"};
  if (raw->compare(0, 2, "Ed") != 0) return Error{"invalid public key: unsupported signature algorithm"};
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> read_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4) return Error{"invalid signature: expected four lines"};
  if (lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
    return Error{"invalid signature: the first line must start with \"untrusted comment: \""};
  if (lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
    return Error{"invalid signature: the third line must start with \"trusted comment: \""};
  auto raw = decode_base64(lines[1], "the signature line");
  if (!raw) return Error{"invalid signature: " + raw.error()};
  if (raw->size() != 2 + 8 + 64) return Error{"invalid signature: the signature line has the wrong length"};
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0)
    return Error{"invalid signature: unsupported signature algorithm"};
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(lines[3], "the global signature line");
  if (!global) return Error{"invalid signature: " + global.error()};
  if (global->size() != 64) return Error{"invalid signature: the global signature has the wrong length"};
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data) {
  if (!ensure_sodium()) return Error{"the cryptography library could not be initialised"};
  if (key.key_id != sig.key_id)
    return Error{"the update was signed with key " + key_id_text(sig.key_id) + " but this build trusts key " +
                 key_id_text(key.key_id)};

  int bad;
  if (sig.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (bad) return Error{"the update's signature does not match its contents"};

  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()))
    return Error{"the update signature's trusted comment does not match its global signature"};
  return success();
}

Status check_signed_version(std::string_view trusted_comment, std::string_view release_version,
                            bool require_signed_version) {
  std::optional<std::string_view> signed_version;
  for (std::string_view rest = trusted_comment;;) {
    size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.substr(0, 8) == "version:") {
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    if (!require_signed_version) return success();
    return Error{
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."};
  }
  auto a = Version::parse(strip_leading_v(*signed_version));
  auto b = Version::parse(strip_leading_v(release_version));
  bool same = (a && b) ? a.value() == b.value() : *signed_version == release_version;
  if (!same)
    return Error{"The update was signed for version " + std::string(*signed_version) +
                 " but the update endpoint announced version " + std::string(release_version) +
                 ". The endpoint response may have been tampered with to force installing a different release."};
  return success();
}

Status verify_update(std::string_view pubkey_base64, std::string_view signature_base64,
                     std::span<const uint8_t> data, std::string_view release_version,
                     bool require_signed_version) {
  if (pubkey_base64.empty())
    return Error{"this build has no update signing key, so no update can be verified"};
  auto key_text = decode_base64(pubkey_base64, "the update public key");
  if (!key_text) return Error{key_text.error()};
  auto key = read_public_key(*key_text);
  if (!key) return Error{key.error()};
  auto sig_text = decode_base64(signature_base64, "the update signature");
  if (!sig_text) return Error{sig_text.error()};
  auto sig = read_signature(*sig_text);
  if (!sig) return Error{sig.error()};
  if (auto ok = verify(*key, *sig, data); !ok) return ok;
  return check_signed_version(sig->trusted_comment, release_version, require_signed_version);
}

}  // namespace zentra::updates::minisign
