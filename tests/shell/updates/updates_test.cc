// The update flow with a recording host in place of the GTK dialogs, against a real HTTPS
// server, real signatures and a real AppImage file in a temporary folder.
#include "updates/updates.hh"

#include <future>

#include <gtest/gtest.h>

#include "support.hh"
#include "updates/endpoint.hh"
#include "updates/restart.hh"

namespace zentra::updates {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string endpoint_path = "/api/updates/zentra-pass/linux/" + arch_name() + "/1.0.0-build.33";

class RecordingHost : public UpdateHost {
public:
  explicit RecordingHost(Settings settings) : m_updates(std::move(settings)) {}

  void show_message(const MessageDialog& dialog, std::function<void(bool)> on_answer) override {
    std::lock_guard lock(m_mutex);
    m_dialogs.push_back(dialog);
    m_answers.push_back(std::move(on_answer));
  }
  void restart() override {
    std::lock_guard lock(m_mutex);
    ++m_restarts;
  }
  Updates& updates() override { return m_updates; }

  std::vector<MessageDialog> dialogs() {
    std::lock_guard lock(m_mutex);
    return m_dialogs;
  }
  int restarts() {
    std::lock_guard lock(m_mutex);
    return m_restarts;
  }
  void answer(size_t index, bool accept) {
    std::function<void(bool)> cb;
    {
      std::lock_guard lock(m_mutex);
      cb = m_answers.at(index);
    }
    cb(accept);
  }
  // Polls, since what is awaited may happen on the server's thread as well as here.
  static bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

private:
  Updates m_updates;
  std::mutex m_mutex;
  std::vector<MessageDialog> m_dialogs;
  std::vector<std::function<void(bool)>> m_answers;
  int m_restarts = 0;
};

class Flow : public ::testing::Test {
protected:
  HttpsServer server;
  ScratchDir dir;
  std::filesystem::path appimage = dir / "Zentra_Pass.AppImage";
  ScopedEnv appimage_env{"APPIMAGE", appimage.c_str()};
  ScopedEnv url_env{"ZENTRA_UPDATES_URL", server.origin().c_str()};
  std::shared_ptr<RecordingHost> host;

  void SetUp() override {
    write_text(appimage, "old AppImage\n");
    Settings s = test_settings(&server);
    s.temp_candidates = {dir.path()};
    s.appimage = appimage;
    host = std::make_shared<RecordingHost>(s);
  }

  void serve_release(const std::string& signature_fixture = "update.AppImage.minisig") {
    server.route(endpoint_path, {200, json{{"version", "v1.0.0-build.34"},
                                           {"url", server.origin() + "/dl/update.AppImage"},
                                           {"signature", base64(read_text(fixture(signature_fixture)))}}
                                          .dump()});
    server.route("/dl/update.AppImage", {200, read_text(fixture("update.AppImage")), "application/octet-stream"});
  }
  bool staged() { return host->updates().pending.lock()->has_value(); }
};

void expect_ready_dialog(const MessageDialog& d) {
  EXPECT_EQ(d.title, "Update ready");
  EXPECT_EQ(d.kind, MessageKind::info);
  EXPECT_EQ(d.text,
            "Zentra Pass 1.0.0-build.34 is ready. Restart now to finish updating. Or keep working and restart later.");
  EXPECT_EQ(d.accept_label, "Restart Now");
  EXPECT_EQ(d.cancel_label, "Later");
}

TEST_F(Flow, WithoutAppImageNothingIsAskedOrShown) {
  ScopedEnv no_appimage("APPIMAGE", nullptr);
  Settings s = test_settings(&server);
  s.first_check_delay = 10ms;
  auto quiet = std::make_shared<RecordingHost>(s);
  int first = 0, second = 0;
  start(quiet, [&](App) { ++first; });
  start(quiet, [&](App) { ++second; });
  EXPECT_EQ(check_for_updates(quiet), json(nullptr));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(quiet->dialogs().empty());
  before_exit_callback()(quiet);
  EXPECT_EQ(first, 1) << "the first before_exit given is kept and never called by the flow";
  EXPECT_EQ(second, 0);
}

TEST_F(Flow, ManualCheckUpToDateOrFailed) {
  server.route(endpoint_path, {204, ""});
  check(host, true);
  ASSERT_EQ(host->dialogs().size(), 1u);
  EXPECT_EQ(host->dialogs()[0].title, "You're up to date");
  EXPECT_EQ(host->dialogs()[0].kind, MessageKind::info);
  EXPECT_EQ(host->dialogs()[0].text, "Zentra Pass 1.0.0-build.33 is the newest version.");
  EXPECT_EQ(host->dialogs()[0].accept_label, std::nullopt);

  server.route(endpoint_path, {500, "", "text/plain"});
  ::testing::internal::CaptureStderr();
  check(host, true);
  check(host, false);  // a background failure is logged, never shown
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[updates] Could not fetch a valid release JSON from the remote\n"
                 "[updates] Could not fetch a valid release JSON from the remote\n");
  ASSERT_EQ(host->dialogs().size(), 2u);
  EXPECT_EQ(host->dialogs()[1].title, "Update check failed");
  EXPECT_EQ(host->dialogs()[1].kind, MessageKind::warning);
  EXPECT_EQ(host->dialogs()[1].text,
            "Zentra Pass couldn't check for updates. Check your connection and try again.\n\n"
            "Could not fetch a valid release JSON from the remote");
  EXPECT_FALSE(host->updates().checking);
}

