#pragma once
// Small owners for GLib and GObject handles, so every release happens in a
// destructor and ownership shows in the type.

#include <glib-object.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zentra::glib {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

// A strong reference to a GObject.
template <typename T>
using RefPtr = std::unique_ptr<T, ObjectUnref>;

// Adopts a reference the caller already owns (a "new" or "transfer full" result).
template <typename T>
RefPtr<T> take_ref(T* object) noexcept {
  return RefPtr<T>(object);
}

// Adds a reference of our own to an object someone else owns.
template <typename T>
RefPtr<T> make_ref(T* object) noexcept {
  return RefPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct Free {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using CharPtr = std::unique_ptr<char, Free>;

inline std::string take_string(char* text) {
  CharPtr owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Runs `work` on the default main context (the GTK thread). From the main
// thread itself it runs at once; from any other thread it is queued.
void invoke_on_main(std::function<void()> work);

// Like invoke_on_main, but always queued, even from the main thread: for work
// that must not run inside the caller (closing a window from its own signal).
void post_to_main(std::function<void()> work);

// A GSource id that is removed when the owner goes away.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : m_id(id) {}
  SourceId(SourceId&& other) noexcept : m_id(std::exchange(other.m_id, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    reset();
    m_id = std::exchange(other.m_id, 0);
    return *this;
  }
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() { reset(); }
  void reset() noexcept {
    if (m_id) g_source_remove(m_id);
    m_id = 0;
  }
  // Forget the id without removing it (the source removed itself).
  void release() noexcept { m_id = 0; }

 private:
  guint m_id = 0;
};

}  // namespace zentra::glib
