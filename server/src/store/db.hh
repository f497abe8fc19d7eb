// The server's storage: one connection to SQLite (one file, the default) or to PostgreSQL (for
// several server processes on one database). Both take the same SQL text with `?` or `?N`
// parameters, bound values only, and RAII transactions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zps {

struct DbError : std::runtime_error {
  int code;
  DbError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
};

// The database cannot be reached: the connection was lost (the database restarted, a failover)
// and cannot be opened again yet. Whatever the failed transaction had written was rolled back by
// the database, unless `ambiguous`: the connection went while a COMMIT (or a write outside a
// transaction) was on its way, so whether it took effect is unknown.
struct DbUnavailable : DbError {
  bool ambiguous;
  explicit DbUnavailable(const std::string& what, bool ambiguous = false)
      : DbError(1, what), ambiguous(ambiguous) {}
};

enum class Dialect { sqlite, postgres };

// One statement's run; what Stmt forwards to.
class StmtImpl {
 public:
  virtual ~StmtImpl() = default;
  virtual void bind_null(int i) = 0;
  virtual void bind_int(int i, int64_t v) = 0;
  virtual void bind_text(int i, std::string_view v) = 0;
  virtual bool step() = 0;
  virtual int columns() = 0;
  virtual bool is_null(int col) = 0;
  virtual int64_t i64(int col) = 0;
  virtual std::string text(int col) = 0;
};

class Stmt {
 public:
  explicit Stmt(std::unique_ptr<StmtImpl> impl) : m_impl(std::move(impl)) {}
  Stmt(Stmt&&) = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::nullptr_t) { return m_impl->bind_null(i), *this; }
  Stmt& bind(int i, int64_t v) { return m_impl->bind_int(i, v), *this; }
  Stmt& bind(int i, int v) { return bind(i, int64_t(v)); }
  Stmt& bind(int i, bool v) { return bind(i, int64_t(v ? 1 : 0)); }
  Stmt& bind(int i, std::string_view v) { return m_impl->bind_text(i, v), *this; }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::optional<std::string>& v) {
    return v ? bind(i, std::string_view(*v)) : bind(i, nullptr);
  }

  // Steps once: true while a row is available.
  bool step() { return m_impl->step(); }
  // Runs a statement that returns no rows.
  void run() {
    while (step()) {
    }
  }

  int columns() { return m_impl->columns(); }
  bool is_null(int col) { return m_impl->is_null(col); }
  // A NULL reads as 0, a PostgreSQL boolean as 0 or 1.
  int64_t i64(int col) { return m_impl->i64(col); }
  std::string text(int col) { return m_impl->text(col); }
  std::optional<std::string> opt_text(int col) {
    if (is_null(col)) return std::nullopt;
    return text(col);
  }

 private:
  std::unique_ptr<StmtImpl> m_impl;
};

class Db {
 public:
  virtual ~Db() = default;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  virtual Dialect dialect() const = 0;
  // Runs statements that return no rows (several, separated by semicolons, without parameters).
  virtual void exec(std::string_view sql) = 0;
  // Statements are kept prepared by their text: parsing and planning the same SQL on every request
  // cost more than running it.
  virtual Stmt prepare(std::string_view sql) = 0;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  virtual int64_t changes() = 0;

  // A transaction that writes. Writers take turns, across every process on the database: whatever
  // a writer reads stays true until it commits, and sync cursors are handed out in commit order.
  virtual void begin_write() = 0;
  // A read-only transaction that sees one snapshot: a cursor and what it covers agree.
  virtual void begin_read() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;

  // The schema version the migrations reached (0: an empty database).
  virtual int schema_version() = 0;
  virtual void set_schema_version(int v) = 0;

  // Transactions (and writes outside one) this connection has committed; see retry_on_reconnect().
  virtual uint64_t commits() const { return 0; }

  // Answers a trivial query: the database is there and answering.
  virtual bool healthy() = 0;
  // How the database is named on the command line, without a password.
  virtual std::string describe() const = 0;
};

// Opens `sqlite:PATH`, `postgresql://…` / `postgres://…`, or a plain file path (SQLite).
std::unique_ptr<Db> open_database(const std::string& spec);
std::unique_ptr<Db> open_sqlite(const std::string& path);
std::unique_ptr<Db> open_postgres(const std::string& conninfo);

// Rolls back unless commit() was called, so an exception anywhere in a request leaves nothing half done.
class Transaction {
 public:
  explicit Transaction(Db& db) : m_db(db) { m_db.begin_write(); }
  ~Transaction() {
    if (!m_done) {
      try {
        m_db.rollback();
      } catch (...) {
      }
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    m_db.commit();
    m_done = true;
  }

 private:
  Db& m_db;
  bool m_done = false;
};

// Runs `work` (which opens its own transactions on `db`), and runs it once more from the start when
// the connection was lost before anything of it was committed: the database rolled back what the
// lost transaction had done, and the next statement opens a new connection. A connection lost
// while a COMMIT was on its way is not retried, nor is one lost after `work` committed something:
// running it again could do twice what was done once.
template <typename Work>
auto retry_on_reconnect(Db& db, Work&& work) -> decltype(work()) {
  uint64_t mark = db.commits();
  try {
    return work();
  } catch (const DbUnavailable& e) {
    if (e.ambiguous || db.commits() != mark) throw;
  }
  return work();
}

// A read of one snapshot; ends when it goes out of scope.
class ReadTransaction {
 public:
  explicit ReadTransaction(Db& db) : m_db(db) { m_db.begin_read(); }
  ~ReadTransaction() {
    try {
      m_db.commit();
    } catch (...) {
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Db& m_db;
};

}  // namespace zps
