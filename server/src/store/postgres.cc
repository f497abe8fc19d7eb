// PostgreSQL through libpq: one connection per process, statements prepared once per connection
// by their text, parameters sent as text and typed by the server from where they stand.
#include <libpq-fe.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "db.hh"

namespace zps {
namespace {

// Every writing transaction holds this advisory lock until it ends. Item writers hold it shared
// and run side by side (their commits, and the waits for them to be durable, overlap); each locks
// the item row it decides on and its vault's totals row. Every other writer holds it exclusive and
// runs alone, as on one SQLite file: a read-then-write decision (rotation all or nothing, a vault
// keeping its owner, roles and key versions an item writer relies on) cannot be raced by another
// process. A writer waiting for it exclusive is not overtaken by later shared ones.
// A transaction's begin is sent with its first statement, in one pipeline, one statement each.
constexpr const char* k_begin_write = "BEGIN ISOLATION LEVEL READ COMMITTED";
constexpr const char* k_lock_alone = "SELECT pg_advisory_xact_lock(7321001)";
constexpr const char* k_lock_items = "SELECT pg_advisory_xact_lock_shared(7321001)";
constexpr const char* k_begin_read = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
// Seconds a connection attempt may take, unless the database's address says otherwise.
constexpr const char* k_connect_timeout = "5";

// Change stamps are transaction ids moved up by an offset kept in `counters` (set when the
// database was migrated from counted stamps, or by a copy), so that they stay above every cursor
// handed out before. A transaction id below the oldest one still open belongs to a transaction
// that has ended: its rows are either seen by the snapshot or gone.
constexpr const char* k_stamp =
    "(pg_current_xact_id()::text::bigint + (SELECT value FROM counters WHERE name = 'xid_offset'))";

// `?N` becomes `$N` and a bare `?` the next number after the highest so far, as SQLite counts them.
std::string translate(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 16);
  int highest = 0;
  bool quoted = false;
  for (size_t i = 0; i < sql.size(); i++) {
    char ch = sql[i];
    if (ch == '\'') quoted = !quoted;
    if (quoted || ch != '?') {
      out += ch;
      continue;
    }
    size_t j = i + 1;
    int n = 0;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
    if (j == i + 1) n = highest + 1;
    if (n > highest) highest = n;
    out += '$';
    out += std::to_string(n);
    i = j - 1;
  }
  *count = highest;
  return out;
}

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

class PgDb;

class PgStmt final : public StmtImpl {
 public:
  PgStmt(PgDb& db, const std::string* name, const std::string* sql, int params)
      : m_db(db), m_name(name), m_sql(sql), m_values(size_t(params)) {}

  void bind_null(int i) override { slot(i).reset(); }
  void bind_int(int i, int64_t v) override { slot(i) = std::to_string(v); }
  void bind_text(int i, std::string_view v) override { slot(i) = std::string(v); }
  bool step() override;
  void queue() override;
  int columns() override { return m_result ? PQnfields(m_result.get()) : 0; }
  bool is_null(int col) override { return PQgetisnull(m_result.get(), m_row, col); }
  int64_t i64(int col) override {
    if (is_null(col)) return 0;
    const char* v = PQgetvalue(m_result.get(), m_row, col);
    if (v[0] == 't' && v[1] == 0) return 1;
    if (v[0] == 'f' && v[1] == 0) return 0;
    return std::strtoll(v, nullptr, 10);
  }
  std::string text(int col) override {
    if (is_null(col)) return "";
    return std::string(PQgetvalue(m_result.get(), m_row, col), size_t(PQgetlength(m_result.get(), m_row, col)));
  }

 private:
  std::optional<std::string>& slot(int i) {
    if (i < 1 || size_t(i) > m_values.size())
      throw DbError(25, "database: parameter " + std::to_string(i) + " is out of range");
    return m_values[size_t(i - 1)];
  }
  PgDb& m_db;
  const std::string* m_name;
  const std::string* m_sql;
  std::vector<std::optional<std::string>> m_values;
  Result m_result;
  int m_row = -1;
};

class PgDb final : public Db {
 public:
  explicit PgDb(const std::string& conninfo) : m_conninfo(with_connect_timeout(conninfo)) {
    m_conn.reset(PQconnectdb(m_conninfo.c_str()));
    if (!m_conn || PQstatus(m_conn.get()) != CONNECTION_OK)
      throw DbUnavailable("Cannot connect to PostgreSQL: " + error_text());
    PQsetNoticeProcessor(m_conn.get(), [](void*, const char*) {}, nullptr);
    m_name = std::string("postgresql://") + PQuser(m_conn.get()) + "@" + PQhost(m_conn.get()) + ":" +
             PQport(m_conn.get()) + "/" + PQdb(m_conn.get());
    setup();
  }

