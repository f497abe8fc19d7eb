#include "window/app.hh"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "build_config.hh"
#include "window/acl.hh"
#include "window/dialogs.hh"
#include "window/scheme.hh"

namespace zentra::window {
namespace {

constexpr const char* bridge_name = "zentraHost";
constexpr const char* app_page_key = "zentra-app-page";

std::string random_token() {
  unsigned char bytes[24];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  std::string hex;
  static constexpr char digits[] = "0123456789abcdef";
  for (auto b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string resource_text(const char* path) {
  GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

std::string user_dir(const char* base) {
  glib::CharPtr dir(g_build_filename(base, config::identifier, nullptr));
  g_mkdir_with_parents(dir.get(), 0700);
  g_chmod(dir.get(), 0700);  // also when it existed with looser bits
  return dir.get();
}

bool is_app_page(WebKitWebView* view) {
  return view && g_object_get_data(G_OBJECT(view), app_page_key) != nullptr;
}

bool on_app_origin(const char* uri) {
  return uri && g_str_has_prefix(uri, "zentra://localhost/");
}

bool is_web_address(const char* uri) {
  return uri && (g_str_has_prefix(uri, "https:") || g_str_has_prefix(uri, "http:"));
}

GdkPixbuf* window_icon() {
  GBytes* pixels = g_resources_lookup_data("/zentra/shell/icon-32.rgba", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!pixels) return nullptr;
  if (g_bytes_get_size(pixels) != 32 * 32 * 4) {
    g_bytes_unref(pixels);
    return nullptr;
  }
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(pixels);
  return icon;
}

// One reply to one page call. Answers exactly once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  glib::RefPtr<JSCContext> context;

  PendingReply(WebKitScriptMessageReply* r, glib::RefPtr<JSCContext> c) : reply(r), context(std::move(c)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }

  void answer(const CommandResult& result) {
    if (result.ok) {
      auto text = result.value.dump();
      glib::RefPtr<JSCValue> value = glib::take_ref(jsc_value_new_string(context.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error.c_str());
    }
  }
};

gboolean app_page_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data) noexcept {
  auto* app = static_cast<App*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && on_app_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The app's page never leaves its origin, in any frame; a web link the
  // person follows opens in the desktop browser instead.
  webkit_policy_decision_ignore(decision);
  bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                  webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  (void)view;
  if (followed && is_web_address(uri)) app->open_external_link(uri);
  return TRUE;
}

// Whether a response is one the view shows. Anything else, an attachment or a type WebKit can't
// display, WebKit's default policy saves into the home folder without asking.
bool shown_response(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return false;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!disposition) return true;
  // The disposition type is the first token: "attachment", "attachment; filename=…".
  std::string type(disposition);
  type = type.substr(0, type.find(';'));
  g_autofree char* trimmed = g_ascii_strdown(g_strstrip(type.data()), -1);
  return std::string(trimmed) != "attachment";
}

gboolean remote_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
  auto* window = static_cast<Window*>(data);
  // Remote pages are shown, never saved: a sign-in window downloads nothing.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (shown_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool allowed = false;
  try {
    allowed = window->options().navigation_check && window->options().navigation_check(uri ? uri : "");
  } catch (...) {
    allowed = false;
  }
  // Remote pages may not open windows of their own.
  if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A link with a download attribute becomes a download without a response decision: a download
// started by this remote view is cancelled before anything is written.
void remote_download_cb(WebKitWebContext*, WebKitDownload* download, gpointer view) noexcept {
  if (webkit_download_get_web_view(download) == WEBKIT_WEB_VIEW(view)) webkit_download_cancel(download);
}

GtkWidget* remote_create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
  // window.open() with a gesture skips the policy check and arrives here.
  auto* window = static_cast<Window*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  try {
    if (window->options().navigation_check) window->options().navigation_check(uri ? uri : "");
  } catch (...) {
  }
  return nullptr;
}

GtkWidget* app_page_create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
  auto* app = static_cast<App*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_web_address(uri)) app->open_external_link(uri);
  return nullptr;
}

gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer) noexcept {
  // A navigation we refused ends as "frame load interrupted": not an error to show.
  return g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
}

// Startup timing for the benchmarks, on standard error, only when asked for
// with ZENTRA_TRACE_STARTUP: wall-clock milliseconds of the main window's
// first map and of the page's first contentful paint.
bool tracing_startup() { return g_getenv("ZENTRA_TRACE_STARTUP") != nullptr; }

gboolean trace_mapped_cb(GtkWidget*, GdkEvent*, gpointer) noexcept {
  static bool once = false;
  if (!once) std::fprintf(stderr, "zentra-startup mapped %.1f\n", g_get_real_time() / 1000.0);
  once = true;
  return FALSE;
}

