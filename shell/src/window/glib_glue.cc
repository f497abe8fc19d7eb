#include "window/glib_glue.hh"

namespace zentra::glib {
namespace {

gboolean run_once_cb(gpointer data) noexcept {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (...) {
    // Nothing may unwind into the main loop; the work reports its own errors.
  }
  return G_SOURCE_REMOVE;
}

void delete_work_cb(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void invoke_on_main(std::function<void()> work) {
  auto* owned = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once_cb, owned, delete_work_cb);
}

void post_to_main(std::function<void()> work) {
  auto* owned = new std::function<void()>(std::move(work));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once_cb, owned, delete_work_cb);
}

}  // namespace zentra::glib
