#include "db.hh"

namespace zps {

static void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw DbError(rc, std::string("database: ") + sqlite3_errmsg(db));
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : m_db(db) {
  sqlite3_stmt* s = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &s, nullptr));
  m_stmt.reset(s);
}

Stmt::Stmt(sqlite3* db, sqlite3_stmt* cached, bool* busy) : m_db(db), m_stmt(cached), m_busy(busy) {}

Stmt::~Stmt() {
  if (m_busy) {
    // Reset ends the statement's read of the database, as finalizing would.
    sqlite3_stmt* s = m_stmt.release();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    *m_busy = false;
  }
}

Stmt& Stmt::bind(int i, std::nullptr_t) {
  check(m_db, sqlite3_bind_null(m_stmt.get(), i));
  return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
  check(m_db, sqlite3_bind_int64(m_stmt.get(), i, v));
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  check(m_db, sqlite3_bind_text64(m_stmt.get(), i, v.data(), v.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind(i, nullptr);
}

bool Stmt::step() {
  int rc = sqlite3_step(m_stmt.get());
  if (rc == SQLITE_ROW) return true;
  check(m_db, rc);
  return false;
}

void Stmt::run() {
  while (step()) {
  }
}

bool Stmt::is_null(int col) { return sqlite3_column_type(m_stmt.get(), col) == SQLITE_NULL; }
int64_t Stmt::i64(int col) { return sqlite3_column_int64(m_stmt.get(), col); }
std::string Stmt::text(int col) {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt.get(), col));
  if (!p) return "";
  return std::string(p, size_t(sqlite3_column_bytes(m_stmt.get(), col)));
}
std::optional<std::string> Stmt::opt_text(int col) {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

Db::Db(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  m_db.reset(db);
  if (rc != SQLITE_OK)
    throw DbError(rc, "Cannot open the database " + path + ": " +
                          (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db, 5000);
  exec("PRAGMA journal_mode=WAL");
  // Every answer the server gives after a write must survive a crash or power loss.
  exec("PRAGMA synchronous=FULL");
  exec("PRAGMA foreign_keys=ON");
}

Db::~Db() {
  for (auto& [sql, c] : m_cache) sqlite3_finalize(c.stmt);
}

// Enough for every statement the server writes; texts beyond it are prepared each time.
static constexpr size_t k_max_cached = 256;

Stmt Db::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = m_cache.find(key);
  if (it != m_cache.end() && !it->second.busy) {
    it->second.busy = true;
    return Stmt(m_db.get(), it->second.stmt, &it->second.busy);
  }
  if (it == m_cache.end() && m_cache.size() < k_max_cached) {
    sqlite3_stmt* s = nullptr;
    check(m_db.get(), sqlite3_prepare_v3(m_db.get(), sql.data(), int(sql.size()),
                                         SQLITE_PREPARE_PERSISTENT, &s, nullptr));
    if (!s) return Stmt(m_db.get(), sql);  // only a comment or white space
    auto& c = m_cache.emplace(key, Cached{s, true}).first->second;
    return Stmt(m_db.get(), s, &c.busy);
  }
  return Stmt(m_db.get(), sql);
}

void Db::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(m_db.get(), s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(rc, "database: " + msg);
  }
}

Transaction::Transaction(Db& db) : m_db(db) { m_db.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!m_done) {
    try {
      m_db.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  m_db.exec("COMMIT");
  m_done = true;
}

}  // namespace zps
