#include "support.hh"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>

namespace zentra::updates::testing {
namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(ZENTRA_UPDATE_FIXTURES) / name; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::string text = read_text(path);
  return {text.begin(), text.end()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string base64(const std::string& bytes) {
  g_autofree char* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return encoded;
}

ScratchDir::ScratchDir(const fs::path& parent) {
  std::string pattern = (parent / "zentra-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + parent.string());
  m_path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(m_path, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
  if (const char* old = std::getenv(name)) m_old = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (m_old)
    setenv(m_name.c_str(), m_old->c_str(), 1);
  else
    unsetenv(m_name.c_str());
}

struct HttpsServer::State {
  mutable std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  std::string error;
  unsigned port = 0;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::map<std::string, Reply> routes;
  std::map<std::string, std::function<void()>> hooks;
  std::vector<Recorded> requests;
};

namespace {

void handle_cb(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) noexcept {
  auto* state = static_cast<HttpsServer::State*>(data);
  Recorded rec;
  rec.path = path;
  GUri* uri = soup_server_message_get_uri(msg);
  if (const char* q = g_uri_get_query(uri)) rec.query = q;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char *name, *value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) rec.headers[name] = value;

  std::function<void()> hook;
  Reply reply{404, "not found", "text/plain"};
  {
    std::lock_guard lock(state->mutex);
    state->requests.push_back(rec);
    if (auto it = state->hooks.find(path); it != state->hooks.end()) hook = it->second;
    if (auto it = state->routes.find(path); it != state->routes.end()) reply = it->second;
  }
  if (hook) hook();
  soup_server_message_set_status(msg, reply.status, nullptr);
  if (reply.status != 204)
    soup_server_message_set_response(msg, reply.content_type.c_str(), SOUP_MEMORY_COPY, reply.body.data(), reply.body.size());
}

void run_command(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

HttpsServer::HttpsServer() : m_state(std::make_unique<State>()) {
  run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
              " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
              " -keyout '" + (m_dir / "key.pem").string() + "' -out '" + ca_file() + "' 2>/dev/null");
  std::string cert = ca_file(), key = (m_dir / "key.pem").string();
  State* state = m_state.get();
  m_thread = std::thread([state, cert, key] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GTlsCertificate* tls = g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
    SoupServer* server = nullptr;
    if (tls) {
      server = soup_server_new("tls-certificate", tls, nullptr);
      soup_server_add_handler(server, nullptr, handle_cb, state, nullptr);
      soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_HTTPS, &error);
    }
    {
      std::lock_guard lock(state->mutex);
      if (error) {
        state->error = error->message;
      } else {
        GSList* uris = soup_server_get_uris(server);
        state->port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        state->context = context;
        state->loop = g_main_loop_new(context, FALSE);
      }
      state->ready = true;
    }
    state->ready_cv.notify_all();
    if (state->loop) g_main_loop_run(state->loop);
    g_clear_error(&error);
    if (server) g_object_unref(server);
    if (tls) g_object_unref(tls);
    if (state->loop) g_main_loop_unref(state->loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  std::unique_lock lock(m_state->mutex);
  m_state->ready_cv.wait(lock, [&] { return m_state->ready; });
  if (!m_state->error.empty()) {
    lock.unlock();
    m_thread.join();
    throw std::runtime_error("test HTTPS server: " + m_state->error);
  }
}

HttpsServer::~HttpsServer() {
  g_main_context_invoke(
      m_state->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      m_state->loop);
  m_thread.join();
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(m_state->port); }

void HttpsServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(m_state->mutex);
  m_state->routes[path] = std::move(reply);
}

void HttpsServer::on_request(const std::string& path, std::function<void()> hook) {
  std::lock_guard lock(m_state->mutex);
  m_state->hooks[path] = std::move(hook);
}

std::vector<Recorded> HttpsServer::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

size_t HttpsServer::count(const std::string& path) const {
  std::lock_guard lock(m_state->mutex);
  size_t n = 0;
  for (const auto& r : m_state->requests) n += r.path == path;
  return n;
}

Settings test_settings(const HttpsServer* server) {
  Settings s = Settings::from_build();
  s.version = "1.0.0-build.33";
  s.build_number = "33";
  s.package_kind = PackageKind::appimage;
  s.pubkey = base64(read_text(fixture("test.pub")));
  if (server) s.http.tls_ca_file = server->ca_file();
  return s;
}

}  // namespace zentra::updates::testing
