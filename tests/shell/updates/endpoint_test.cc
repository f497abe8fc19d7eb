#include "updates/endpoint.hh"

#include <gtest/gtest.h>

#include "updates/updater.hh"

namespace zentra::updates {
namespace {

TEST(Endpoint, BuildNumberIsAPlainUnsigned64BitNumber) {
  struct Case {
    const char* text;
    std::optional<uint64_t> number;
  } cases[] = {
      {"33", 33},   {"033", 33}, {"+33", 33}, {" 33\t", 33}, {"18446744073709551615", UINT64_MAX},
      {"", {}},     {"+", {}},   {"-1", {}},  {"++3", {}},   {"18446744073709551616", {}},
      {"3 3", {}},  {"abc", {}}, {"0x21", {}}, {"-0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_build_number(c.text), c.number) << '"' << c.text << '"';
}

TEST(Endpoint, AddressFromOverrideOrDefaultOrigin) {
  Settings s;
  s.update_origin = "https://updates.example.test";
  s.build_number = "33";
  const std::string tail = "/api/updates/zentra-pass/{{target}}/{{arch}}/{{current_version}}?build=33";
  struct Case {
    const char* override_value;
    std::string expected;
  } cases[] = {
      {nullptr, "https://updates.example.test" + tail},
      {"https://mirror.test//", "https://mirror.test" + tail},
      {"https://mirror.test/sub/", "https://mirror.test/sub" + tail},
      {"\xff\xfe", "https://updates.example.test" + tail},  // not text: the default is used
      {"http://plain.test", "http://plain.test" + tail},    // refused later, by the updater
  };
  for (const auto& c : cases) {
    auto address = endpoint_address(c.override_value, s);
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(*address, c.expected);
  }
  s.build_number = "build-33";
  EXPECT_EQ(endpoint_address(nullptr, s).value(), "https://updates.example.test" + tail.substr(0, tail.find('?')));
}

TEST(Endpoint, AddressWithoutSchemeIsABadUpdateUrl) {
  Settings s;
  s.update_origin = "https://updates.example.test";
  s.build_number = "33";
  for (const char* value : {"", "updates.example.test"}) {
    auto address = endpoint_address(value, s);
    ASSERT_FALSE(address) << value;
    std::string prefix = std::string("bad update URL ") + value + "/api/updates/zentra-pass/{{target}}/{{arch}}/{{current_version}}?build=33: ";
    EXPECT_EQ(address.error().substr(0, prefix.size()), prefix);
    EXPECT_GT(address.error().size(), prefix.size()) << "the parser's reason follows";
  }
}

TEST(Endpoint, OnlyHttpsEndpointsBuildAnUpdater) {
  const std::string secure = "The configured updater endpoint must use a secure protocol like `https`.";
  for (const char* address : {"http://127.0.0.1:1/x", "ftp://a/b", "file:///tmp/x"}) {
    UpdaterConfig config;
    config.endpoints = {address};
    auto updater = Updater::build(config);
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error(), secure);
  }
  EXPECT_EQ(Updater::build(UpdaterConfig{}).error(), "Updater does not have any endpoints set.");
  UpdaterConfig ok;
  ok.endpoints = {"HTTPS://updates.example.test/x"};
  EXPECT_TRUE(Updater::build(ok));
}

TEST(Endpoint, PlaceholdersAreFilledLiterallyAndPercentEncoded) {
  auto version = Version::parse("1.0.0-build.33").value();
  EXPECT_EQ(fill_placeholders("https://u.test/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", version,
                              PackageKind::appimage),
            "https://u.test/linux/" + arch_name() + "/1.0.0-build.33?k=appimage");
  EXPECT_EQ(fill_placeholders("/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{bundle_type}}", version, PackageKind::none),
            "/linux/" + arch_name() + "/unknown");
  // '+' would read as a space in a query, so build metadata is percent-encoded.
  EXPECT_EQ(fill_placeholders("/{{current_version}}", Version::parse("2.0.0+exp.sha").value(), PackageKind::deb),
            "/2.0.0%2Bexp.sha");
}

TEST(Endpoint, PlatformKeysMostSpecificFirst) {
  std::string base = "linux-" + arch_name();
  EXPECT_EQ(platform_keys(PackageKind::appimage), (std::vector<std::string>{base + "-appimage", base}));
  EXPECT_EQ(platform_keys(PackageKind::rpm), (std::vector<std::string>{base + "-rpm", base}));
  EXPECT_EQ(platform_keys(PackageKind::none), (std::vector<std::string>{base}));
}

}  // namespace
}  // namespace zentra::updates
