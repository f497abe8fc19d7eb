// SQLite access: one connection, prepared statements with bound parameters, RAII transactions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zps {

struct DbError : std::runtime_error {
  int code;
  DbError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
};

using Value = std::variant<std::nullptr_t, int64_t, std::string>;

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  // A statement lent from the connection's cache: reset and given back when this ends.
  Stmt(sqlite3* db, sqlite3_stmt* cached, bool* busy);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, int64_t(v)); }
  Stmt& bind(int i, bool v) { return bind(i, int64_t(v ? 1 : 0)); }
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::optional<std::string>& v);

  // Steps once: true while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  bool is_null(int col);
  int64_t i64(int col);
  std::string text(int col);
  std::optional<std::string> opt_text(int col);

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  sqlite3* m_db;
  std::unique_ptr<sqlite3_stmt, Finalize> m_stmt;
  bool* m_busy = nullptr;  // the cache's mark for a lent statement
};

class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* handle() { return m_db.get(); }
  void exec(std::string_view sql);
  // Statements are kept prepared by their text: parsing and planning the same SQL on every request
  // cost more than running it. A text in use already (a nested use) gets a statement of its own.
  Stmt prepare(std::string_view sql);
  int64_t changes() { return sqlite3_changes64(m_db.get()); }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;  // lent out; the map's elements keep their addresses, so a Stmt can clear it
  };

  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> m_db;
  std::unordered_map<std::string, Cached> m_cache;
};

// Rolls back unless commit() was called, so an exception anywhere in a request leaves nothing half done.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Db& m_db;
  bool m_done = false;
};

}  // namespace zps
