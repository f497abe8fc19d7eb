// The page's confirm() and alert() as desktop dialogs: the person's answer
// reaches the script before it goes on. Runs a real web view under Xvfb and
// answers the real GTK dialog.
#include "window/dialogs.hh"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/gtk_wait.hh"
#include <webkit2/webkit2.h>

#include <string>

namespace zentra::window {
namespace {

using zentra::test::find_dialog;
using zentra::test::spin_until;

std::string dialog_text(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

class ScriptDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    m_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    attach_script_dialogs(m_view, GTK_WINDOW(m_window));
    gtk_widget_show_all(m_window);
  }
  void TearDown() override { gtk_widget_destroy(m_window); }

  std::string title() const {
    const char* t = webkit_web_view_get_title(m_view);
    return t ? t : "";
  }

  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
};

TEST_F(ScriptDialogs, ConfirmReturnsTheAnswerBeforeTheScriptGoesOn) {
  struct Case {
    int response;
    const char* expected;
  } cases[] = {{GTK_RESPONSE_OK, "true after"}, {GTK_RESPONSE_CANCEL, "false after"},
               {GTK_RESPONSE_DELETE_EVENT, "false after"}};
  for (auto& c : cases) {
    webkit_web_view_load_html(m_view,
                              "<title>loading</title><script>"
                              "onload = () => { const answer = confirm('Delete this item?');"
                              " document.title = answer + ' after'; };</script>",
                              "about:blank");
    GtkMessageDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; })) << "no dialog";
    EXPECT_EQ(dialog_text(dialog), "Delete this item?");
    EXPECT_FALSE(title().ends_with(" after")) << "the script went on before the answer";
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(spin_until([&] { return title().ends_with(" after"); })) << title();
    EXPECT_EQ(title(), c.expected) << c.response;
    EXPECT_EQ(find_dialog(), nullptr);
  }
}

TEST_F(ScriptDialogs, AlertShowsTheTextAndWaits) {
  webkit_web_view_load_html(m_view, "<script>onload = () => { alert('Saved.'); document.title = 'after'; };</script>",
                            "about:blank");
  GtkMessageDialog* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; }));
  EXPECT_EQ(dialog_text(dialog), "Saved.");
  EXPECT_NE(title(), "after") << "the script went on before the alert was closed";
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(spin_until([&] { return title() == "after"; }));
}

}  // namespace
}  // namespace zentra::window

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
