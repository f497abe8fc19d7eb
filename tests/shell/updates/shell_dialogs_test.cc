// The update flow through the program's own update host: real GTK message dialogs under
// Xvfb, a real HTTPS server on loopback, real signatures and a real AppImage file. The
// test finds each dialog among the toplevel windows, reads what it shows and clicks its
// buttons the way a person would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/gtk_wait.hh"
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "main/update_wiring.hh"
#include "support.hh"
#include "updates/endpoint.hh"
#include "updates/updates.hh"

namespace zentra::updates {
namespace {

using namespace testing;
using nlohmann::json;

const std::string endpoint_path = "/api/updates/zentra-pass/linux/" + arch_name() + "/1.0.0-build.33";

using zentra::test::find_dialog;
using zentra::test::spin_until;

struct Shown {
  std::string title;
  std::string text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::vector<std::string> buttons;  // labels, in the order they appear
};

std::vector<GtkButton*> buttons_of(GtkMessageDialog* dialog) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::vector<GtkButton*> buttons;
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = children; l; l = l->next)
    if (GTK_IS_BUTTON(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) buttons.push_back(GTK_BUTTON(l->data));
  g_list_free(children);
  return buttons;
}

Shown read_dialog(GtkMessageDialog* dialog) {
  Shown shown;
  shown.title = gtk_window_get_title(GTK_WINDOW(dialog)) ?: "";
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, "message-type", &shown.type, nullptr);
  shown.text = text ? text : "";
  g_free(text);
  for (GtkButton* b : buttons_of(dialog)) shown.buttons.push_back(gtk_button_get_label(b) ?: "");
  return shown;
}

void click(GtkMessageDialog* dialog, const std::string& label) {
  for (GtkButton* b : buttons_of(dialog))
    if (label == (gtk_button_get_label(b) ?: "")) return gtk_button_clicked(b);
  ADD_FAILURE() << "no button " << label;
}

class ShellDialogs : public ::testing::Test {
protected:
  HttpsServer server;
  ScratchDir dir;
  std::filesystem::path appimage = dir / "Zentra_Pass.AppImage";
  ScopedEnv appimage_env{"APPIMAGE", appimage.c_str()};
  ScopedEnv url_env{"ZENTRA_UPDATES_URL", server.origin().c_str()};
  window::App app{window::App::Settings{}};
  ShellUpdates shell;

  void SetUp() override {
    write_text(appimage, "old AppImage\n");
    ASSERT_EQ(chmod(appimage.c_str(), 0750), 0);
    Settings s = test_settings(&server);
    s.temp_candidates = {dir.path()};
    s.appimage = appimage;
    shell = make_shell_updates(app, {"/usr/bin/zentra-pass", "--minimized", "two words"}, s);
  }

  // Runs a manual check on its own thread, as the command does, and waits for its dialog.
  GtkMessageDialog* manual_check(std::thread& check) {
    check = std::thread([host = shell.host] { check_for_updates(host); });
    GtkMessageDialog* dialog = nullptr;
    spin_until([&] { return (dialog = find_dialog()) != nullptr; });
    return dialog;
  }
};

TEST_F(ShellDialogs, UpToDateAndCheckFailedShowTheirTextsAndCloseOnOk) {
  struct Case {
    unsigned status;
    Shown expected;
  } cases[] = {
      {204, {"You're up to date", "Zentra Pass 1.0.0-build.33 is the newest version.", GTK_MESSAGE_INFO, {"OK"}}},
      {500,
       {"Update check failed",
        "Zentra Pass couldn't check for updates. Check your connection and try again.\n\n"
        "Could not fetch a valid release JSON from the remote",
        GTK_MESSAGE_WARNING,
        {"OK"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.route(endpoint_path, {c.status, "", "text/plain"});
    std::thread check;
    GtkMessageDialog* dialog = manual_check(check);
    ASSERT_NE(dialog, nullptr) << "no dialog";
    Shown shown = read_dialog(dialog);
    EXPECT_EQ(shown.title, c.expected.title);
    EXPECT_EQ(shown.text, c.expected.text);
    EXPECT_EQ(shown.type, c.expected.type);
    EXPECT_EQ(shown.buttons, c.expected.buttons);
    click(dialog, "OK");
    EXPECT_TRUE(spin_until([] { return find_dialog() == nullptr; })) << "the dialog stayed";
    check.join();
  }
  EXPECT_EQ(read_text(appimage), "old AppImage\n");
  EXPECT_TRUE(shell.take_restart().empty());
}

TEST_F(ShellDialogs, UpdateReadyLaterKeepsItRestartNowInstallsAndEndsTheLoop) {
  server.route(endpoint_path, {200, json{{"version", "v1.0.0-build.34"},
                                         {"url", server.origin() + "/dl/update.AppImage"},
                                         {"signature", base64(read_text(fixture("update.AppImage.minisig")))}}
                                        .dump()});
  server.route("/dl/update.AppImage", {200, read_text(fixture("update.AppImage")), "application/octet-stream"});
  const Shown ready{"Update ready",
                    "Zentra Pass 1.0.0-build.34 is ready. Restart now to finish updating. "
                    "Or keep working and restart later.",
                    GTK_MESSAGE_INFO,
                    {"Later", "Restart Now"}};
  auto expect_ready = [&](GtkMessageDialog* dialog) {
    ASSERT_NE(dialog, nullptr) << "no dialog";
    Shown shown = read_dialog(dialog);
    EXPECT_EQ(shown.title, ready.title);
    EXPECT_EQ(shown.text, ready.text);
    EXPECT_EQ(shown.type, ready.type);
    EXPECT_EQ(shown.buttons, ready.buttons);
  };

  std::thread check;
  GtkMessageDialog* dialog = manual_check(check);
  expect_ready(dialog);
  click(dialog, "Later");
  ASSERT_TRUE(spin_until([] { return find_dialog() == nullptr; }));
  check.join();
  EXPECT_EQ(read_text(appimage), "old AppImage\n") << "Later installed the update";

  // Asked again, the staged update is offered without a request.
  dialog = manual_check(check);
  expect_ready(dialog);
  check.join();
  EXPECT_EQ(server.count(endpoint_path), 1u);
  EXPECT_EQ(server.count("/dl/update.AppImage"), 1u);

  // "Restart Now" installs on a thread of its own, then ends the event loop.
  std::atomic<bool> timed_out{false};
  guint guard = g_timeout_add_seconds(
      20,
      [](gpointer flag) {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  click(dialog, "Restart Now");
  gtk_main();
  ASSERT_FALSE(timed_out) << "the loop did not end after Restart Now";
  g_source_remove(guard);

  EXPECT_EQ(read_bytes(appimage), read_bytes(fixture("update.AppImage")));
  struct stat st{};
  ASSERT_EQ(stat(appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "permission bits not kept";
  EXPECT_EQ(shell.take_restart(), (std::vector<std::string>{appimage.string(), "--minimized", "two words"}));
  EXPECT_EQ(find_dialog(), nullptr);
}

}  // namespace
}  // namespace zentra::updates

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // The main thread owns the main context throughout, as it does inside the program's
  // event loop: work the updater threads hand to the GTK thread then waits for this
  // thread's iterations instead of running on theirs.
  g_main_context_acquire(g_main_context_default());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
