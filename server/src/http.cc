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
//
// A sync is read on the reading pool instead: a full sync of a large vault is a second of reading
// and encoding, which on the main loop would hold up every other request. Each reading thread
// reads one snapshot with a connection of its own (SQLite's WAL lets it read while the main loop
// writes), encodes and compresses the answer there, and only sending it happens back on the loop.
// Writes stay on the main loop, one at a time.
#include "http.hh"

#include <glib-unix.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "connections.hh"
#include "util.hh"

namespace zps {

// What a request body may hold. Most calls carry a few keys or one item (at most 1 MiB of
// ciphertext); only a vault's move to a new key carries every item of the vault, and that only
// from a signed-in device. Bodies are collected once, here, and all of them together stay within
// a budget, so a crowd of large uploads cannot take the machine's memory.
static constexpr size_t k_max_small_body = 4 * 1024 * 1024;
static constexpr size_t k_max_body_budget = 256 * 1024 * 1024;
// Past its cap a body is still read to its end (and dropped) for a while, so the client gets its
// 413; a body that goes on much longer than that has its connection shut.
static constexpr size_t k_discard_allowance = 16 * 1024 * 1024;

// Each hash takes about 64 MiB while it runs, so few run at once; the rest wait their turn, up to a
// point, and beyond it are turned away at once rather than answered late.
static constexpr int k_hashing_threads = 2;
static constexpr int k_hashing_waiting = 64;
static constexpr int k_hashing_per_client = 8;
// Reads are mostly CPU (building and compressing JSON): about one thread per core, and a queue
// beyond which a read is turned away. Each account gets a share of it, so one client syncing in a
// loop leaves room for everyone else. The share is per account, not per client address: the many
// devices behind one reverse proxy sync from one address.
static constexpr int k_reading_threads_max = 4;
static constexpr int k_reading_waiting = 256;
static constexpr int k_reading_per_account = 8;
// A refused client may try again after this many seconds.
static constexpr const char* k_retry_after = "1";

// Seconds a client is asked to wait when the database is out of reach (restarting, failing over).
static const char* const k_retry_after_s = "2";
static const ApiError k_busy{503, "busy", "The server is busy. Try again in a moment."};
static const ApiError k_server_error{500, "server-error",
                                     "Something went wrong on our side. Try again in a moment."};
static const ApiError k_database_unavailable{503, "database-unavailable",
                                            "The server can't reach its database. Try again in a moment."};

std::string Request::query_value(const char* name) const {
  if (!query) return "";
  auto v = static_cast<const char*>(g_hash_table_lookup(query, name));
  return v ? v : "";
}

json parse_json_limited(std::string_view text) {
  // The parser itself does not recurse, but copying, comparing or printing a value does: a deep
  // value is refused while it is read, and the parts past the limit are never built.
  bool too_deep = false;
  json j = json::parse(
      text.begin(), text.end(),
      [&too_deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= k_max_json_depth)
          too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep)
    throw ApiError{400, "too-deep", "The request nests its values too deeply."};
  if (j.is_discarded()) throw ApiError{400, "bad-request", "The request wasn't readable JSON."};
  return j;
}

json Request::json_body() const {
  if (body.empty()) throw ApiError{400, "bad-request", "The request had no content."};
  json j = parse_json_limited(body);
  if (!j.is_object()) throw ApiError{400, "bad-request", "The request wasn't readable JSON."};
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

Response Response::read(std::string account, std::function<Response(Db&, AnswerText&)> read) {
  Response r;
  r.deferred = std::make_shared<Deferred>();
  r.deferred->read = std::move(read);
  r.deferred->account = std::move(account);
  return r;
}

bool ByteBudget::take(size_t n, size_t mine) {
  size_t held = m_held.load();
  do {
    if (held != mine && held + n > m_limit) return false;
  } while (!m_held.compare_exchange_weak(held, held + n));
  return true;
}

void Deferred::run() noexcept {
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
}

void Deferred::run_read(ReadConnections& readers, std::shared_ptr<ByteBudget> budget,
                        bool accepts_gzip, int delay_ms) noexcept {
  // A reading thread yields the cores to the main loop: a full sync of a large vault may take a
  // while longer, every other request does not wait for it. (Linux sets niceness per thread.)
  static thread_local bool lowered = setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10) == 0;
  (void)lowered;
  if (delay_ms > 0) g_usleep(gulong(delay_ms) * 1000);
  try {
    auto lease = readers.take();
    try {
      // A retried read starts its answer over.
      result = retry_on_reconnect(*lease, [&] {
        AnswerText text(budget, accepts_gzip);
        return read(*lease, text);
      });
    } catch (const ApiError&) {
      // A refusal comes from a read that ended its transaction cleanly.
      lease.keep();
      throw;
    }
    lease.keep();
    encode_body(*result, accepts_gzip);
  } catch (...) {
    result.reset();
    failure = std::current_exception();
  }
}

Response Deferred::answer() {
  if (failure) std::rethrow_exception(failure);
  if (result) return std::move(*result);
  return finish();
}

Response refusal(const ApiError& e) {
  json j = e.extra.is_object() ? e.extra : json::object();
  j["error"] = e.code;
  j["message"] = e.message;
  Response r = Response::of(j, e.status);
  if (e.code == k_busy.code) r.headers.push_back({"Retry-After", k_retry_after});
  return r;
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
  // For a load balancer or reverse proxy: this process answers and its database does.
  if (req.path == "/healthz") {
    if (req.method != "GET" && req.method != "HEAD")
      throw ApiError{405, "method-not-allowed", "That address doesn't take this kind of request."};
    if (!app.db->healthy()) {
      Response r = Response::of({{"status", "unavailable"}, {"database", "unreachable"}}, 503);
      r.headers.push_back({"Retry-After", k_retry_after_s});
      return r;
    }
    return Response::of({{"status", "ok"}});
  }
  throw ApiError{404, "not-found", "There's nothing at this address."};
}

// What answering a request needs to know of it, kept for an answer given later.
struct Exchange {
  std::string method;
  std::string path;
  std::string origin;
  bool is_api = false;
  bool is_account_api = false;
  bool accepts_gzip = false;
  std::string client;
  gint64 started = 0;
};

// Control characters and backslashes written as \xNN, so a logged value stays on its line.
static std::string log_safe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Runs a step of a handler: a refusal, or any failure, becomes the answer.
template <typename Step>
static Response answer_of(const Exchange& x, Step&& step) noexcept {
  try {
    return step();
  } catch (const ApiError& e) {
    return refusal(e);
  } catch (const DbUnavailable& e) {
    // Not a fault of ours or the request's: the client tries again, here or at another process.
    std::fprintf(stderr, "zentra-pass-server: %s %s failed: %s\n", log_safe(x.method).c_str(),
                 log_safe(x.path).c_str(), e.what());
    Response r = refusal(k_database_unavailable);
    r.headers.push_back({"Retry-After", k_retry_after_s});
    return r;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: %s %s failed: %s\n", log_safe(x.method).c_str(),
                 log_safe(x.path).c_str(), e.what());
    return refusal(k_server_error);
  } catch (...) {
    return refusal(k_server_error);
  }
}

