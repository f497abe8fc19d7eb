// SQLite: one file, one connection per process, WAL, statements cached by their text.
#include <sqlite3.h>

#include <unordered_map>

#include "db.hh"

namespace zps {
namespace {

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw DbError(rc, std::string("database: ") + sqlite3_errmsg(db));
}

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class SqliteStmt final : public StmtImpl {
 public:
  SqliteStmt(sqlite3* db, std::string_view sql) : m_db(db) {
    sqlite3_stmt* s = nullptr;
    check(db, sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &s, nullptr));
    m_stmt.reset(s);
  }
  // A statement lent from the connection's cache: reset and given back when this ends.
  SqliteStmt(sqlite3* db, sqlite3_stmt* cached, bool* busy) : m_db(db), m_stmt(cached), m_busy(busy) {}
  ~SqliteStmt() override {
    if (m_busy) {
      // Reset ends the statement's read of the database, as finalizing would.
      sqlite3_stmt* s = m_stmt.release();
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      *m_busy = false;
    }
  }

  void bind_null(int i) override { check(m_db, sqlite3_bind_null(m_stmt.get(), i)); }
  void bind_int(int i, int64_t v) override { check(m_db, sqlite3_bind_int64(m_stmt.get(), i, v)); }
  void bind_text(int i, std::string_view v) override {
    check(m_db, sqlite3_bind_text64(m_stmt.get(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  bool step() override {
    if (!m_stmt) return false;
    int rc = sqlite3_step(m_stmt.get());
    if (rc == SQLITE_ROW) return true;
    check(m_db, rc);
    return false;
  }
  int columns() override { return sqlite3_column_count(m_stmt.get()); }
  bool is_null(int col) override { return sqlite3_column_type(m_stmt.get(), col) == SQLITE_NULL; }
  int64_t i64(int col) override { return sqlite3_column_int64(m_stmt.get(), col); }
  std::string text(int col) override {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt.get(), col));
    if (!p) return "";
    return std::string(p, size_t(sqlite3_column_bytes(m_stmt.get(), col)));
  }

 private:
  sqlite3* m_db;
  std::unique_ptr<sqlite3_stmt, Finalize> m_stmt;
  bool* m_busy = nullptr;  // the cache's mark for a lent statement
};

// Enough for every statement the server writes; texts beyond it are prepared each time.
constexpr size_t k_max_cached = 256;

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(const std::string& path) : m_path(path) {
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
  ~SqliteDb() override {
    for (auto& [sql, c] : m_cache) sqlite3_finalize(c.stmt);
  }

  Dialect dialect() const override { return Dialect::sqlite; }

  void exec(std::string_view sql) override {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(m_db.get(), s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw DbError(rc, "database: " + msg);
    }
  }

  Stmt prepare(std::string_view sql) override {
    sqlite3* db = m_db.get();
    std::string key(sql);
    auto it = m_cache.find(key);
    if (it != m_cache.end() && !it->second.busy) {
      it->second.busy = true;
      return Stmt(std::make_unique<SqliteStmt>(db, it->second.stmt, &it->second.busy));
    }
    if (it == m_cache.end() && m_cache.size() < k_max_cached) {
      sqlite3_stmt* s = nullptr;
      check(db, sqlite3_prepare_v3(db, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr));
      if (!s) return Stmt(std::make_unique<SqliteStmt>(db, sql));  // only a comment or white space
      auto& c = m_cache.emplace(key, Cached{s, true}).first->second;
      return Stmt(std::make_unique<SqliteStmt>(db, s, &c.busy));
    }
    return Stmt(std::make_unique<SqliteStmt>(db, sql));
  }

  int64_t changes() override { return sqlite3_changes64(m_db.get()); }

  // One connection per file and process: an immediate transaction takes the file's write lock at
  // once, so nothing it read can change under it.
  void begin_write(bool) override { exec("BEGIN IMMEDIATE"); }
  void begin_read() override { exec("BEGIN"); }
  void commit() override { exec("COMMIT"); }
  void rollback() override { exec("ROLLBACK"); }

  std::string change_stamp() override {
    prepare("UPDATE counters SET value = value + 1 WHERE name = 'seq'").run();
    return "(SELECT value FROM counters WHERE name = 'seq')";
  }
  int64_t sync_cursor() override {
    auto st = prepare("SELECT value FROM counters WHERE name = 'seq'");
    st.step();
    return st.i64(0);
  }
  void raise_stamps_above(int64_t floor) override {
    prepare("UPDATE counters SET value = MAX(value, ?) WHERE name = 'seq'").bind(1, floor).run();
  }

  int schema_version() override {
    auto st = prepare("PRAGMA user_version");
    st.step();
    return int(st.i64(0));
  }
  void set_schema_version(int v) override { exec("PRAGMA user_version=" + std::to_string(v)); }

  bool healthy() override {
    try {
      auto st = prepare("SELECT 1");
      return st.step();
    } catch (const DbError&) {
      return false;
    }
  }
  std::string describe() const override { return "sqlite:" + m_path; }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;  // lent out; the map's elements keep their addresses, so a statement can clear it
  };
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::string m_path;
  std::unique_ptr<sqlite3, Close> m_db;
  std::unordered_map<std::string, Cached> m_cache;
};

}  // namespace

std::unique_ptr<Db> open_sqlite(const std::string& path) { return std::make_unique<SqliteDb>(path); }

std::unique_ptr<Db> open_database(const std::string& spec) {
  if (spec.rfind("postgresql://", 0) == 0 || spec.rfind("postgres://", 0) == 0) return open_postgres(spec);
  if (spec.rfind("sqlite:", 0) == 0) return open_sqlite(spec.substr(7));
  return open_sqlite(spec);
}

}  // namespace zps
