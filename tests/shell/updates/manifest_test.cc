#include "updates/manifest.hh"

#include <gtest/gtest.h>

namespace zentra::updates {
namespace {

using nlohmann::json;

TEST(Manifest, ReadsBothShapes) {
  auto single = read_manifest(json::parse(R"({"version":"v1.0.0-build.34","notes":"n","pub_date":"2024-05-01T12:00:00Z",
      "url":"https://dl.test/a.AppImage","signature":"c2ln","extra":1})"));
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->version.str(), "1.0.0-build.34");
  EXPECT_EQ(single->notes, "n");
  EXPECT_FALSE(single->platforms);
  EXPECT_EQ(pick_package(*single, {"linux-x86_64-appimage", "linux-x86_64"}).value().url, "https://dl.test/a.AppImage");

  // Top-level url and signature are not consulted once there is a platforms object.
  auto per = read_manifest(json::parse(R"({"name":"vv2.0.0","url":"https://top.test","signature":"top",
      "platforms":{"linux-x86_64":{"url":"https://dl.test/generic","signature":"g"},
                   "linux-x86_64-appimage":{"url":"https://dl.test/appimage"},
                   "linux-x86_64-deb":{"url":"https://dl.test/deb","signature":"d"}}})"));
  ASSERT_TRUE(per) << per.error();
  EXPECT_EQ(per->version.str(), "2.0.0");
  // The AppImage entry lacks a signature, so the generic entry is used.
  auto picked = pick_package(*per, {"linux-x86_64-appimage", "linux-x86_64"}).value();
  EXPECT_EQ(picked.url, "https://dl.test/generic");
  EXPECT_EQ(picked.platform_key, "linux-x86_64");
  EXPECT_EQ(pick_package(*per, {"linux-x86_64-deb", "linux-x86_64"}).value().url, "https://dl.test/deb");
}

TEST(Manifest, MissingPlatformListsTheKeysTried) {
  auto m = read_manifest(json::parse(R"({"version":"1.0.0","platforms":{"linux-x86_64-deb":{"url":"u","signature":"s"}}})"));
  ASSERT_TRUE(m);
  auto picked = pick_package(*m, {"linux-x86_64-appimage", "linux-x86_64"});
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error(),
            "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
            "response `platforms` object");
}

TEST(Manifest, InvalidManifestsSayWhatIsWrong) {
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {R"([1])", "the updater response is not a JSON object"},
      {R"({"url":"u","signature":"s"})", "the `version` field was not set on the updater response"},
      {R"({"version":"1.0.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"u"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0","url":"u","signature":"s"})", "invalid value for `version`: "},
      {R"({"version":7,"url":"u","signature":"s"})", "invalid type for `version`: expected a string"},
      {R"({"version":"1.0.0","platforms":[]})", "invalid type for `platforms`: expected an object"},
      {R"({"version":"1.0.0","url":"u","signature":"s","pub_date":"2024-05-01"})", "invalid value for `pub_date`: "},
      {R"({"version":"1.0.0","url":"u","signature":"s","pub_date":"2024-02-30T00:00:00Z"})",
       "invalid value for `pub_date`: the day is out of range"},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(json::parse(c.body));
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().substr(0, c.error.size()), c.error) << c.body << " gave " << m.error();
  }
}

TEST(Manifest, Rfc3339DateTimes) {
  for (const char* good : {"2024-05-01T12:00:00Z", "2024-05-01t12:00:00z", "2024-02-29T23:59:60.123456+05:30",
                           "1999-12-31T00:00:00-00:00"})
    EXPECT_EQ(rfc3339_error(good), std::nullopt) << good;
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:00:00", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00+0530",
                          "2024-05-01 12:00:00Z", "2024-05-01T12:00:00Z trailing"})
    EXPECT_NE(rfc3339_error(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace zentra::updates
