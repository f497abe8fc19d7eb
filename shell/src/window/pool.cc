#include "window/pool.hh"

#include <memory>

namespace zentra::window {

WorkerPool::WorkerPool(int max_threads) {
  m_pool = g_thread_pool_new(run_task_cb, nullptr, max_threads, FALSE, nullptr);
}

WorkerPool::~WorkerPool() {
  // At exit nobody waits for answers: drop queued tasks and let running ones
  // finish on their own threads.
  if (m_pool) g_thread_pool_free(m_pool, TRUE, FALSE);
}

void WorkerPool::run(std::function<void()> task) {
  g_thread_pool_push(m_pool, new std::function<void()>(std::move(task)), nullptr);
}

void WorkerPool::run_task_cb(gpointer data, gpointer) noexcept {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  try {
    (*task)();
  } catch (...) {
    // A task reports its own failures through its reply; nothing unwinds into GLib.
  }
}

}  // namespace zentra::window