void trace_paint_done_cb(GObject* view, GAsyncResult* result, gpointer) noexcept {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  std::fprintf(stderr, "zentra-startup first-paint %.1f\n", jsc_value_to_double(value));
  g_object_unref(value);
}

void trace_ready_done_cb(GObject* view, GAsyncResult* result, gpointer) noexcept {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  std::fprintf(stderr, "zentra-startup ready %.1f\n", jsc_value_to_double(value));
  g_object_unref(value);
}

void trace_load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static bool once = false;
  if (once) return;
  once = true;
  webkit_web_view_call_async_javascript_function(
      view,
      "return await new Promise((done) => {"
      "  const seen = (e) => done(performance.timeOrigin + e.startTime);"
      "  const [first] = performance.getEntriesByType('paint');"
      "  if (first) return seen(first);"
      "  new PerformanceObserver((list) => seen(list.getEntries()[0])).observe({ type: 'paint', buffered: true });"
      "});",
      -1, nullptr, nullptr, nullptr, nullptr, trace_paint_done_cb, nullptr);
  // The finished window: the page's first screen drawn (its "zentra-ready" mark), then painted.
  webkit_web_view_call_async_javascript_function(
      view,
      "return await new Promise((done) => {"
      "  const painted = () => requestAnimationFrame(() => setTimeout(() => done(performance.timeOrigin + performance.now()), 0));"
      "  if (performance.getEntriesByName('zentra-ready').length) return painted();"
      "  const watch = new PerformanceObserver((list) => {"
      "    if (!list.getEntriesByName('zentra-ready').length) return;"
      "    watch.disconnect();"
      "    painted();"
      "  });"
      "  watch.observe({ type: 'mark' });"
      "});",
      -1, nullptr, nullptr, nullptr, nullptr, trace_ready_done_cb, nullptr);
}

GSubprocess*& sandbox_probe() {
  static GSubprocess* probe = nullptr;
  return probe;
}

bool sandbox_probe_passed() {
  if (!sandbox_probe()) start_sandbox_probe();
  glib::RefPtr<GSubprocess> probe(std::exchange(sandbox_probe(), nullptr));
  return probe && g_subprocess_wait_check(probe.get(), nullptr, nullptr);
}

// Software drawing without the compositor: a vault window gains nothing from it, and it costs
// tens of megabytes per web process. WebDriver's screenshots need the compositor (without it
// they never answer), so automation runs keep WebKit's default, unless they take no screenshots
// and want to draw as people's windows do (benchmarks): ZENTRA_AUTOMATION_COMPOSITING=off.
bool draws_in_software(bool automation) {
  return !automation || g_strcmp0(g_getenv("ZENTRA_AUTOMATION_COMPOSITING"), "off") == 0;
}

}  // namespace

