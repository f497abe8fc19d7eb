// The HTTP side: one libsoup server on the main loop, one handler that logs, applies CORS and
// routes to the API or the account pages.
//
// Requests are handled one at a time on the main loop with one SQLite connection. Every change is
// committed before its answer is sent, so an answered write survives a crash, and two writers of
// the same item are ordered by the loop: the second sees the first's revision.
//
// An answer that needs Argon2 on an account key (a tenth of a second or more of CPU, 64 MiB) is
// deferred: the message is paused, only the hashing runs on the hashing pool, and the rest of the
// answer, database included, runs back on the main loop, which serves everyone else meanwhile.
#include "http.hh"

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "util.hh"

namespace zps {

// Large enough for a rotation that carries every item of a big vault.
static constexpr goffset k_max_body = 64 * 1024 * 1024;

// Each hash takes about 64 MiB while it runs, so few run at once; the rest wait their turn, up to a
// point, and beyond it are turned away at once rather than answered late.
static constexpr int k_hashing_threads = 2;
static constexpr int k_hashing_waiting = 64;

static const ApiError k_busy{503, "busy", "The server is busy. Try again in a moment."};
static const ApiError k_server_error{500, "server-error",
                                     "Something went wrong on our side. Try again in a moment."};

std::string Request::query_value(const char* name) const {
  if (!query) return "";
  auto v = static_cast<const char*>(g_hash_table_lookup(query, name));
  return v ? v : "";
}

json Request::json_body() const {
  if (body.empty()) throw ApiError{400, "bad-request", "The request had no content."};
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw ApiError{400, "bad-request", "The request wasn't readable JSON."};
  return j;
}

Response Response::of(const json& j, int status) {
  Response r;
  r.status = status;
  r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

Response Response::later(std::function<void()> work, std::function<Response()> finish) {
  Response r;
  r.deferred = std::make_shared<Deferred>(Deferred{std::move(work), std::move(finish), nullptr});
  return r;
}

void Deferred::run() noexcept {
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
}

Response Deferred::answer() {
  if (failure) std::rethrow_exception(failure);
  return finish();
}

Response refusal(const ApiError& e) {
  json j = e.extra.is_object() ? e.extra : json::object();
  j["error"] = e.code;
  j["message"] = e.message;
  return Response::of(j, e.status);
}

static bool origin_allowed(const App& app, const std::string& origin) {
  return !origin.empty() && std::find(app.opts.allow_origins.begin(), app.opts.allow_origins.end(),
                                      origin) != app.opts.allow_origins.end();
}

static Response dispatch(App& app, Request& req) {
  static const std::string api = "/api/v1/";
  if (req.path.compare(0, api.size(), api) == 0)
    return handle_api(app, req, req.path.substr(api.size()));
  if (req.path == "/account" || req.path.compare(0, 9, "/account/") == 0)
    return handle_account(app, req);
  if (req.path == "/")
    return Response{302, "text/plain", "", {{"Location", "/account/settings/"}}};
  throw ApiError{404, "not-found", "There's nothing at this address."};
}

// What answering a request needs to know of it, kept for an answer given later.
struct Exchange {
  std::string method;
  std::string path;
  std::string origin;
  bool is_api = false;
  gint64 started = 0;
};

// Runs a step of a handler: a refusal, or any failure, becomes the answer.
template <typename Step>
static Response answer_of(const Exchange& x, Step&& step) noexcept {
  try {
    return step();
  } catch (const ApiError& e) {
    return refusal(e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: %s %s failed: %s\n", x.method.c_str(), x.path.c_str(),
                 e.what());
    return refusal(k_server_error);
  } catch (...) {
    return refusal(k_server_error);
  }
}

// Every answer leaves through here, at once or after deferred work.
static void respond(const App& app, SoupServerMessage* msg, const Exchange& x,
                    const Response& res) noexcept {
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  if (x.is_api) {
    soup_message_headers_replace(out, "Cache-Control", "no-store");
    if (origin_allowed(app, x.origin))
      soup_message_headers_replace(out, "Access-Control-Allow-Origin", x.origin.c_str());
    soup_message_headers_append(out, "Vary", "Origin");
  }
  soup_message_headers_replace(out, "X-Content-Type-Options", "nosniff");
  for (auto& [k, v] : res.headers) soup_message_headers_replace(out, k.c_str(), v.c_str());
  soup_server_message_set_status(msg, guint(res.status), nullptr);
  if (res.status != 204 && !res.content_type.empty())
    soup_server_message_set_response(msg, res.content_type.c_str(), SOUP_MEMORY_COPY,
                                     res.body.data(), res.body.size());

  // One line per request: never the query (search texts, sign-in values), the headers or a body.
  double ms = double(g_get_monotonic_time() - x.started) / 1000.0;
  std::fprintf(stdout, "%s %s %s %d %.1fms\n", iso_now().c_str(), x.method.c_str(), x.path.c_str(),
               res.status, ms);
  std::fflush(stdout);
}

// Pauses the message and hands the deferred work to the hashing pool; the answer is given when it
// comes back. False when the pool is full: nothing was started.
static bool defer(App& app, SoupServerMessage* msg, const Exchange& x,
                  std::shared_ptr<Deferred> later) {
  // Held until the answer is given, or until the pool drops the job at shutdown.
  std::shared_ptr<SoupServerMessage> held(SOUP_SERVER_MESSAGE(g_object_ref(msg)),
                                          [](SoupServerMessage* m) { g_object_unref(m); });
  bool queued = app.hashing->submit([later] { later->run(); },
                                    [&app, held, x, later] {
                                      respond(app, held.get(), x,
                                              answer_of(x, [&] { return later->answer(); }));
                                      soup_server_message_unpause(held.get());
                                    });
  if (queued) soup_server_message_pause(msg);
  return queued;
}

static void request_cb(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                       gpointer data) noexcept {
  App& app = *static_cast<App*>(data);
  Exchange x;
  x.started = g_get_monotonic_time();
  Request req;
  req.method = x.method = soup_server_message_get_method(msg);
  req.path = x.path = path ? path : "/";
  req.query = query;
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  auto header = [in](const char* name) {
    const char* v = soup_message_headers_get_one(in, name);
    return std::string(v ? v : "");
  };
  x.origin = header("Origin");
  req.authorization = header("Authorization");
  req.content_type = header("Content-Type");
  x.is_api = req.path.compare(0, 8, "/api/v1/") == 0;

  Response res = answer_of(x, [&] {
    if (soup_server_message_get_status(msg) == SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE)
      throw ApiError{413, "too-large", "That request is too large."};
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    if (body) {
      g_autoptr(GBytes) bytes = soup_message_body_flatten(body);
      gsize n = 0;
      auto p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
      if (p) req.body.assign(p, n);
    }
    if (req.method == "OPTIONS" && x.is_api) {
      // A preflight: the app's page sends Authorization and JSON, so every call is preflighted.
      Response pre{204, "", "", {}};
      if (origin_allowed(app, x.origin)) {
        pre.headers.push_back({"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"});
        pre.headers.push_back({"Access-Control-Allow-Headers", "Authorization, Content-Type"});
        pre.headers.push_back({"Access-Control-Max-Age", "600"});
      }
      return pre;
    }
    return dispatch(app, req);
  });
  if (res.deferred) {
    if (defer(app, msg, x, std::move(res.deferred))) return;
    res = refusal(k_busy);
  }
  respond(app, msg, x, res);
}

static void got_headers_cb(SoupServerMessage* msg, gpointer) noexcept {
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  goffset len = soup_message_headers_get_content_length(in);
  if (soup_message_headers_get_encoding(in) == SOUP_ENCODING_CONTENT_LENGTH && len > k_max_body)
    soup_server_message_set_status(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
}

static void request_started_cb(SoupServer*, SoupServerMessage* msg, gpointer) noexcept {
  g_signal_connect(msg, "got-headers", G_CALLBACK(got_headers_cb), nullptr);
}

static gboolean quit_cb(gpointer loop) noexcept {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

int serve(App& app) {
  // HOST:PORT, or [IPv6]:PORT.
  std::string host = app.opts.listen, port_text;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':')
      port_text = host.substr(close + 2);
    host = close == std::string::npos ? "" : host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    port_text = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "zentra-pass-server: --listen %s: give an address and a port, like 127.0.0.1:8787\n",
                 app.opts.listen.c_str());
    return 2;
  }
  g_autoptr(GSocketAddress) addr = g_inet_socket_address_new_from_string(host.c_str(), guint(port));
  if (!addr) {
    std::fprintf(stderr, "zentra-pass-server: --listen %s: not an IP address and port\n",
                 app.opts.listen.c_str());
    return 2;
  }

  g_autoptr(GError) error = nullptr;
  g_autoptr(GTlsCertificate) cert = nullptr;
  if (!app.opts.tls_cert.empty()) {
    cert = g_tls_certificate_new_from_files(app.opts.tls_cert.c_str(), app.opts.tls_key.c_str(),
                                            &error);
    if (!cert) {
      std::fprintf(stderr, "zentra-pass-server: cannot load the TLS certificate: %s\n",
                   error->message);
      return 2;
    }
  }
  g_autoptr(SoupServer) server = SOUP_SERVER(g_object_new(
      SOUP_TYPE_SERVER, "server-header", "zentra-pass-server", "tls-certificate", cert, nullptr));
  g_signal_connect(server, "request-started", G_CALLBACK(request_started_cb), nullptr);
  soup_server_add_handler(server, nullptr, request_cb, &app, nullptr);
  try {
    int threads = std::max(1, std::min(k_hashing_threads, int(g_get_num_processors())));
    if (app.opts.auth_hash_test_narrow) app.hashing = std::make_unique<WorkPool>(1, 1);
    else app.hashing = std::make_unique<WorkPool>(threads, k_hashing_waiting);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: %s\n", e.what());
    return 1;
  }
  SoupServerListenOptions lo = cert ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0);
  if (!soup_server_listen(server, addr, lo, &error)) {
    std::fprintf(stderr, "zentra-pass-server: cannot listen on %s: %s\n", app.opts.listen.c_str(),
                 error->message);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  for (GSList* l = uris; l; l = l->next) {
    g_autofree char* s = g_uri_to_string(static_cast<GUri*>(l->data));
    std::fprintf(stdout, "zentra-pass-server: listening on %s\n", s);
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  std::fflush(stdout);

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, quit_cb, loop);
  g_unix_signal_add(SIGTERM, quit_cb, loop);
  g_main_loop_run(loop);
  // The hashing that is running ends first, and the answers still to come are dropped with the
  // messages they hold; only then do the connections, the server and (in main) the database go.
  app.hashing.reset();
  soup_server_disconnect(server);
  return 0;
}

}  // namespace zps