// Answers at least this long go out compressed to a client that accepts gzip: a full sync of a
// large vault is megabytes of base64 and JSON, which shrink to a fraction.
constexpr size_t k_gzip_from = 64 * 1024;

// The text gzipped (fastest level: the point is the network, not the last byte), or nothing.
static std::optional<std::string> gzipped(const std::string& text) {
  g_autoptr(GZlibCompressor) z = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1);
  std::string out;
  out.resize(text.size() / 3 + 1024);
  size_t in_at = 0, out_at = 0;
  for (;;) {
    gsize read = 0, written = 0;
    g_autoptr(GError) error = nullptr;
    GConverterResult r = g_converter_convert(G_CONVERTER(z), text.data() + in_at, text.size() - in_at,
                                             out.data() + out_at, out.size() - out_at,
                                             G_CONVERTER_INPUT_AT_END, &read, &written, &error);
    in_at += read;
    out_at += written;
    if (r == G_CONVERTER_FINISHED) break;
    if (r == G_CONVERTER_ERROR) {
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE)) return std::nullopt;
      out.resize(out.size() * 2);
    } else if (out_at == out.size()) {
      out.resize(out.size() * 2);
    }
  }
  out.resize(out_at);
  return out;
}

void encode_body(Response& res, bool accepts_gzip) {
  if (res.encoded) return;
  res.encoded = true;
  if (res.status == 204 || res.content_type.empty() || res.body.size() < k_gzip_from) return;
  res.varies_by_encoding = true;
  if (!accepts_gzip) return;
  if (auto z = gzipped(res.body)) {
    res.body = std::move(*z);
    res.gzipped = true;
  }
}