  Dialect dialect() const override { return Dialect::postgres; }

  void exec(std::string_view sql) override {
    if (m_failed) throw rolled_back();
    if (m_begin || !m_queue.empty()) flush(nullptr, false);
    ensure_connected();
    exec_now(sql);
  }

  Stmt prepare(std::string_view sql) override {
    auto it = m_cache.find(std::string(sql));
    if (it == m_cache.end()) {
      Prepared p;
      p.sql = translate(sql, &p.params);
      p.name = "z" + std::to_string(m_cache.size() + 1);
      it = m_cache.emplace(std::string(sql), std::move(p)).first;
    }
    return Stmt(std::make_unique<PgStmt>(*this, &it->second.name, &it->second.sql, it->second.params));
  }

  int64_t changes() override { return m_changes; }

  // Nothing is sent yet: the begin goes with the first statement (see flush()).
  void begin_write(bool shared) override {
    begin(k_begin_write, shared ? k_lock_items : k_lock_alone);
    m_writing = true;
  }
  void begin_read() override {
    begin(k_begin_read, nullptr);
    m_writing = false;
  }
  void commit() override {
    if (m_failed) {
      end_locally();
      throw rolled_back();
    }
    if (m_begin) {
      // Nothing was run: there is nothing to commit, unless statements were queued, which go out
      // with their begin and the COMMIT in one pipeline.
      if (m_queue.empty()) {
        end_locally();
        if (m_writing) m_commits++;
        return;
      }
      flush(nullptr, true);
      return;
    }
    if (!m_queue.empty()) {
      flush(nullptr, true);
      return;
    }
    bool was = m_in_tx;
    m_in_tx = false;
    // Never sent on a connection opened since the transaction began: it would answer "no
    // transaction in progress" as a success, for writes that were rolled back with the old one.
    if (!was || m_broken || PQstatus(m_conn.get()) != CONNECTION_OK ||
        PQtransactionStatus(m_conn.get()) == PQTRANS_IDLE)
      throw DbUnavailable("database: the connection to PostgreSQL was lost before the commit");
    Result r(PQexec(m_conn.get(), "COMMIT"));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && lost(r.get())) {
      m_broken = true;
      throw DbUnavailable("database: the connection to PostgreSQL was lost during a commit: " + failure_text(r.get()),
                          true);
    }
    check(r.get(), "COMMIT");
    // A transaction that failed earlier answers COMMIT with a rollback.
    if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK")
      throw DbError(1, "database: the transaction was rolled back");
    if (m_writing) m_commits++;
  }
  void rollback() override {
    bool was = m_in_tx && !m_failed;
    end_locally();
    if (!was || m_broken || PQstatus(m_conn.get()) != CONNECTION_OK) return;
    Result r(PQexec(m_conn.get(), "ROLLBACK"));
  }

  std::string change_stamp() override { return k_stamp; }
  int64_t sync_cursor() override {
    auto st = prepare(
        "SELECT pg_snapshot_xmin(pg_current_snapshot())::text::bigint + value - 1 FROM counters "
        "WHERE name = 'xid_offset'");
    st.step();
    return st.i64(0);
  }
  void raise_stamps_above(int64_t floor) override {
    prepare(
        "UPDATE counters SET value = GREATEST(value, ?::bigint - pg_current_xact_id()::text::bigint + 1) "
        "WHERE name = 'xid_offset'")
        .bind(1, floor)
        .run();
  }

  int schema_version() override {
    exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
    auto st = prepare("SELECT version FROM schema_version");
    return st.step() ? int(st.i64(0)) : 0;
  }
  void set_schema_version(int v) override {
    exec("DELETE FROM schema_version");
    prepare("INSERT INTO schema_version(version) VALUES (?)").bind(1, v).run();
  }

  uint64_t commits() const override { return m_commits; }

