#include "window/single_instance.hh"

#include <algorithm>

namespace zentra::window {
namespace {

constexpr const char* interface_name = "org.SingleInstance.DBus";
constexpr const char* introspection_xml =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg type='as' name='arguments' direction='in'/>"
    "      <arg type='s' name='cwd' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

constexpr guint32 request_name_do_not_queue = 4;
constexpr guint32 primary_owner = 1;
constexpr guint32 already_owner = 4;

std::string current_directory() {
  // Empty when the directory cannot be read (for example it was removed).
  glib::CharPtr dir(g_get_current_dir());
  if (!dir || !g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) return {};
  return dir.get();
}

}  // namespace

SingleInstance::SingleInstance(std::string identifier, Callback on_second_launch)
    : m_bus_name(identifier + ".SingleInstance"), m_on_second_launch(std::move(on_second_launch)) {
  std::string path = "/" + m_bus_name;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  m_object_path = path;
}

SingleInstance::~SingleInstance() {
  if (m_connection && m_registration) g_dbus_connection_unregister_object(m_connection.get(), m_registration);
}

void SingleInstance::release() {
  if (!m_connection) return;
  if (m_registration) g_dbus_connection_unregister_object(m_connection.get(), m_registration);
  m_registration = 0;
  g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
  m_connection.reset();
}

SingleInstance::Outcome SingleInstance::acquire(const std::vector<std::string>& arguments, bool may_hand_over) {
  // A connection of our own, so the name lives exactly as long as we serve it.
  glib::CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!address) return Outcome::no_bus;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  m_connection = glib::take_ref(
      g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, nullptr));
  if (!m_connection) return Outcome::no_bus;
  g_dbus_connection_set_exit_on_close(m_connection.get(), FALSE);

  // Export first, so a second launch that races our name request finds the
  // method the moment the name is ours.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
  static const GDBusInterfaceVTable vtable{method_call_cb, nullptr, nullptr, {}};
  m_registration = g_dbus_connection_register_object(m_connection.get(), m_object_path.c_str(),
                                                     g_dbus_node_info_lookup_interface(node, interface_name), &vtable,
                                                     this, nullptr, nullptr);
  g_dbus_node_info_unref(node);

  GVariant* reply = g_dbus_connection_call_sync(
      m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", m_bus_name.c_str(), request_name_do_not_queue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return Outcome::no_bus;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == primary_owner || result == already_owner) return Outcome::owner;

  g_dbus_connection_unregister_object(m_connection.get(), m_registration);
  m_registration = 0;
  if (!may_hand_over) return Outcome::no_bus;

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (auto& argument : arguments) g_variant_builder_add(&args, "s", argument.c_str());
  // The outcome does not matter: this process ends either way.
  GVariant* ignored = g_dbus_connection_call_sync(
      m_connection.get(), m_bus_name.c_str(), m_object_path.c_str(), interface_name, "ExecuteCallback",
      g_variant_new("(ass)", &args, current_directory().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (ignored) g_variant_unref(ignored);
  return Outcome::handed_over;
}

void SingleInstance::method_call_cb(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) noexcept {
  auto* self = static_cast<SingleInstance*>(data);
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    return;
  }
  std::vector<std::string> arguments;
  GVariantIter* iter = nullptr;
  const char* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  const char* argument = nullptr;
  while (g_variant_iter_next(iter, "&s", &argument)) arguments.emplace_back(argument);
  g_variant_iter_free(iter);
  std::string working_directory = cwd ? cwd : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self->m_on_second_launch) {
    try {
      self->m_on_second_launch(std::move(arguments), std::move(working_directory));
    } catch (...) {
    }
  }
}

}  // namespace zentra::window