TEST_F(Flow, StagedUpdateIsOfferedAgainWithoutAskingTheServer) {
  serve_release();
  check(host, false);  // found by the background check: offered unasked
  ASSERT_EQ(host->dialogs().size(), 1u);
  expect_ready_dialog(host->dialogs()[0]);
  ASSERT_TRUE(staged());
  EXPECT_EQ(host->updates().pending.lock()->value().bytes, read_bytes(fixture("update.AppImage")));
  host->answer(0, false);  // "Later"

  size_t requests = server.requests().size();
  check(host, false);
  EXPECT_EQ(host->dialogs().size(), 1u) << "a background check with a staged update does nothing";
  check(host, true);
  ASSERT_EQ(host->dialogs().size(), 2u);
  expect_ready_dialog(host->dialogs()[1]);
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_TRUE(staged());
}

TEST_F(Flow, UnverifiedPackageStagesNothing) {
  serve_release("update.AppImage.otherkey.minisig");
  ::testing::internal::CaptureStderr();
  check(host, false);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("[updates] the update was signed with key ", 0), 0u) << log;
  EXPECT_TRUE(host->dialogs().empty());
  EXPECT_FALSE(staged());
}

TEST_F(Flow, SecondCheckWhileOneRunsReturnsAtOnce) {
  server.route(endpoint_path, {204, ""});
  std::promise<void> release_server;
  std::shared_future<void> released = release_server.get_future().share();
  server.on_request(endpoint_path, [released] { released.wait(); });
  std::thread first([&] { check(host, true); });
  ASSERT_TRUE(host->wait([&] { return server.count(endpoint_path) == 1; }));
  check(host, true);
  check(host, false);
  EXPECT_TRUE(host->dialogs().empty());
  release_server.set_value();
  first.join();
  EXPECT_EQ(server.count(endpoint_path), 1u);
  ASSERT_EQ(host->dialogs().size(), 1u);
  EXPECT_EQ(host->dialogs()[0].title, "You're up to date");
}

