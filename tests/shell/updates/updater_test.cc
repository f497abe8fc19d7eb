// The updater against a real HTTPS server on the loopback interface. Its certificate is
// trusted only through the test's CA setting; everything else is the product's path.
#include "updates/updater.hh"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support.hh"
#include "updates/endpoint.hh"
#include "updates/http.hh"

namespace zentra::updates {
namespace {

using namespace testing;
using nlohmann::json;

const std::string endpoint_path = "/api/updates/zentra-pass/linux/" + arch_name() + "/1.0.0-build.33";

class UpdaterTest : public ::testing::Test {
protected:
  HttpsServer server;

  Updater updater(PackageKind kind = PackageKind::appimage, const std::function<void(HttpOptions&)>& adjust = {}) {
    Settings s = test_settings(&server);
    if (adjust) adjust(s.http);
    s.package_kind = kind;
    UpdaterConfig config;
    config.endpoints = {endpoint_address(server.origin().c_str(), s).value()};
    config.current_version = Version::parse(s.version).value();
    config.package_kind = kind;
    config.pubkey = s.pubkey;
    config.http = s.http;
    return Updater::build(config).value();
  }

  // A single-package manifest for `version` whose package and signature the server serves.
  void serve_release(const std::string& version, const std::string& signature_fixture = "update.AppImage.minisig") {
    server.route(endpoint_path, {200, json{{"version", version},
                                           {"url", server.origin() + "/dl/update.AppImage"},
                                           {"signature", base64(read_text(fixture(signature_fixture)))}}
                                          .dump()});
    server.route("/dl/update.AppImage", {200, read_text(fixture("update.AppImage")), "application/octet-stream"});
  }
};

TEST_F(UpdaterTest, AsksTheEndpointWithItsHeadersAndBuildQuery) {
  server.route(endpoint_path, {204, ""});
  auto r = updater().check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value()) << "204 means nothing to offer";
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, endpoint_path);
  EXPECT_EQ(requests[0].query, "build=33");
  EXPECT_EQ(requests[0].headers["Accept"], "application/json");
  EXPECT_EQ(requests[0].headers["User-Agent"], user_agent());
}

TEST_F(UpdaterTest, VersionRuleOffersAnyDifferentVersion) {
  struct Case {
    const char* announced;
    bool offered;
  } cases[] = {{"1.0.0-build.33", false}, {"v1.0.0-build.33", false}, {"1.0.0-build.34", true},
               {"1.0.0-build.32", true},  {"1.0.0-build.33+rebuild", true}};
  for (const auto& c : cases) {
    serve_release(c.announced);
    auto r = updater().check();
    ASSERT_TRUE(r) << c.announced << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.offered) << c.announced;
  }
}

TEST_F(UpdaterTest, OfferedReleaseIsDownloadedAndVerified) {
  serve_release("v1.0.0-build.34");
  auto release = updater().check();
  ASSERT_TRUE(release && release->has_value()) << (release ? "no update" : release.error());
  EXPECT_EQ((*release)->version, "1.0.0-build.34");
  EXPECT_EQ((*release)->current_version, "1.0.0-build.33");
  auto bytes = updater().download(**release);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes.value(), read_bytes(fixture("update.AppImage")));
  auto requests = server.requests();
  EXPECT_EQ(requests.back().path, "/dl/update.AppImage");
  EXPECT_EQ(requests.back().headers["Accept"], "application/octet-stream");
}

TEST_F(UpdaterTest, PackageFromAnotherKeyIsRefused) {
  serve_release("1.0.0-build.34", "update.AppImage.otherkey.minisig");
  auto release = updater().check();
  ASSERT_TRUE(release && release->has_value());
  auto bytes = updater().download(**release);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().rfind("the update was signed with key ", 0), 0u) << bytes.error();
}

