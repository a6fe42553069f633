/*
 * Asks the test's session bus about names and runs GApplication actions, each request going
 * through one helper that takes the session bus connection, makes a synchronous call with a 30 s
 * timeout and returns the reply or null. The name queries ask the bus daemon itself;
 * wait_for_bus_name_gone polls the ownership check every 50 ms until the bound.
 */
#include "session_bus.hpp"

#include <gio/gio.h>

#include <thread>

namespace e2e {

namespace {

// Returns a reply the caller must unref, or null when the bus is unreachable or the call fails; a
// null reply type accepts any reply.
GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* parameters, const GVariantType* reply) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    // The call would have consumed a floating parameter; sinking and releasing it here keeps it
    // from leaking when no call is made.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GVariant* result =
      g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, reply,
                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  g_object_unref(bus);
  return result;
}

}  // namespace

bool bus_name_owned(const std::string& name) {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

unsigned bus_name_owner_pid(const std::string& name) {
  GVariant* reply =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"));
  // A failed call, as for a name with no owner, also gives 0.
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

bool wait_for_bus_name_gone(const std::string& name, std::chrono::seconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  // With a zero bound the loop never runs, so the answer is false even when the name is already
  // gone.
  while (std::chrono::steady_clock::now() < end) {
    if (!bus_name_owned(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool activate_action(const std::string& name, const std::string& object_path,
                     const std::string& action) {
  // Activate takes the action name, an empty parameter array (no target) and empty platform data.
  GVariant* reply = call(name.c_str(), object_path.c_str(), "org.gtk.Actions", "Activate",
                         g_variant_new("(s@av@a{sv})", action.c_str(),
                                       g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                         nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace e2e
