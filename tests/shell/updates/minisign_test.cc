// Signatures and keys here were made by the reference minisign tool
// (tests/fixtures/updates/make-fixtures.sh), never by our own code.
#include "updates/minisign.hh"

#include <gtest/gtest.h>

#include "support.hh"

namespace zentra::updates::minisign {
namespace {

using testing::base64;
using testing::fixture;
using testing::read_bytes;
using testing::read_text;

constexpr const char* release = "1.0.0-build.34";

Status verify_with(const std::string& signature_text, const std::vector<uint8_t>& data,
                   const std::string& version = release, bool require = true) {
  return verify_update(base64(read_text(fixture("test.pub"))), base64(signature_text), data, version, require);
}

std::string replace_line(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, AcceptsPrehashedLegacyAndArchiveSignatures) {
  auto package = read_bytes(fixture("update.AppImage"));
  for (const char* sig : {"update.AppImage.minisig", "update.AppImage.legacy.minisig", "update.AppImage.vversion.minisig"}) {
    auto ok = verify_with(read_text(fixture(sig)), package);
    EXPECT_TRUE(ok) << sig << ": " << ok.error();
  }
  EXPECT_TRUE(read_signature(read_text(fixture("update.AppImage.minisig"))).value().prehashed);
  EXPECT_FALSE(read_signature(read_text(fixture("update.AppImage.legacy.minisig"))).value().prehashed);
  auto archive = verify_with(read_text(fixture("update.tar.gz.minisig")), read_bytes(fixture("update.tar.gz")));
  EXPECT_TRUE(archive) << archive.error();
}

TEST(Minisign, KeyIdIsPrintedAsMinisignDoes) {
  // minisign writes the key id into the public key's comment line.
  std::string pub = read_text(fixture("test.pub"));
  auto key = read_public_key(pub).value();
  EXPECT_NE(pub.find("minisign public key " + key_id_text(key.key_id) + "\n"), std::string::npos) << pub;

  // The fixture key is new at every build; these ids stand for the ones whose top digits are zero.
  struct Case {
    KeyId id;
    const char* text;
  };
  for (const Case& c : {Case{{0x44, 0x2A, 0x55, 0xA5, 0x29, 0xC9, 0x17, 0x06}, "617C929A5552A44"},
                        Case{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00}, "7060504030201"},
                        Case{{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, "123456789ABCDEF"},
                        Case{{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}, "FEDCBA9876543210"},
                        Case{{0, 0, 0, 0, 0, 0, 0, 0}, "0"}})
    EXPECT_EQ(key_id_text(c.id), c.text);
}

TEST(Minisign, RefusesWhatWasNotSignedByTheTrustedKeyAsIs) {
  auto package = read_bytes(fixture("update.AppImage"));
  std::string good = read_text(fixture("update.AppImage.minisig"));
  std::string legacy = read_text(fixture("update.AppImage.legacy.minisig"));
  auto trusted = read_public_key(read_text(fixture("test.pub"))).value();
  auto other = read_public_key(read_text(fixture("other.pub"))).value();

  auto changed = package;
  changed[changed.size() / 2] ^= 0x01;
  for (const auto& sig : {good, legacy}) {
    auto r = verify_with(sig, changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update's signature does not match its contents");
  }

  auto wrong_key = verify_with(read_text(fixture("update.AppImage.otherkey.minisig")), package);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), "the update was signed with key " + key_id_text(other.key_id) +
                                   " but this build trusts key " + key_id_text(trusted.key_id));

  // Moving the version in the trusted comment must break the global signature.
  auto forged = replace_line(good, 2, "trusted comment: timestamp:1700000000\tfile:update.AppImage\tversion:9.9.9");
  auto r = verify_with(forged, package, "9.9.9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update signature's trusted comment does not match its global signature");
}

TEST(Minisign, SignedVersionMustNameTheAnnouncedRelease) {
  auto package = read_bytes(fixture("update.AppImage"));
  std::string good = read_text(fixture("update.AppImage.minisig"));
  auto swapped = verify_with(good, package, "1.0.0-build.35");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(),
            "The update was signed for version 1.0.0-build.34 but the update endpoint announced version "
            "1.0.0-build.35. The endpoint response may have been tampered with to force installing a different "
            "release.");

  std::string unversioned = read_text(fixture("update.AppImage.noversion.minisig"));
  auto required = verify_with(unversioned, package);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(),
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  EXPECT_TRUE(verify_with(unversioned, package, release, false));
}

TEST(Minisign, SignedVersionComparison) {
  struct Case {
    const char* comment;
    const char* announced;
    bool ok;
  } cases[] = {
      {"version:v1.0.0", "1.0.0", true},
      {"version:1.0.0", "vv1.0.0", true},
      {"a:b\tversion:1.0.0+x\tversion:2.0.0", "1.0.0+x", true},  // the first field counts
      {"version:1.0.0+x", "1.0.0+y", false},                     // build metadata is part of it
      {"version:1.0.0", "1.0.1", false},
      {"version: 1.0.0", "1.0.0", false},                        // nothing allowed in between
      {"version:nightly", "nightly", true},                      // not versions: the texts must match
      {"version:vnightly", "nightly", false},
      {"file:x version:1.0.0", "1.0.0", false},                  // fields are split at TAB only
  };
  for (const auto& c : cases)
    EXPECT_EQ(bool(check_signed_version(c.comment, c.announced, true)), c.ok) << c.comment << " / " << c.announced;
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefusedClearly) {
  auto package = read_bytes(fixture("update.AppImage"));
  std::string good = read_text(fixture("update.AppImage.minisig"));
  EXPECT_EQ(verify_update("", base64(good), package, release, true).error(),
            "this build has no update signing key, so no update can be verified");
  EXPECT_EQ(verify_update("not base64!", base64(good), package, release, true).error(),
            "the update public key is not valid base64");
  EXPECT_EQ(verify_update(base64(read_text(fixture("test.pub"))), "%%%", package, release, true).error(),
            "the update signature is not valid base64");
  for (const auto& bad : {std::string("just one line\n"), replace_line(good, 0, "comment without prefix"),
                          replace_line(good, 1, "RUR6"), replace_line(good, 2, "comment: no trusted prefix")}) {
    auto r = verify_with(bad, package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("invalid signature: ", 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace zentra::updates::minisign
