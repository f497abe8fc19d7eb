// What every request handler shares: options, the database, and the request/response shapes.
#pragma once

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.hh"
#include "store/readers.hh"
#include "work_pool.hh"

namespace zps {

using json = nlohmann::json;

// Values nested deeper than this are refused as they are read: nothing the app sends nests more
// than a few levels.
constexpr int k_max_json_depth = 64;

struct ApiError;
// Parses JSON text, refusing (ApiError 400) a malformed text or one nested past k_max_json_depth.
json parse_json_limited(std::string_view text);

struct Options {
  std::string listen = "127.0.0.1:8787";
  // What --database names: sqlite:PATH or a postgresql:// address.
  std::string data;
  std::string tls_cert;
  std::string tls_key;
  std::string pages_dir;
  std::string web_dir;
  std::vector<std::string> allow_origins = {"zentra://localhost"};
  // Browser extensions the account page may send a sign-in back to (their ids); each one's
  // origin is also in allow_origins.
  std::vector<std::string> allow_extensions;
  bool icon_fetch = true;
  // For tests only: let icon fetches reach loopback addresses, and fetch over plain http on this
  // port, so a fixture server on 127.0.0.1 can stand in for a site.
  bool icon_fetch_allow_loopback = false;
  int icon_fetch_test_port = 0;
  // For tests only: hash account keys on one thread with one waiting place, so a test can fill it.
  bool auth_hash_test_narrow = false;
  // 0: from the descriptor limit.
  int max_connections = 0;
  // For tests only: a shorter wait for a request's headers (seconds; 0: the default).
  int header_timeout_s = 0;
  // Mail through an SMTP relay (empty host: no mail, so no address is ever proven).
  std::string smtp_host;
  int smtp_port = 25;
  std::string mail_from;
  bool smtp_require_tls = false;
  std::string smtp_ca;
  // The address people reach this server at, for the links in mails (never taken from a request:
  // its Host header is the client's to choose).
  std::string public_url;
  // How long a mailed proof code works.
  int64_t proof_lifetime_ms = 24 * 3600 * 1000;
  // What the answers being built or sent may hold together (see AnswerText).
  size_t answer_memory = size_t(64) << 20;
  // For tests only: every read on the reading pool waits this long first, so a test can have many
  // in flight at once.
  int read_delay_test_ms = 0;
  int write_delay_test_ms = 0;  // tests: item saves wait inside their transaction, after writing
};

// Bytes shared out among many holders on any thread, up to a limit. A holder alone may go past
// the limit, so one answer larger than the whole budget can still be given.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : m_limit(limit) {}
  // `n` more for a holder that has `mine` already; false when that would pass the limit while
  // others hold some too.
  bool take(size_t n, size_t mine);
  void give_back(size_t n) { m_held -= n; }
  size_t held() const { return m_held; }

 private:
  size_t m_limit;
  std::atomic<size_t> m_held{0};
};

class IconFetcher;
class Mailer;

struct App {
  Options opts;
  std::unique_ptr<Db> db;
  // Connections for the reads that run on the reading pool. Set while serving.
  std::unique_ptr<ReadConnections> readers;
  std::unique_ptr<IconFetcher> icons;
  std::unique_ptr<Mailer> mailer;  // set when a relay is configured
  // The threads that run the blocking part of a deferred answer (Argon2 on account keys). Set while
  // serving; declared after the database so it goes first.
  std::unique_ptr<WorkPool> hashing;
  // The threads that answer large reads (sync) from a snapshot of their own, so one client's full
  // sync of a large vault does not hold up everyone else's requests. Set while serving; goes
  // before the connections it uses.
  std::unique_ptr<WorkPool> reading;
  // Request bytes held by all requests in flight (see http.cc).
  size_t body_bytes_in_flight = 0;
  // Answers each client address has waiting for or running on the hashing pool.
  std::unordered_map<std::string, int> hashing_by_client;
  // Reads each account has waiting for or running on the reading pool.
  std::unordered_map<std::string, int> reading_by_account;
  // What the answers of reads hold from being built until libsoup has sent them.
  std::shared_ptr<ByteBudget> answer_bytes;
};

