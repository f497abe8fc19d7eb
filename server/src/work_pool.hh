// A few threads of their own for work that would block the main loop (hashing account keys, large
// reads), and
// the way back to the main loop with the result.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <unordered_set>

namespace zps {

class WorkPool {
 public:
  // `threads` jobs run at once; `max_waiting` more may wait for a thread.
  WorkPool(int threads, int max_waiting);
  // Waits for the work running now. Work still waiting is skipped, and no `done` runs after this:
  // each is dropped unrun, with whatever it holds.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // On the main loop. Runs `work` on a pool thread, then `done` on the main loop. `work` must not
  // touch the main loop or its database connection (a read uses one of its own, see
  // ReadConnections). False, and neither runs, when the pool is full.
  bool submit(std::function<void()> work, std::function<void()> done);

 private:
  struct Job;
  static void run_cb(gpointer job, gpointer pool) noexcept;
  static gboolean back_cb(gpointer job) noexcept;

  GThreadPool* m_pool = nullptr;
  GMainContext* m_context = nullptr;
  size_t m_limit;
  std::atomic<bool> m_stopping{false};
  std::unordered_set<Job*> m_jobs;  // submitted and not back yet; touched on the main loop only
};

}  // namespace zps
