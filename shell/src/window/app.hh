#pragma once
// The window shell: windows found by label, web views on the app's own
// scheme, the host bridge between the main window's page and native
// commands, events, and the two worker pools. Every GTK and WebKit call
// happens on the main thread; other threads post work to it.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/glib_glue.hh"
#include "window/pool.hh"

#include <webkit2/webkit2.h>

namespace zentra::window {

using Json = nlohmann::json;

// Whether a sign-in window may go to an address; called with the full target
// address before every navigation its page starts.
using NavigationCheck = std::function<bool(const std::string& uri)>;

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // The main window: the page is the app's own document, it gets the host
  // bridge, desktop script dialogs and clipboard access, and may not leave
  // the app's origin.
  bool app_page = false;
  NavigationCheck navigation_check;  // remote windows only
  // The label of a window this one belongs to: it opens centred over that window and stays
  // above it. Empty, or a window that is not open: the window manager places it.
  std::string parent;
};

class App;

// Sets what WebKit reads from the environment for the way windows draw; call it
// first thing, before any thread starts.
void prepare_drawing(bool automation);

// Starts checking, in the background, whether the web process sandbox can
// run on this machine; call it first thing so the check overlaps start-up.
void start_sandbox_probe();

class Window {
 public:
  Window(App& app, WindowOptions options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return m_options.label; }
  const WindowOptions& options() const { return m_options; }
  GtkWindow* gtk_window() const;
  WebKitWebView* view() const { return m_view; }

  void show();
  void close();
  // Loads the window's page again in a new web process: the old one ends and
  // everything it held goes with it.
  void restart_page();

 private:
  friend class App;
  static void destroy_cb(GtkWidget*, gpointer self) noexcept;

  App& m_app;
  WindowOptions m_options;
  GtkWidget* m_window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* m_view = nullptr;
  glib::RefPtr<WebKitUserContentManager> m_content;
};

// What a command answers: a JSON value, or a failure text for the page.
struct CommandResult {
  bool ok = true;
  Json value;
  std::string error;

  static CommandResult success(Json value = nullptr) { return {true, std::move(value), {}}; }
  static CommandResult failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// One page call. `reply` may be called once, from any thread.
struct Invocation {
  std::string window_label;
  std::string command;
  Json args;
  std::function<void(CommandResult)> reply;
};

// Takes a call and answers it (now or later); false when the command is none
// of its own, and the shell then refuses it as unknown.
using CommandHandler = std::function<bool(Invocation&)>;
using WindowEventHook = std::function<void(Window&, const std::string& event)>;

class App {
 public:
  struct Settings {
    bool automation = false;  // allow WebDriver to drive the windows
  };

  App(Settings settings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Main thread. Opens a window; nothing on success, else the failure text.
  std::optional<std::string> open_window(WindowOptions options);
  // Main thread. The window with this label, if it is open.
  Window* find(const std::string& label);
  // Any thread. Asks the window to close, later on the main thread.
  void close_window(const std::string& label);
  // Main thread. Starts the page of the window with this label again in a new
  // web process, once what the old page was sent has gone out; false when
  // this run keeps its pages (see ZENTRA_AUTOMATION_RESTART).
  bool restart_page(const std::string& label);
  // Any thread. Sends the event to the page of the window with this label;
  // lost silently when there is no such window or it has no bridge.
  void emit(const std::string& label, const std::string& event, Json payload);

  void set_command_handler(CommandHandler handler) { m_command_handler = std::move(handler); }
  void set_window_event_hook(WindowEventHook hook) { m_window_event_hook = std::move(hook); }
  // Where a web link the main page follows goes instead (the desktop browser).
  void set_external_link_handler(std::function<void(const std::string& uri)> handler) {
    m_external_links = std::move(handler);
  }

  WorkerPool& commands() { return m_commands; }
  WorkerPool& blocking() { return m_blocking; }
  bool automation() const { return m_settings.automation; }
  WebKitWebContext* context() const { return m_context.get(); }
  // This person's data folder of the program (made mode 0700).
  const std::string& data_dir() const { return m_data_dir; }

  // Runs the event loop until the last window has closed; `ready` runs once
  // the loop has started.
  void run(std::function<void()> ready);
  // Ends the loop in the orderly way (for a restart after an update).
  void quit();
  // Main thread. Hands a web address the main page tried to follow to the
  // external link handler.
  void open_external_link(const std::string& uri);

 private:
  friend class Window;
  void window_destroyed(Window* window);
  void handle_bridge_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  static gboolean bridge_message_cb(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer window) noexcept;
  static void automation_started_cb(WebKitWebContext*, WebKitAutomationSession*, gpointer self) noexcept;
  static WebKitWebView* automation_create_view_cb(WebKitAutomationSession*, gpointer self) noexcept;
  void dispatch(Invocation invocation);

  Settings m_settings;
  std::string m_data_dir;
  glib::RefPtr<WebKitWebContext> m_context;
  std::string m_bridge_token;
  std::string m_bridge_script;
  std::map<std::string, std::unique_ptr<Window>> m_windows;
  CommandHandler m_command_handler;
  WindowEventHook m_window_event_hook;
  std::function<void(const std::string&)> m_external_links;
  WorkerPool m_commands{4};
  WorkerPool m_blocking{8};
  bool m_quitting = false;
};

}  // namespace zentra::window