TEST_F(Flow, RestartNowOnTwoDialogsInstallsOnce) {
  serve_release();
  check(host, true);
  check(host, true);
  ASSERT_EQ(host->dialogs().size(), 2u);
  host->answer(0, true);
  host->answer(1, true);
  ASSERT_TRUE(host->wait([&] { return host->restarts() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host->restarts(), 1);
  EXPECT_EQ(host->dialogs().size(), 2u) << "the second answer finds nothing staged and stays silent";
  EXPECT_EQ(read_bytes(appimage), read_bytes(fixture("update.AppImage")));
  EXPECT_FALSE(staged());
}

TEST_F(Flow, FailedInstallIsReportedAndTheNextCheckDownloadsAgain) {
  serve_release();
  check(host, true);
  // The AppImage went away between the check and the answer.
  std::filesystem::rename(appimage, dir / "moved.AppImage");
  ::testing::internal::CaptureStderr();
  host->answer(0, true);
  ASSERT_TRUE(host->wait([&] { return host->dialogs().size() == 2; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("[updates] install failed: cannot read " + appimage.string() + ": ", 0), 0u) << log;
  auto failed = host->dialogs()[1];
  EXPECT_EQ(failed.title, "Update failed");
  EXPECT_EQ(failed.kind, MessageKind::warning);
  EXPECT_EQ(failed.text.rfind("The update couldn't be installed.\n\ncannot read ", 0), 0u) << failed.text;
  EXPECT_EQ(host->restarts(), 0);
  EXPECT_FALSE(staged());
  EXPECT_EQ(read_text(dir / "moved.AppImage"), "old AppImage\n");

  size_t downloads = server.count("/dl/update.AppImage");
  check(host, true);
  EXPECT_EQ(server.count("/dl/update.AppImage"), downloads + 1);
}

TEST_F(Flow, BackgroundThreadWaitsThenChecksAfterEachInterval) {
  server.route(endpoint_path, {204, ""});
  Settings s = test_settings(&server);
  s.first_check_delay = 150ms;
  s.check_interval = 400ms;
  s.appimage = appimage;
  auto background = std::make_shared<RecordingHost>(s);
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> times;
  server.on_request(endpoint_path, [&] {
    std::lock_guard lock(m);
    times.push_back(std::chrono::steady_clock::now());
  });
  auto started = std::chrono::steady_clock::now();
  start(background, [](App) {});
  ASSERT_TRUE(background->wait([&] { return server.count(endpoint_path) >= 2; }, 5s));
  std::lock_guard lock(m);
  EXPECT_GE(times[0] - started, 150ms);
  EXPECT_GE(times[1] - times[0], 400ms);
  EXPECT_TRUE(background->dialogs().empty()) << "background checks show nothing when up to date";
}

TEST_F(Flow, InstalledPackagesCheckWithoutAnAppImage) {
  ScopedEnv no_appimage("APPIMAGE", nullptr);
  server.route(endpoint_path, {204, ""});
  for (PackageKind kind : {PackageKind::deb, PackageKind::rpm}) {
    Settings s = test_settings(&server);
    s.package_kind = kind;
    auto installed = std::make_shared<RecordingHost>(s);
    check(installed, true);
    ASSERT_EQ(installed->dialogs().size(), 1u);
    EXPECT_EQ(installed->dialogs()[0].title, "You're up to date");
  }
  EXPECT_EQ(server.count(endpoint_path), 2u);
}

TEST(AcceptedAppImage, OnlyFromInsideAnAppImageMount) {
  struct Case {
    const char* env;
    const char* executable;
    bool accepted;
  } cases[] = {
      {"/home/a/Zentra_Pass.AppImage", "/tmp/.mount_ZentraAbC123/usr/bin/zentra-pass", true},
      {"", "/tmp/.mount_ZentraAbC123/usr/bin/zentra-pass", true},  // set, even empty
      {nullptr, "/tmp/.mount_ZentraAbC123/usr/bin/zentra-pass", false},
      // Started from another AppImage's terminal: the variable is that AppImage's.
      {"/home/a/Terminal.AppImage", "/usr/bin/zentra-pass", false},
      {"/home/a/Terminal.AppImage", "/home/a/build/shell/zentra-pass", false},
      {"/home/a/Terminal.AppImage", "/var/tmp/.mount_X/usr/bin/zentra-pass", false},  // not the temporary directory
      {"/home/a/Terminal.AppImage", "/tmp/x/.mount_X/zentra-pass", false},              // not directly in it
      {"/home/a/Terminal.AppImage", "/tmp/.mount_X", false},                            // the folder itself
      {"/home/a/Terminal.AppImage", "/tmp/../home/.mount_X/zentra-pass", false},
      {"/home/a/Terminal.AppImage", "/tmp/mount_X/zentra-pass", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " " + c.executable);
    ::testing::internal::CaptureStderr();
    auto got = accepted_appimage(c.env, c.executable, "/tmp");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.has_value(), c.accepted);
    if (c.accepted) EXPECT_EQ(*got, std::filesystem::path(c.env));
    if (c.env && !c.accepted) EXPECT_NE(log.find("[updates] ignoring APPIMAGE"), std::string::npos) << log;
  }
}

TEST(AcceptedAppImage, EnablesTheFlowAndChoosesTheRestartTarget) {
  struct Case {
    PackageKind kind;
    bool appimage;
    bool enabled;
    bool restarts_appimage;
  } cases[] = {
      {PackageKind::appimage, true, true, true},  {PackageKind::appimage, false, false, false},
      {PackageKind::none, true, true, true},      {PackageKind::none, false, false, false},
      {PackageKind::deb, false, true, false},     {PackageKind::deb, true, true, false},
      {PackageKind::rpm, false, true, false},     {PackageKind::rpm, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.appimage);
    Settings s;
    s.package_kind = c.kind;
    if (c.appimage) s.appimage = "/home/a/Zentra_Pass.AppImage";
    EXPECT_EQ(s.updates_enabled(), c.enabled);
    EXPECT_EQ(s.restart_target().has_value(), c.restarts_appimage);
  }
}

TEST(Restart, SameArgumentsIntoTheAppImageOrThisProgram) {
  EXPECT_EQ(restart_command({"zentra-pass", "--flag", "two words"}, "/opt/Zentra.AppImage"),
            (std::vector<std::string>{"/opt/Zentra.AppImage", "--flag", "two words"}));
  auto own = restart_command({"x", "a"}, nullptr);
  EXPECT_EQ(std::filesystem::path(own[0]).filename(), "updates_updates_test");
  EXPECT_EQ(own[1], "a");
  EXPECT_FALSE(spawn_detached({"/nonexistent/zentra-pass"}));
}

}  // namespace
}  // namespace zentra::updates