// A vault's move to a new key carries all its items: the largest body a signed-in device may send.
constexpr size_t k_max_rotation_body = 128 * 1024 * 1024;

// True when an "Authorization: Bearer …" header names a signed-in device (for the body cap).
bool device_token_known(App& app, const std::string& authorization);

struct Request {
  std::string method;
  std::string path;  // without the query
  GHashTable* query = nullptr;  // decoded form pairs, may be null
  std::string body;
  std::string authorization;
  std::string content_type;
  std::string client;  // the client's IP address
  bool accepts_gzip = false;

  std::string query_value(const char* name) const;
  json json_body() const;  // throws ApiError 400 on a missing or malformed body
};

struct Deferred;
class AnswerText;

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set: there is no answer yet; it comes from this once its blocking work has run off the main loop.
  std::shared_ptr<Deferred> deferred;
  // The body is as it goes out (compressed where that was worth it), see encode_body().
  bool encoded = false;
  bool gzipped = false;
  bool varies_by_encoding = false;
  // What the body holds of a budget; given back once the body is sent or dropped.
  std::shared_ptr<void> held;

  static Response of(const json& j, int status = 200);
  static Response empty() { return of(json::object()); }
  // `work` runs on a worker thread and must touch neither the database nor the main loop: it gets
  // copies of what it needs. `finish` runs on the main loop afterwards and gives the answer, or
  // throws as a handler does.
  static Response later(std::function<void()> work, std::function<Response()> finish);
  // `read` runs on a reading thread with a connection of that thread's (never app.db), and gives
  // the answer, or throws as a handler does. It must touch nothing of the main loop's: it gets
  // copies of what it needs. `account` is whose read it is: each account gets a share of the
  // reading pool, not all of it.
  static Response read(std::string account, std::function<Response(Db&, AnswerText&)> read);
};

// The text of a large answer as a read writes it: compressed as it goes once it is long enough to
// be worth it and the client takes gzip, so the whole text is never held uncompressed, and counted
// against a budget of answer bytes as it grows past 64 KiB. Past the budget, append() throws a 503
// refusal.
class AnswerText {
 public:
  // No budget: nothing is counted.
  AnswerText(std::shared_ptr<ByteBudget> budget, bool accepts_gzip);
  ~AnswerText();
  AnswerText(const AnswerText&) = delete;
  AnswerText& operator=(const AnswerText&) = delete;

  void append(std::string_view text);
  void append_json(const json& j);
  // The JSON answer (200), encoded; it holds the budget it took until its body is dropped.
  Response finish();

 private:
  void compress(bool at_end);
  void count();

  std::shared_ptr<ByteBudget> m_budget;
  bool m_accepts_gzip;
  GZlibCompressor* m_gzip = nullptr;  // set once the text is long enough to compress
  std::string m_text;  // the whole text, or once compressing, what is not compressed yet
  std::string m_out;   // compressed, m_out_used bytes of it
  size_t m_out_used = 0;
  size_t m_reserved = 0;
};

// Compresses a large body for a client that accepts gzip (once; a read does it on its thread).
void encode_body(Response& res, bool accepts_gzip);

struct Deferred {
  std::function<void()> work;
  std::function<Response()> finish;
  // Instead of the two above: a read on the reading pool (see Response::read), and whose it is.
  std::function<Response(Db&, AnswerText&)> read;
  std::string account;
  std::exception_ptr failure;  // what `work` or `read` threw, thrown again by answer()
  std::optional<Response> result;  // what `read` gave

  void run() noexcept;  // on the worker
  // On a reading thread: runs `read` on a lent connection, and encodes its answer.
  void run_read(ReadConnections& readers, std::shared_ptr<ByteBudget> budget, bool accepts_gzip,
                int delay_ms) noexcept;
  Response answer();    // on the main loop
};

// A refusal: the status, a short failure code and a message written for people.
struct ApiError {
  int status;
  std::string code;
  std::string message;
  json extra = json::object();
};

Response refusal(const ApiError& e);

Response handle_api(App& app, const Request& req, const std::string& sub);
Response handle_account(App& app, const Request& req);

}  // namespace zps