// The text is compressed in pieces of about this size; the budget is taken in steps of this size.
static constexpr size_t k_gzip_piece = 256 * 1024;
static constexpr size_t k_budget_step = 1024 * 1024;

AnswerText::AnswerText(std::shared_ptr<ByteBudget> budget, bool accepts_gzip)
    : m_budget(std::move(budget)), m_accepts_gzip(accepts_gzip) {}

AnswerText::~AnswerText() {
  if (m_gzip) g_object_unref(m_gzip);
  if (m_budget) m_budget->give_back(m_reserved);
}

void AnswerText::append(std::string_view text) {
  m_text.append(text);
  if (!m_gzip && m_accepts_gzip && m_text.size() >= k_gzip_from)
    m_gzip = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1);
  if (m_gzip && m_text.size() >= k_gzip_piece) compress(false);
  count();
}

void AnswerText::append_json(const json& j) {
  std::string dumped = j.dump(-1, ' ', false, json::error_handler_t::replace);
  append(std::string_view(dumped));
}

void AnswerText::compress(bool at_end) {
  size_t in_at = 0;
  for (;;) {
    if (m_out.size() - m_out_used < 64 * 1024)
      m_out.resize(std::max(m_out.size() * 2, m_out_used + k_gzip_piece));
    gsize read = 0, written = 0;
    g_autoptr(GError) error = nullptr;
    GConverterResult r = g_converter_convert(
        G_CONVERTER(m_gzip), m_text.data() + in_at, m_text.size() - in_at, m_out.data() + m_out_used,
        m_out.size() - m_out_used, at_end ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read,
        &written, &error);
    in_at += read;
    m_out_used += written;
    if (r == G_CONVERTER_ERROR) {
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE))
        throw std::runtime_error(std::string("compressing an answer: ") + error->message);
      m_out.resize(m_out.size() * 2);
      continue;
    }
    if (at_end ? r == G_CONVERTER_FINISHED : in_at == m_text.size()) break;
  }
  m_text.clear();
}

void AnswerText::count() {
  // Small answers are not counted: they are many (every incremental sync) and each is bounded.
  if (!m_budget) return;
  size_t holds = m_text.capacity() + m_out.capacity();
  if (holds <= m_reserved || holds < k_gzip_from) return;
  size_t step = (holds - m_reserved + k_budget_step - 1) / k_budget_step * k_budget_step;
  if (!m_budget->take(step, m_reserved)) throw k_busy;
  m_reserved += step;
}

Response AnswerText::finish() {
  Response res;
  res.encoded = true;
  if (m_gzip) {
    compress(true);
    count();
    m_out.resize(m_out_used);
    res.body = std::move(m_out);
    res.gzipped = true;
  } else {
    res.body = std::move(m_text);
  }
  res.varies_by_encoding = res.gzipped || res.body.size() >= k_gzip_from;
  if (m_budget && m_reserved) {
    res.held = std::shared_ptr<void>(nullptr, [budget = m_budget, n = m_reserved](void*) {
      budget->give_back(n);
    });
    m_reserved = 0;
  }
  return res;
}

