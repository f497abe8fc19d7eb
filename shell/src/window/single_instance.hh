#pragma once
// One running copy per session: the first process owns a well-known name on
// the session bus; a later one hands its arguments over and leaves.

#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "window/glib_glue.hh"

namespace zentra::window {

class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> arguments, std::string working_directory)>;

  enum class Outcome {
    owner,        // we own the name and serve the second-launch method
    handed_over,  // another process owns it and was told; this one should end
    no_bus,       // no session bus could be reached: running without the guard
  };

  // `identifier` is the application identifier ("zentra.pass.desktop").
  SingleInstance(std::string identifier, Callback on_second_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Tries to own the name; if it is taken and `may_hand_over`, calls the
  // owner with `arguments` and the working directory. With `may_hand_over`
  // false a taken name just leaves this process unguarded.
  Outcome acquire(const std::vector<std::string>& arguments, bool may_hand_over);

  // Gives the name up (closing our bus connection), e.g. before a restart.
  void release();

  const std::string& bus_name() const { return m_bus_name; }
  const std::string& object_path() const { return m_object_path; }

 private:
  static void method_call_cb(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) noexcept;

  std::string m_bus_name;
  std::string m_object_path;
  Callback m_on_second_launch;
  glib::RefPtr<GDBusConnection> m_connection;
  guint m_registration = 0;
};

}  // namespace zentra::window
