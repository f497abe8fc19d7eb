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
  // See Stmt::queue(). Runs the statement at once unless the database can do better.
  virtual void queue() {
    while (step()) {
    }
  }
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
  // Runs a statement whose rows, count of changes and failure the caller does not need before the
  // transaction commits: PostgreSQL sends it together with the next statement or the COMMIT, in
  // one round trip. If it fails, the transaction is rolled back and that statement (or commit())
  // throws the error it would have thrown. SQLite, or outside a transaction: runs it at once.
  // Statements run after it see what it did.
  void queue() { m_impl->queue(); }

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

  // A transaction that writes. `shared`: it only creates, changes or deletes items, and may run
  // beside other such writers (on PostgreSQL; SQLite has one writer at a time); each of them locks
  // the rows it decides on (the item's, its vault's totals). Any other writer runs alone,
  // across every process on the database: whatever it reads stays true until it commits.
  virtual void begin_write(bool shared) = 0;
  // A read-only transaction that sees one snapshot: a cursor and what it covers agree.
  // On PostgreSQL both begins go out with the transaction's first statement, in one round trip: a
  // failed begin (a lock wait that timed out, a lost connection) is thrown by that statement.
  virtual void begin_read() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;

  // The change stamp (`seq`) of rows the open writing transaction writes, as SQL to put where the
  // value goes. A stamp is above every sync cursor handed out before the transaction began.
  // SQLite: one counter, raised here on each call (writers take turns, so cursors and commits
  // come in one order). PostgreSQL: the transaction's id plus a stored offset (see sync_cursor()),
  // the same for every row it writes, with no shared row for concurrent writers to queue on.
  virtual std::string change_stamp() = 0;
  // The cursor of the read transaction open: every change stamped at or below it is committed and
  // seen by it (or was rolled back), so a sync that sends the changes up to it, and asks next for
  // those after it, misses none and gets none twice. SQLite: the counter. PostgreSQL: just below
  // the oldest transaction still open (its stamps could still commit), which can be less than
  // the stamps of some committed rows the snapshot already sees; those come with the next sync.
  // Transaction ids are counted across the PostgreSQL cluster, so a long transaction in another
  // database of the same cluster delays changes (never loses them).
  virtual int64_t sync_cursor() = 0;
  // Makes every stamp written from now on higher than `floor` (after a copy, or when cursors were
  // counted before). SQLite: raises the counter to it.
  virtual void raise_stamps_above(int64_t floor) = 0;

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
  enum Kind { alone, items };
  explicit Transaction(Db& db, Kind kind = alone) : m_db(db) { m_db.begin_write(kind == items); }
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