// Every answer leaves through here, at once or after deferred work.
static void respond(const App& app, SoupServerMessage* msg, const Exchange& x,
                    Response& res) noexcept {
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  // The account API's answers carry link codes and sealed keys: no cache may keep them.
  if (x.is_account_api) soup_message_headers_replace(out, "Cache-Control", "no-store");
  if (x.is_api) {
    soup_message_headers_replace(out, "Cache-Control", "no-store");
    if (origin_allowed(app, x.origin))
      soup_message_headers_replace(out, "Access-Control-Allow-Origin", x.origin.c_str());
    soup_message_headers_append(out, "Vary", "Origin");
  }
  soup_message_headers_replace(out, "X-Content-Type-Options", "nosniff");
  for (auto& [k, v] : res.headers) soup_message_headers_replace(out, k.c_str(), v.c_str());
  soup_server_message_set_status(msg, guint(res.status), nullptr);
  if (res.status != 204 && !res.content_type.empty()) {
    // The answer's text is handed over, not copied: a full sync of a large vault is big.
    soup_message_headers_replace(out, "Content-Type", res.content_type.c_str());
    encode_body(res, x.accepts_gzip);
    if (res.varies_by_encoding) soup_message_headers_append(out, "Vary", "Accept-Encoding");
    if (res.gzipped) soup_message_headers_replace(out, "Content-Encoding", "gzip");
    // What the body holds of the answers' budget is given back with it, once libsoup is done.
    struct Sent {
      std::string text;
      std::shared_ptr<void> held;
    };
    auto* sent = new Sent{std::move(res.body), std::move(res.held)};
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        sent->text.data(), sent->text.size(), [](gpointer p) { delete static_cast<Sent*>(p); }, sent);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_truncate(body);
    soup_message_body_append_bytes(body, bytes);
  }

  // One line per request: never the query (search texts, sign-in values), the headers or a body.
  // The method and path come from the client, so nothing in them may start a line of its own.
  double ms = double(g_get_monotonic_time() - x.started) / 1000.0;
  std::fprintf(stdout, "%s %s %s %d %.1fms\n", iso_now().c_str(), log_safe(x.method).c_str(),
               log_safe(x.path).c_str(), res.status, ms);
  std::fflush(stdout);
}

// Pauses the message and hands the deferred work to its pool (hashing, or reading for a read);
// the answer is given when it comes back. False when the pool is full: nothing was started.
static bool defer(App& app, SoupServerMessage* msg, const Exchange& x,
                  std::shared_ptr<Deferred> later) {
  bool reads = bool(later->read);
  WorkPool* pool = reads ? app.reading.get() : app.hashing.get();
  if (!pool) return false;
  // One client address gets a fair share of the hashing, not all of it: a flood from one place
  // leaves room for everyone else's sign-ins. Reads are shared out by account instead.
  auto& counts = reads ? app.reading_by_account : app.hashing_by_client;
  const std::string& key = reads ? later->account : x.client;
  int share = reads ? k_reading_per_account : k_hashing_per_client;
  int& mine = counts[key];
  if (mine >= share) return false;
  mine++;
  std::shared_ptr<void> release(nullptr, [&counts, key](void*) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
  });
  // Held until the answer is given, or until the pool drops the job at shutdown.
  std::shared_ptr<SoupServerMessage> held(SOUP_SERVER_MESSAGE(g_object_ref(msg)),
                                          [](SoupServerMessage* m) { g_object_unref(m); });
  std::function<void()> work = [later] { later->run(); };
  if (reads)
    work = [later, readers = app.readers.get(), budget = app.answer_bytes, gzip = x.accepts_gzip,
            delay = app.opts.read_delay_test_ms] { later->run_read(*readers, budget, gzip, delay); };
  bool queued = pool->submit(std::move(work),
                                    [&app, held, x, later, release] {
                                      Response res = answer_of(x, [&] {
                                        return retry_on_reconnect(*app.db, [&] { return later->answer(); });
                                      });
                                      respond(app, held.get(), x, res);
                                      soup_server_message_unpause(held.get());
                                    });
  if (queued) soup_server_message_pause(msg);
  else release.reset();
  return queued;
}

// A request body as it arrives: kept once, within its cap and the shared budget.
struct BodyState {
  App* app = nullptr;
  std::string data;
  size_t cap = 0;
  size_t reserved = 0;  // of the shared budget
  size_t seen = 0;
  bool too_large = false;
  bool busy = false;