TEST_F(UpdaterTest, PerPlatformManifests) {
  auto entry = [&](const char* path) {
    return json{{"url", server.origin() + path}, {"signature", base64(read_text(fixture("update.AppImage.minisig")))}};
  };
  std::string generic = "linux-" + arch_name();
  server.route(endpoint_path, {200, json{{"version", "1.0.0-build.34"}, {"platforms", {{generic, entry("/generic")}}}}.dump()});
  for (auto kind : {PackageKind::appimage, PackageKind::deb, PackageKind::rpm, PackageKind::none}) {
    auto r = updater(kind).check();
    ASSERT_TRUE(r && r->has_value()) << (r ? "no update" : r.error());
    EXPECT_EQ((*r)->platform_key, generic);
  }

  // Only a deb entry: the AppImage build finds nothing, even for its own version.
  for (const char* version : {"1.0.0-build.34", "1.0.0-build.33"}) {
    server.route(endpoint_path,
                 {200, json{{"version", version}, {"platforms", {{generic + "-deb", entry("/deb")}}}}.dump()});
    auto r = updater(PackageKind::appimage).check();
    ASSERT_FALSE(r) << version;
    EXPECT_EQ(r.error(), "None of the fallback platforms `[\"" + generic + "-appimage\", \"" + generic +
                             "\"]` were found in the response `platforms` object");
  }
}

TEST_F(UpdaterTest, FailuresOfTheEndpointAndTheDownload) {
  struct Case {
    Reply reply;
    std::string error;  // prefix
  } cases[] = {
      {{500, "oops", "text/plain"}, "Could not fetch a valid release JSON from the remote"},
      {{404, "", "text/plain"}, "Could not fetch a valid release JSON from the remote"},
      {{200, "<html>", "text/html"}, "[json.exception.parse_error"},
      {{200, R"({"version":"1.0.0-build.34","url":"x"})"}, "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    server.route(endpoint_path, c.reply);
    auto r = updater().check();
    ASSERT_FALSE(r) << c.reply.body;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
  }

  serve_release("1.0.0-build.34");
  server.route("/dl/update.AppImage", {403, "no", "text/plain"});
  auto release = updater().check();
  ASSERT_TRUE(release && release->has_value());
  auto bytes = updater().download(**release);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Download request failed with status: 403 Forbidden");
}

TEST_F(UpdaterTest, PackageAddressMustBeHttps) {
  for (std::string url : {"http://127.0.0.1:9/dl/update.AppImage", "ftp://127.0.0.1/dl/update.AppImage", "dl/update.AppImage"}) {
    server.route(endpoint_path, {200, json{{"version", "1.0.0-build.34"},
                                           {"url", url},
                                           {"signature", base64(read_text(fixture("update.AppImage.minisig")))}}
                                          .dump()});
    auto release = updater().check();
    ASSERT_TRUE(release && release->has_value()) << url;
    auto bytes = updater().download(**release);
    ASSERT_FALSE(bytes) << url;
    EXPECT_EQ(bytes.error(), "The update package address must use a secure protocol like `https`: " + url);
  }
}

TEST_F(UpdaterTest, AnswersAreBoundedInSizeAndTime) {
  auto small = [](HttpOptions& h) {
    h.manifest_max_bytes = 64;
    h.package_max_bytes = 1000;
  };
  // A manifest larger than allowed.
  server.route(endpoint_path, {200, json{{"version", "1.0.0-build.34"}, {"notes", std::string(100, 'x')}}.dump()});
  auto r = updater(PackageKind::appimage, small).check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("sent more than the 64 bytes an update may have"), std::string::npos) << r.error();

  // A package larger than allowed (the fixture is over 4 KiB).
  serve_release("1.0.0-build.34");
  auto release = updater().check();
  ASSERT_TRUE(release && release->has_value());
  auto bytes = updater(PackageKind::appimage, small).download(**release);
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("sent more than the 1000 bytes an update may have"), std::string::npos) << bytes.error();

  // A server that accepts the request and then says nothing.
  std::atomic<bool> stalled{false};
  server.on_request("/dl/update.AppImage", [&] {
    stalled = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  });
  auto started = std::chrono::steady_clock::now();
  bytes = updater(PackageKind::appimage, [](HttpOptions& h) { h.io_timeout = std::chrono::seconds(1); }).download(**release);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(stalled);
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the time-out did not end the request";
}

TEST_F(UpdaterTest, ServerNotTrustedWithoutTheTestAuthority) {
  server.route(endpoint_path, {204, ""});
  UpdaterConfig config;
  config.endpoints = {server.origin() + endpoint_path};
  config.current_version = Version::parse("1.0.0-build.33").value();
  auto r = Updater::build(config).value().check();
  ASSERT_FALSE(r) << "a self-signed certificate must not be accepted by default";
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace zentra::updates