  // A connection found lost is opened again once before the answer is no.
  bool healthy() override {
    for (int attempt = 0; attempt < 2; attempt++) {
      try {
        ensure_connected();
        Result r(PQexec(m_conn.get(), "SELECT 1"));
        if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) return true;
        if (!lost(r.get())) return false;
        m_broken = true;
      } catch (const DbError&) {
        return false;
      }
    }
    return false;
  }
  std::string describe() const override { return m_name; }

  // Keeps a statement for the next pipeline (see Stmt::queue()); outside a transaction runs it.
  void enqueue(const std::string& name, const std::string& sql, std::vector<std::optional<std::string>> values) {
    if (!m_begin && !m_in_tx) {
      run(name, sql, values);
      return;
    }
    m_queue.push_back({&name, &sql, std::move(values)});
  }

  // Runs a prepared statement; gives its result or throws.
  Result run(const std::string& name, const std::string& sql, const std::vector<std::optional<std::string>>& values) {
    if (m_failed) throw rolled_back();
    if (m_begin || !m_queue.empty()) {
      Queued last{&name, &sql, values};
      return flush(&last, false);
    }
    ensure_connected();
    if (!m_prepared.count(name)) {
      Result p(PQprepare(m_conn.get(), name.c_str(), sql.c_str(), 0, nullptr));
      // Preparing writes nothing: a connection lost here leaves nothing in doubt.
      check(p.get(), "SELECT");
      m_prepared.insert({name, true});
    }
    std::vector<const char*> ptrs(values.size());
    std::vector<int> lengths(values.size());
    for (size_t i = 0; i < values.size(); i++) {
      ptrs[i] = values[i] ? values[i]->c_str() : nullptr;
      lengths[i] = values[i] ? int(values[i]->size()) : 0;
    }
    Result r(PQexecPrepared(m_conn.get(), name.c_str(), int(values.size()), ptrs.data(), lengths.data(),
                            nullptr, 0));
    check(r.get(), sql);
    m_changes = std::atoll(PQcmdTuples(r.get()));
    if (!m_in_tx && !reads_only(sql)) m_commits++;
    return r;
  }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  struct Prepared {
    std::string name, sql;
    int params = 0;
  };
  struct Queued {
    const std::string* name;
    const std::string* sql;
    std::vector<std::optional<std::string>> values;
  };
  // One step of a pipeline: a statement without parameters, or the preparing or running of one.
  struct Command {
    enum Kind { plain, prepare, run } kind;
    const char* text = nullptr;  // plain
    const Queued* statement = nullptr;  // prepare, run
    bool begins = false;  // BEGIN or its lock
  };

  // Connecting (again, after the database went away) holds up the process's requests: without a
  // limit of its own, an address that stops answering would hold them as long as the system's
  // TCP timeouts do.
  static std::string with_connect_timeout(const std::string& conninfo) {
    if (conninfo.find("connect_timeout") != std::string::npos) return conninfo;
    if (conninfo.rfind("postgresql://", 0) != 0 && conninfo.rfind("postgres://", 0) != 0)
      return conninfo + " connect_timeout=" + k_connect_timeout;
    return conninfo + (conninfo.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=" + k_connect_timeout;
  }

  // The connection is gone, or the server ended the session (it shut down or is starting up): the
  // statement did not complete, and the next one needs a new connection. Every error the server
  // sends has a SQLSTATE; one without is libpq's own, about the connection (a write to a socket the
  // server closed can fail before libpq has marked the connection bad).
  // Only for a statement that failed.
  bool lost(PGresult* r) const {
    if (PQstatus(m_conn.get()) != CONNECTION_OK) return true;
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (!state || !*state) return true;
    std::string_view s(state);
    return s.substr(0, 2) == "08" || s == "57P01" || s == "57P02" || s == "57P03";
  }

  // A statement that cannot have written anything, run outside a transaction.
  static bool reads_only(std::string_view sql) {
    for (const char* word : {"SELECT", "BEGIN", "SET"})
      if (sql.substr(0, std::strlen(word)) == word) return true;
    return false;
  }

  std::string failure_text(PGresult* r) const {
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string msg = primary ? primary : error_text();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return msg;
  }

  std::string error_text() const {
    std::string e = m_conn ? PQerrorMessage(m_conn.get()) : "out of memory";
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    return e;
  }

  void begin(const char* begin, const char* lock) {
    m_queue.clear();
    m_failed = false;
    m_begin = begin;
    m_lock = lock;
  }

  // The transaction is over as far as this side knows.
  void end_locally() {
    m_in_tx = false;
    m_failed = false;
    m_begin = m_lock = nullptr;
    m_queue.clear();
  }

  static DbError rolled_back() { return DbError(1, "database: the transaction was rolled back"); }

  // Sends, in one round trip: the begin still waiting for its first statement, the statements
  // queued, and then `last` (whose result is given) or, with `commit`, the COMMIT. Whatever fails
  // first is thrown as if it had been run alone:
  //  - the begin (the lock wait timed out): the transaction is ended, and every statement of it
  //    until its rollback or commit throws;
  //  - a statement: the transaction stays open and failed, as after any failed statement, unless
  //    the COMMIT was in the pipeline: then it is rolled back here;
  //  - the connection: the database rolled back the transaction, unless the COMMIT was on its way,
  //    when whether it took effect is unknown (ambiguous).
  // A begin goes out on a connection opened again if the last one was found lost; otherwise the
  // rule of commit() holds: nothing of a transaction is sent on a connection newer than it.
  Result flush(const Queued* last, bool commit) {
    bool begins = m_begin != nullptr;
    std::vector<Queued> queued = std::move(m_queue);
    m_queue.clear();
    std::vector<Command> commands;
    if (begins) {
      ensure_connected();
      commands.push_back({Command::plain, m_begin, nullptr, true});
      if (m_lock) commands.push_back({Command::plain, m_lock, nullptr, true});
      m_begin = m_lock = nullptr;
      m_in_tx = true;
    } else if (!m_in_tx || m_broken || PQstatus(m_conn.get()) != CONNECTION_OK ||
               PQtransactionStatus(m_conn.get()) == PQTRANS_IDLE) {
      if (commit) m_in_tx = false;
      throw DbUnavailable("database: the connection to PostgreSQL was lost");
    }
    std::vector<const std::string*> preparing;
    auto add = [&](const Queued& q) {
      bool known = m_prepared.count(*q.name) != 0;
      for (const auto* name : preparing) known = known || *name == *q.name;
      if (!known) {
        commands.push_back({Command::prepare, nullptr, &q});
        preparing.push_back(q.name);
      }
      commands.push_back({Command::run, nullptr, &q});
    };
    for (const auto& q : queued) add(q);
    if (last) add(*last);
    if (commit) commands.push_back({Command::plain, "COMMIT"});

    std::vector<Result> results = pipeline(commands);
    for (size_t i = 0; i < commands.size(); i++) {
      PGresult* r = results[i].get();
      auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (commands[i].kind == Command::prepare) m_prepared.insert({*commands[i].statement->name, true});
        continue;
      }
      if (!r || lost(r)) {
        m_broken = true;
        if (commit) {
          m_in_tx = false;
          throw DbUnavailable("database: the connection to PostgreSQL was lost during a commit: " + failure_text(r),
                              true);
        }
        fail(r, false);
      }
      if (commands[i].begins || commit) {
        if (PQtransactionStatus(m_conn.get()) != PQTRANS_IDLE) Result(PQexec(m_conn.get(), "ROLLBACK"));
        if (commit) m_in_tx = false;
        else m_failed = true;
      }
      fail(r, false);
    }
    if (commit) {
      m_in_tx = false;
      // A transaction that failed earlier answers COMMIT with a rollback.
      if (std::string_view(PQcmdStatus(results.back().get())) == "ROLLBACK") throw rolled_back();
      if (m_writing) m_commits++;
      return {};
    }
    if (!last) return {};
    m_changes = std::atoll(PQcmdTuples(results.back().get()));
    return std::move(results.back());
  }

  // Sends the commands and a sync in pipeline mode and reads a result for each: none (null) for
  // those after the connection went.
  std::vector<Result> pipeline(const std::vector<Command>& commands) {
    std::vector<Result> out(commands.size());
    PGconn* c = m_conn.get();
    if (!PQenterPipelineMode(c)) return out;
    bool sent = true;
    for (const auto& cmd : commands) {
      int ok = 0;
      if (cmd.kind == Command::plain) {
        ok = PQsendQueryParams(c, cmd.text, 0, nullptr, nullptr, nullptr, nullptr, 0);
      } else if (cmd.kind == Command::prepare) {
        ok = PQsendPrepare(c, cmd.statement->name->c_str(), cmd.statement->sql->c_str(), 0, nullptr);
      } else {
        const auto& values = cmd.statement->values;
        std::vector<const char*> ptrs(values.size());
        std::vector<int> lengths(values.size());
        for (size_t i = 0; i < values.size(); i++) {
          ptrs[i] = values[i] ? values[i]->c_str() : nullptr;
          lengths[i] = values[i] ? int(values[i]->size()) : 0;
        }
        ok = PQsendQueryPrepared(c, cmd.statement->name->c_str(), int(values.size()), ptrs.data(),
                                 lengths.data(), nullptr, 0);
      }
      if (!ok) {
        sent = false;
        break;
      }
    }
    if (sent && PQpipelineSync(c) == 1) {
      for (size_t i = 0; i < commands.size(); i++) {
        PGresult* r = PQgetResult(c);
        if (!r) break;
        out[i].reset(r);
        // Each command's results end with a null.
        while (PGresult* more = PQgetResult(c)) PQclear(more);
      }
      while (PGresult* r = PQgetResult(c)) {
        bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (sync) break;
      }
    }
    // Fails only with results left unread, when the connection went: it is opened again.
    if (!PQexitPipelineMode(c)) m_broken = true;
    return out;
  }

  void exec_now(std::string_view sql) {
    Result r(PQexec(m_conn.get(), std::string(sql).c_str()));
    check(r.get(), sql);
    m_changes = std::atoll(PQcmdTuples(r.get()));
  }

  // On a new connection, before anything of a transaction begun is sent.
  void setup() {
    // As long as a busy SQLite file is waited for; then the request fails and the client retries.
    exec_now("SET lock_timeout = '5s'");
  }

  // A connection lost between transactions (the database restarted, a failover) is opened again;
  // one lost inside a transaction fails that transaction, whose writes PostgreSQL dropped.
  void ensure_connected() {
    if (!m_in_tx) notice_hangup();
    if (!m_broken && PQstatus(m_conn.get()) == CONNECTION_OK) return;
    if (m_in_tx) throw DbUnavailable("database: the connection to PostgreSQL was lost");
    PQreset(m_conn.get());
    if (PQpipelineStatus(m_conn.get()) != PQ_PIPELINE_OFF) PQexitPipelineMode(m_conn.get());
    m_prepared.clear();
    m_broken = false;
    if (PQstatus(m_conn.get()) != CONNECTION_OK)
      throw DbUnavailable("database: cannot reach PostgreSQL: " + error_text());
    setup();
  }

  // An idle connection has nothing to read, unless the server said goodbye: a database shutting
  // down ends each session with a message and closes it. Reading that now, without waiting, marks
  // the connection lost before a statement is sent on it, so the first request after a restart
  // gets a new connection instead of an error.
  void notice_hangup() {
    for (int i = 0; i < 4 && PQstatus(m_conn.get()) == CONNECTION_OK; i++) {
      pollfd p{PQsocket(m_conn.get()), POLLIN, 0};
      if (p.fd < 0 || poll(&p, 1, 0) <= 0) return;
      if (!PQconsumeInput(m_conn.get())) return;
    }
  }

  // Throws for a failed statement: DbUnavailable when the connection went, ambiguous when the
  // statement (run outside a transaction) may have written before it did.
  void check(PGresult* r, std::string_view sql) {
    auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    fail(r, !m_in_tx && !reads_only(sql));
  }

  [[noreturn]] void fail(PGresult* r, bool ambiguous) {
    std::string state = r && PQresultErrorField(r, PG_DIAG_SQLSTATE) ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : "";
    // The primary message only: its detail can quote the values of a row (an e-mail address).
    std::string msg = failure_text(r);
    if (!state.empty()) msg += " (" + state + ")";
    if (lost(r)) {
      m_broken = true;
      throw DbUnavailable("database: " + msg, ambiguous);
    }
    // SQLite's code for a broken constraint, so callers need not know which database answered.
    int code = state.rfind("23", 0) == 0 ? 19 : 1;
    throw DbError(code, "database: " + msg);
  }

  std::string m_conninfo;
  std::string m_name;
  std::unique_ptr<PGconn, Finish> m_conn;
  std::unordered_map<std::string, Prepared> m_cache;
  std::unordered_map<std::string, bool> m_prepared;  // names prepared on the current connection
  int64_t m_changes = 0;
  uint64_t m_commits = 0;
  bool m_in_tx = false;
  bool m_writing = false;  // the transaction open is one that writes
  bool m_broken = false;  // the server ended the session: open a new one before the next statement
  // A transaction begun, whose BEGIN (and lock) wait for its first statement.
  const char* m_begin = nullptr;
  const char* m_lock = nullptr;
  std::vector<Queued> m_queue;  // statements to send with the next one or the COMMIT
  bool m_failed = false;  // the begin failed and the transaction was ended: its statements throw
};

bool PgStmt::step() {
  if (!m_result) {
    m_result = m_db.run(*m_name, *m_sql, m_values);
    m_row = -1;
  }
  return ++m_row < PQntuples(m_result.get());
}

void PgStmt::queue() { m_db.enqueue(*m_name, *m_sql, m_values); }

}  // namespace

std::unique_ptr<Db> open_postgres(const std::string& conninfo) { return std::make_unique<PgDb>(conninfo); }

}  // namespace zps
