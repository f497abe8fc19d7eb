// Connections of their own for reads that run off the main loop. Each is used by one thread at a
// time: a reader takes one (opened on first need) and gives it back when done, so there are never
// more connections than reads running at once. A SQLite file in WAL mode lets them read while the
// main loop's connection writes; on PostgreSQL each is one more session.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db.hh"

namespace zps {

class ReadConnections {
 public:
  explicit ReadConnections(std::string spec) : m_spec(std::move(spec)) {}
  ReadConnections(const ReadConnections&) = delete;
  ReadConnections& operator=(const ReadConnections&) = delete;

  // One connection, lent. It goes back to the pool only when keep() was called: a read that
  // failed in an unknown way may have left its connection inside a transaction, so that one is
  // closed rather than handed to the next reader.
  class Lease {
   public:
    Lease(ReadConnections& pool, std::unique_ptr<Db> db) : m_pool(pool), m_db(std::move(db)) {}
    ~Lease() {
      if (m_keep) m_pool.give_back(std::move(m_db));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Db& operator*() const { return *m_db; }
    void keep() { m_keep = true; }

   private:
    ReadConnections& m_pool;
    std::unique_ptr<Db> m_db;
    bool m_keep = false;
  };

  // On a reading thread. Throws DbError when no connection can be opened.
  Lease take() {
    {
      std::lock_guard lock(m_mutex);
      if (!m_free.empty()) {
        auto db = std::move(m_free.back());
        m_free.pop_back();
        return Lease(*this, std::move(db));
      }
    }
    return Lease(*this, open_database(m_spec));
  }

 private:
  void give_back(std::unique_ptr<Db> db) {
    std::lock_guard lock(m_mutex);
    m_free.push_back(std::move(db));
  }

  std::string m_spec;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Db>> m_free;
};

}  // namespace zps
