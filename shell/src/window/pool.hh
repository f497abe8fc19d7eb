#pragma once
// A fixed-size pool of worker threads running queued closures. Tasks must
// not touch GTK or WebKit; they post window work with glib::invoke_on_main.

#include <glib.h>

#include <functional>

namespace zentra::window {

class WorkerPool {
 public:
  explicit WorkerPool(int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(std::function<void()> task);

 private:
  static void run_task_cb(gpointer task, gpointer) noexcept;
  GThreadPool* m_pool = nullptr;
};

}  // namespace zentra::window