  ~BodyState() { release(); }
  void release() {
    app->body_bytes_in_flight -= reserved;
    reserved = 0;
    std::string().swap(data);
  }
  // Takes `n` more bytes of the budget; false when it is spent.
  bool reserve(size_t n) {
    if (app->body_bytes_in_flight + n > k_max_body_budget) return false;
    app->body_bytes_in_flight += n;
    reserved += n;
    return true;
  }
};

static size_t body_cap(App& app, SoupServerMessage* msg) {
  const char* method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (std::strcmp(method, "POST") == 0 && path.compare(0, 15, "/api/v1/vaults/") == 0 &&
      path.size() > 7 && path.compare(path.size() - 7, 7, "/rotate") == 0) {
    const char* auth = soup_message_headers_get_one(soup_server_message_get_request_headers(msg),
                                                    "Authorization");
    if (auth && retry_on_reconnect(*app.db, [&] { return device_token_known(app, auth); }))
      return k_max_rotation_body;
  }
  return k_max_small_body;
}

static BodyState* body_state(SoupServerMessage* msg) {
  return static_cast<BodyState*>(g_object_get_data(G_OBJECT(msg), "zps-body"));
}

static void got_headers_cb(SoupServerMessage* msg, gpointer data) noexcept {
  App& app = *static_cast<App*>(data);
  auto* state = new BodyState;
  state->app = &app;
  g_object_set_data_full(G_OBJECT(msg), "zps-body", state,
                         [](gpointer p) { delete static_cast<BodyState*>(p); });
  // The body is gathered in got_chunk_cb, once, instead of in libsoup's list of chunks.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  try {
    state->cap = body_cap(app, msg);
  } catch (...) {
    state->cap = k_max_small_body;
  }
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_encoding(in) == SOUP_ENCODING_CONTENT_LENGTH) {
    goffset len = soup_message_headers_get_content_length(in);
    if (len < 0 || size_t(len) > state->cap) state->too_large = true;
    else state->cap = size_t(len);
  }
  if (state->too_large)
    soup_server_message_set_status(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
}

