#include "window/scheme.hh"

#include <gtest/gtest.h>

namespace zentra::scheme {
namespace {

TEST(Scheme, ServesTheEmbeddedDocumentsWithTheirTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/src/vault/vault.html", "text/html"},
      {"/host.js", "text/javascript"},
      {"/src/lib/crypto.js", "text/javascript"},
      {"/src/ui/zentra.css", "text/css"},
      {"/icons/mark.svg", "image/svg+xml"},
      {"/icons/icon-32.png", "image/png"},
      {"/src/vault/vault%2Ehtml", "text/html"},  // paths are percent-decoded first
  };
  for (auto& c : cases) {
    auto document = find(c.path);
    ASSERT_TRUE(document) << c.path;
    EXPECT_EQ(document->content_type, c.type) << c.path;
    EXPECT_FALSE(document->bytes.empty()) << c.path;
  }
}

TEST(Scheme, FindsNothingOutsideTheDocuments) {
  for (auto* path : {"/", "/missing.js", "/src/../host.js", "/src/lib/..", "host.js", "/src%00/x", "/zentra/shell/bridge.js",
                     "/../shell/bridge.js", "/%2e%2e/host.js"})
    EXPECT_FALSE(find(path)) << path;
}

TEST(Scheme, RecognisesPngByItsBytesWhateverTheName) {
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  EXPECT_EQ(content_type_for("/file.js", png), "image/png");
  EXPECT_EQ(content_type_for("/file.bin", {1, 2, 3}), "application/octet-stream");
}

TEST(Scheme, PolicyAddsTheShellsScriptHashesToScriptSrcOnly) {
  auto hash = script_hash_source("console.log(1)");
  // printf 'console.log(1)' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(hash, "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='");
  EXPECT_EQ(content_security_policy({hash}),
            "default-src 'self'; script-src 'self' " + hash +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
                "connect-src 'self' https: http://localhost:* http://127.0.0.1:*");
}

}  // namespace
}  // namespace zentra::scheme