void prepare_drawing(bool automation) {
  // Drawn in software, pages reach the window as shared-memory images: the DMA-BUF path's
  // graphics stack in the UI process (about 10 MB) is never used.
  if (draws_in_software(automation)) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

void start_sandbox_probe() {
  if (sandbox_probe() || g_getenv("ZENTRA_NO_SANDBOX")) return;
  // The web process sandbox needs bubblewrap and the user namespaces it
  // relies on, which containers often lack. Try it once, in the background
  // while the rest of start-up goes on.
  glib::CharPtr bwrap(g_find_program_in_path("bwrap"));
  if (!bwrap) return;
  const char* argv[] = {bwrap.get(), "--unshare-all", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                        "true", nullptr};
  auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  sandbox_probe() = g_subprocess_newv(argv, flags, nullptr);
}

// ---- Window -----------------------------------------------------------------

Window::Window(App& app, WindowOptions options) : m_app(app), m_options(std::move(options)) {
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m_window), m_options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(m_window), m_options.width, m_options.height);
  if (m_options.min_width > 0 || m_options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = m_options.min_width;
    hints.min_height = m_options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(m_window), icon);
    g_object_unref(icon);
  }
  if (!m_options.parent.empty()) {
    if (Window* parent = m_app.find(m_options.parent); parent && parent->gtk_window() &&
                                                       gtk_widget_get_visible(GTK_WIDGET(parent->gtk_window()))) {
      gtk_window_set_transient_for(GTK_WINDOW(m_window), parent->gtk_window());
      gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER_ON_PARENT);
    }
  }
  g_signal_connect(m_window, "destroy", G_CALLBACK(destroy_cb), this);
  if (m_options.app_page && tracing_startup())
    g_signal_connect(m_window, "map-event", G_CALLBACK(trace_mapped_cb), nullptr);
  // The window appears at once; the web view and its page follow into it.
  gtk_widget_show(m_window);

  m_content = glib::take_ref(webkit_user_content_manager_new());
  WebKitSettings* settings = webkit_settings_new();
  if (draws_in_software(m_app.automation()))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (m_options.app_page) {
    // The page copies secrets and clears them again 90 s later, when no
    // gesture is at hand: that needs clipboard access without one.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), bridge_name, nullptr);
    g_signal_connect(m_content.get(), "script-message-with-reply-received::zentraHost",
                     G_CALLBACK(App::bridge_message_cb), this);
    WebKitUserScript* script = webkit_user_script_new(m_app.m_bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content.get(), script);
    webkit_user_script_unref(script);
  }

  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_app.context(), "user-content-manager",
                                        m_content.get(), "settings", settings, "is-controlled-by-automation",
                                        m_app.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (m_options.app_page) {
    g_object_set_data(G_OBJECT(m_view), app_page_key, GINT_TO_POINTER(1));
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(app_page_policy_cb), &m_app);
    g_signal_connect(m_view, "create", G_CALLBACK(app_page_create_cb), &m_app);
  } else {
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(remote_policy_cb), this);
    g_signal_connect(m_view, "create", G_CALLBACK(remote_create_cb), this);
    // Bound to the view: disconnected when it goes.
    g_signal_connect_object(webkit_web_view_get_context(m_view), "download-started", G_CALLBACK(remote_download_cb), m_view,
                            static_cast<GConnectFlags>(0));
  }
  g_signal_connect(m_view, "load-failed", G_CALLBACK(load_failed_cb), nullptr);

  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  if (m_options.app_page) attach_script_dialogs(m_view, GTK_WINDOW(m_window));
  if (m_options.app_page && tracing_startup())
    g_signal_connect(m_view, "load-changed", G_CALLBACK(trace_load_cb), nullptr);
}

Window::~Window() {
  if (m_window) {
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
  }
}

GtkWindow* Window::gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }

void Window::show() {
  gtk_widget_show(GTK_WIDGET(m_view));
  webkit_web_view_load_uri(m_view, m_options.url.c_str());
}

void Window::restart_page() {
  webkit_web_view_terminate_web_process(m_view);
  webkit_web_view_load_uri(m_view, m_options.url.c_str());
}

void Window::close() {
  if (m_window) gtk_window_close(GTK_WINDOW(m_window));
}

void Window::destroy_cb(GtkWidget*, gpointer data) noexcept {
  auto* self = static_cast<Window*>(data);
  self->m_window = nullptr;
  self->m_app.window_destroyed(self);  // deletes self
}

// ---- App --------------------------------------------------------------------

App::App(Settings settings) : m_settings(settings) {
  m_data_dir = user_dir(g_get_user_data_dir());
  auto cache_dir = user_dir(g_get_user_cache_dir());
  auto* data_manager = webkit_website_data_manager_new("base-data-directory", m_data_dir.c_str(), "base-cache-directory",
                                                       cache_dir.c_str(), nullptr);
  m_context = glib::take_ref(webkit_web_context_new_with_website_data_manager(data_manager));
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (sandbox_probe_passed()) webkit_web_context_set_sandbox_enabled(m_context.get(), TRUE);
  if (m_settings.automation) {
    webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
    g_signal_connect(m_context.get(), "automation-started", G_CALLBACK(automation_started_cb), this);
  }

  m_bridge_token = random_token();
  m_bridge_script = resource_text("/zentra/shell/bridge.js");
  if (auto at = m_bridge_script.find("@BRIDGE_TOKEN@"); at != std::string::npos)
    m_bridge_script.replace(at, std::string_view("@BRIDGE_TOKEN@").size(), m_bridge_token);
  scheme::register_scheme(m_context.get(), is_app_page, {scheme::script_hash_source(m_bridge_script)});
}

App::~App() {
  m_quitting = true;
  m_windows.clear();
}

std::optional<std::string> App::open_window(WindowOptions options) {
  if (options.label.empty()) return "A window needs a label.";
  if (m_windows.count(options.label)) return "A window labelled " + options.label + " already exists.";
  auto label = options.label;
  auto window = std::make_unique<Window>(*this, std::move(options));
  auto* raw = window.get();
  m_windows.emplace(label, std::move(window));
  raw->show();
  if (m_window_event_hook) m_window_event_hook(*raw, "created");
  return std::nullopt;
}

Window* App::find(const std::string& label) {
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second.get();
}

void App::close_window(const std::string& label) {
  glib::post_to_main([this, label] {
    if (auto* window = find(label)) window->close();
  });
}