static void got_chunk_cb(SoupServerMessage* msg, GBytes* chunk, gpointer) noexcept {
  BodyState* state = body_state(msg);
  if (!state) return;
  gsize n = 0;
  auto p = static_cast<const char*>(g_bytes_get_data(chunk, &n));
  state->seen += n;
  if (state->too_large || state->busy) {
    if (state->seen > state->cap + k_discard_allowance)
      if (GSocket* sock = soup_server_message_get_socket(msg))
        g_socket_shutdown(sock, TRUE, TRUE, nullptr);
    return;
  }
  if (state->data.size() + n > state->cap) {
    state->too_large = true;
    state->release();
    return;
  }
  // The budget counts what is held, as it arrives: a header that promises a large body holds
  // nothing until the body comes.
  size_t want = state->data.size() + n;
  if (want > state->data.capacity()) {
    size_t grown = std::min(std::max(want, state->data.capacity() * 2), state->cap);
    if (grown > state->reserved && !state->reserve(grown - state->reserved)) {
      state->busy = true;
      state->release();
      return;
    }
    state->data.reserve(grown);
  }
  state->data.append(p, n);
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
  x.accepts_gzip = soup_header_contains(header("Accept-Encoding").c_str(), "gzip");
  if (GSocketAddress* remote = soup_server_message_get_remote_address(msg);
      remote && G_IS_INET_SOCKET_ADDRESS(remote)) {
    g_autofree char* ip =
        g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
    req.client = x.client = ip;
  }
  req.authorization = header("Authorization");
  req.content_type = header("Content-Type");
  req.accepts_gzip = x.accepts_gzip;
  x.is_api = req.path.compare(0, 8, "/api/v1/") == 0;
  x.is_account_api = req.path.compare(0, 13, "/account/api/") == 0;

  Response res = answer_of(x, [&] {
    if (BodyState* state = body_state(msg)) {
      if (state->too_large) throw ApiError{413, "too-large", "That request is too large."};
      if (state->busy) throw k_busy;
      req.body = std::move(state->data);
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
    return retry_on_reconnect(*app.db, [&] { return dispatch(app, req); });
  });
  if (res.deferred) {
    if (defer(app, msg, x, std::move(res.deferred))) return;
    res = refusal(k_busy);
  }
  respond(app, msg, x, res);
}

static void request_started_cb(SoupServer*, SoupServerMessage* msg, gpointer app) noexcept {
  g_signal_connect(msg, "got-headers", G_CALLBACK(got_headers_cb), app);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(got_chunk_cb), app);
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
  g_signal_connect(server, "request-started", G_CALLBACK(request_started_cb), &app);
  soup_server_add_handler(server, nullptr, request_cb, &app, nullptr);
  try {
    int threads = std::max(1, std::min(k_hashing_threads, int(g_get_num_processors())));
    if (app.opts.auth_hash_test_narrow) app.hashing = std::make_unique<WorkPool>(1, 1);
    else app.hashing = std::make_unique<WorkPool>(threads, k_hashing_waiting);
    app.readers = std::make_unique<ReadConnections>(app.opts.data);
    int readers = std::clamp(int(g_get_num_processors()), 2, k_reading_threads_max);
    app.reading = std::make_unique<WorkPool>(readers, k_reading_waiting);
    app.answer_bytes = std::make_shared<ByteBudget>(app.opts.answer_memory);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: %s\n", e.what());
    return 1;
  }
  // Every idle connection holds a descriptor: take all the system allows, and keep the cap on
  // connections well inside it, so a crowd of them cannot leave none for the database, the
  // answers in progress or the next accept.
  uint64_t fd_limit = raise_descriptor_limit();
  ConnectionLimits limits;
  size_t fd_room = size_t(std::max<uint64_t>(fd_limit > 128 ? (fd_limit - 64) / 2 : 32, 32));
  limits.max_connections = std::min(size_t(4096), fd_room);
  // An administrator's own figure stands, even past what the descriptors hold: running out of
  // them costs a few refused connections (see Connections), not the service.
  if (app.opts.max_connections) {
    limits.max_connections = size_t(app.opts.max_connections);
    if (limits.max_connections > fd_room)
      std::fprintf(stderr,
                   "zentra-pass-server: --max-connections %zu is more than %zu descriptors leave "
                   "room for; connections beyond them are refused\n",
                   limits.max_connections, size_t(fd_limit));
  }
  if (app.opts.header_timeout_s > 0) limits.header_timeout_us = app.opts.header_timeout_s * G_USEC_PER_SEC;
  auto connections = std::make_unique<Connections>(server, cert != nullptr, limits);
  if (!connections->listen(addr, &error)) {
    std::fprintf(stderr, "zentra-pass-server: cannot listen on %s: %s\n", app.opts.listen.c_str(),
                 error->message);
    return 1;
  }
  {
    GInetSocketAddress* local = G_INET_SOCKET_ADDRESS(connections->local_address());
    g_autofree char* ip = g_inet_address_to_string(g_inet_socket_address_get_address(local));
    bool v6 = g_inet_address_get_family(g_inet_socket_address_get_address(local)) == G_SOCKET_FAMILY_IPV6;
    std::fprintf(stdout, "zentra-pass-server: listening on %s://%s%s%s:%u/\n", cert ? "https" : "http",
                 v6 ? "[" : "", ip, v6 ? "]" : "", unsigned(g_inet_socket_address_get_port(local)));
  }
  std::fflush(stdout);

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, quit_cb, loop);
  g_unix_signal_add(SIGTERM, quit_cb, loop);
  g_main_loop_run(loop);
  // The hashing and reading that is running ends first, and the answers still to come are dropped
  // with the messages they hold; only then do the read connections, the connections, the server
  // and (in main) the database go.
  app.reading.reset();
  app.hashing.reset();
  app.readers.reset();
  soup_server_disconnect(server);
  connections.reset();
  return 0;
}

}  // namespace zps
