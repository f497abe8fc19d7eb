// A job goes to a GThreadPool thread, and comes back through an idle source the worker attaches to
// the main context once the work is done. The pool knows every job not back yet, so stopping can
// take back the sources that will never run and drop their jobs.
#include "work_pool.hh"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace zps {

struct WorkPool::Job {
  WorkPool* pool;
  std::function<void()> work;
  std::function<void()> done;
  GSource* back = nullptr;  // set by the worker before it attaches it

  ~Job() {
    if (back) g_source_unref(back);
  }
};

WorkPool::WorkPool(int threads, int max_waiting)
    : m_context(g_main_context_ref_thread_default()), m_limit(size_t(threads + max_waiting)) {
  g_autoptr(GError) error = nullptr;
  m_pool = g_thread_pool_new(run_cb, this, threads, TRUE, &error);
  if (!m_pool) {
    g_main_context_unref(m_context);
    throw std::runtime_error(std::string("cannot start worker threads: ") + error->message);
  }
}

WorkPool::~WorkPool() {
  m_stopping = true;
  // Every queued job still passes through run_cb, which skips its work now; this returns once the
  // threads are idle, so nothing below races a worker.
  g_thread_pool_free(m_pool, FALSE, TRUE);
  for (Job* job : m_jobs) {
    if (job->back) g_source_destroy(job->back);
    delete job;
  }
  g_main_context_unref(m_context);
}

bool WorkPool::submit(std::function<void()> work, std::function<void()> done) {
  if (m_stopping || m_jobs.size() >= m_limit) return false;
  std::unique_ptr<Job> job(new Job{this, std::move(work), std::move(done)});
  m_jobs.insert(job.get());
  g_thread_pool_push(m_pool, job.release(), nullptr);
  return true;
}

void WorkPool::run_cb(gpointer data, gpointer user) noexcept {
  auto job = static_cast<Job*>(data);
  auto pool = static_cast<WorkPool*>(user);
  if (pool->m_stopping) return;
  try {
    job->work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: background work failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "zentra-pass-server: background work failed\n");
  }
  // The job belongs to the main loop again from the moment the source is attached.
  job->back = g_idle_source_new();
  g_source_set_priority(job->back, G_PRIORITY_DEFAULT);
  g_source_set_callback(job->back, back_cb, job, nullptr);
  g_source_attach(job->back, pool->m_context);
}

gboolean WorkPool::back_cb(gpointer data) noexcept {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  job->pool->m_jobs.erase(job.get());
  try {
    job->done();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentra-pass-server: finishing background work failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "zentra-pass-server: finishing background work failed\n");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace zps