bool App::restart_page(const std::string& label) {
  // WebDriver ends its session when the page's web process does: windows driven by it keep
  // their page, unless a run that needs no session afterwards (benchmarks) asks for it.
  if (m_settings.automation && g_strcmp0(g_getenv("ZENTRA_AUTOMATION_RESTART"), "on") != 0) return false;
  // Queued behind the reply to the page's request, so the old page hears it before it ends.
  glib::post_to_main([this, label] {
    if (auto* window = find(label); window && window->options().app_page) window->restart_page();
  });
  return true;
}

void App::emit(const std::string& label, const std::string& event, Json payload) {
  glib::invoke_on_main([this, label, event, payload = std::move(payload)] {
    auto* window = find(label);
    if (!window || !window->options().app_page) return;
    auto text = payload.dump();
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", event.c_str());
    g_variant_dict_insert(&args, "payload", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(window->view(), "window.__zentraHostEmit(event, payload);", -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  });
}

void App::open_external_link(const std::string& uri) {
  if (m_external_links) m_external_links(uri);
}

void App::run(std::function<void()> ready) {
  glib::post_to_main(std::move(ready));
  gtk_main();
}

void App::quit() {
  glib::invoke_on_main([this] {
    if (!m_quitting) {
      m_quitting = true;
      gtk_main_quit();
    }
  });
}

void App::window_destroyed(Window* window) {
  auto it = m_windows.find(window->label());
  if (it == m_windows.end() || it->second.get() != window) return;
  if (m_window_event_hook) m_window_event_hook(*window, "destroyed");
  m_windows.erase(it);
  if (m_windows.empty() && !m_quitting) {
    m_quitting = true;
    gtk_main_quit();
  }
}

gboolean App::bridge_message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer data) noexcept {
  auto* window = static_cast<Window*>(data);
  try {
    window->m_app.handle_bridge_message(*window, message, reply);
  } catch (const std::exception& e) {
    webkit_script_message_reply_return_error_message(reply, e.what());
  }
  return TRUE;
}

void App::handle_bridge_message(Window& window, JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  // Messages come from a web process: trust nothing in them. Only the main
  // window's own document may call, and only with this run's token.
  if (!on_app_origin(webkit_web_view_get_uri(window.view()))) {
    webkit_script_message_reply_return_error_message(raw_reply, "Commands are only accepted from the app's own page.");
    return;
  }
  Json call;
  try {
    glib::CharPtr text(jsc_value_to_json(message, 0));
    call = Json::parse(text ? text.get() : "null");
  } catch (const std::exception&) {
    call = nullptr;
  }
  if (!call.is_object() || !call.contains("token") || call["token"] != m_bridge_token || !call["kind"].is_string()) {
    webkit_script_message_reply_return_error_message(raw_reply, "The host bridge refused a malformed message.");
    return;
  }
  auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(raw_reply),
                                                glib::make_ref(jsc_value_get_context(message)));
  auto reply = [pending](CommandResult result) {
    glib::invoke_on_main([pending, result = std::move(result)] { pending->answer(result); });
  };

  auto kind = call["kind"].get<std::string>();
  const auto& label = window.label();
  if (kind == "version" || kind == "listen") {
    auto feature = kind == "version" ? acl::core_version : acl::core_listen;
    if (auto refused = acl::check(label, feature)) return reply(CommandResult::failure(*refused));
    if (kind == "version") return reply(CommandResult::success(config::version));
    if (!call["event"].is_string() || call["event"].get<std::string>().empty())
      return reply(CommandResult::failure("An event needs a name."));
    return reply(CommandResult::success());
  }
  if (kind != "invoke" || !call["command"].is_string()) return reply(CommandResult::failure("Unknown bridge call."));
  auto command = call["command"].get<std::string>();
  if (!acl::is_known(command)) return reply(CommandResult::failure("Command " + command + " not found"));
  if (auto refused = acl::check(label, command)) return reply(CommandResult::failure(*refused));
  Json args = call.contains("args") ? call["args"] : Json::object();
  if (!args.is_object()) return reply(CommandResult::failure("Command " + command + " takes its arguments as a record."));
  dispatch(Invocation{label, command, std::move(args), reply});
}

void App::dispatch(Invocation invocation) {
  if (m_command_handler && m_command_handler(invocation)) return;
  invocation.reply(CommandResult::failure("Command " + invocation.command + " not found"));
}

void App::automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) noexcept {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, config::product_name);
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view_cb), data);
}

WebKitWebView* App::automation_create_view_cb(WebKitAutomationSession*, gpointer data) noexcept {
  auto* app = static_cast<App*>(data);
  auto* main = app->find("main");
  return main ? main->view() : nullptr;
}

}  // namespace zentra::window
