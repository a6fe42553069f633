/*
 * Starts a private dbus-daemon and serves a scripted fingerprint service on it from a thread of
 * its own. The service has a manager object that hands out one device path, and a device object
 * that lists enrolled fingers, allows one claim at a time and runs verifications. D-Bus calls and
 * the test's setters meet in State, guarded by its mutex, so a test thread can script answers
 * while the service thread replies. The constructor returns only once the service has come up or
 * failed. The destructor then stops the loop, joins the thread and ends the daemon, in that order.
 */
#include "fprintd_double.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace testing_doubles {

namespace {

// One vtable serves both interfaces; the constructor registers interfaces[0] at the manager path
// and interfaces[1] at the device path, so the order of the two interfaces here matters.
constexpr const char* kIntrospection = R"(<node>
  <interface name="net.reactivated.Fprint.Manager">
    <method name="GetDefaultDevice"><arg type="o" direction="out"/></method>
  </interface>
  <interface name="net.reactivated.Fprint.Device">
    <method name="ListEnrolledFingers"><arg type="s" direction="in"/><arg type="as" direction="out"/></method>
    <method name="Claim"><arg type="s" direction="in"/></method>
    <method name="Release"/>
    <method name="VerifyStart"><arg type="s" direction="in"/></method>
    <method name="VerifyStop"/>
    <signal name="VerifyStatus"><arg type="s"/><arg type="b"/></signal>
    <property name="name" type="s" access="read"/>
  </interface>
</node>)";
constexpr const char* kDevicePath = "/net/reactivated/Fprint/Device/0";
constexpr const char* kError = "net.reactivated.Fprint.Error.";

}  // namespace

// The test's settings (reader, fingers, failures, scans) and what the service records (calls,
// claimer, verifying) share one mutex; the fields below them are set up by the constructor and
// torn down by the destructor.
struct FprintdDouble::State {
  mutable std::mutex mutex;
  // An empty optional means no reader: GetDefaultDevice then fails with NoSuchDevice, and reading
  // the name property fails.
  std::optional<std::string> reader = std::string("Double Reader");
  std::map<std::string, std::vector<std::string>> fingers;
  std::map<std::string, std::string> failures;
  std::deque<Scan> scans;
  std::vector<std::string> calls;
  // The unique bus name of the connection that holds the claim; empty while the device is
  // unclaimed.
  std::optional<std::string> claimer;
  bool verifying = false;

  std::string address;
  GPid daemon = 0;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;
  // Written once by the service thread before the constructor's wait ends, and read afterwards
  // without the mutex.
  bool up = false;
};

namespace {

using State = FprintdDouble::State;

// Emits one VerifyStatus signal per pair, in order, from the device path with no destination; an
// empty scan emits nothing.
void emit_scan(State* state, FprintdDouble::Scan scan) {
  for (const auto& [result, done] : scan) {
    g_dbus_connection_emit_signal(state->connection, nullptr, kDevicePath,
                                  "net.reactivated.Fprint.Device", "VerifyStatus",
                                  g_variant_new("(sb)", result.c_str(), done), nullptr);
  }
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::unique_lock lock(state->mutex);
  const std::string name(method);
  // The call is logged before any check, so failed and rejected calls appear in calls() too.
  state->calls.push_back(name);
  auto error = [&](const std::string& kind) {
    g_dbus_method_invocation_return_dbus_error(invocation, (kError + kind).c_str(), kind.c_str());
  };
  // A scripted failure wins over every other rule and stays in force for each later call of that
  // method; fail() can only replace it with another error name.
  if (auto it = state->failures.find(name); it != state->failures.end()) {
    g_dbus_method_invocation_return_dbus_error(invocation, it->second.c_str(), "scripted");
    return;
  }
  if (name == "GetDefaultDevice") {
    if (!state->reader) return error("NoSuchDevice");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kDevicePath));
  } else if (name == "ListEnrolledFingers") {
    const gchar* user = nullptr;
    g_variant_get(parameters, "(&s)", &user);
    auto it = state->fingers.find(user);
    // A user missing from the map and a user with an empty list both get NoEnrolledPrints.
    if (it == state->fingers.end() || it->second.empty()) return error("NoEnrolledPrints");
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& f : it->second) g_variant_builder_add(&builder, "s", f.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
  } else if (name == "Claim") {
    if (state->claimer) return error("AlreadyInUse");
    state->claimer = sender;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (state->claimer != std::string(sender)) {
    error("ClaimDevice");
  } else if (name == "Release") {
    state->claimer.reset();
    // Releasing also ends a running verification, so the next claimer can start one at once.
    state->verifying = false;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "VerifyStart") {
    if (state->verifying) return error("AlreadyInUse");
    state->verifying = true;
    // With the queue scripted as {A, B}, the first VerifyStart emits A, the second emits B, and
    // any later one gets an empty scan, which leaves the verification open until VerifyStop.
    FprintdDouble::Scan scan;
    if (!state->scans.empty()) {
      scan = std::move(state->scans.front());
      state->scans.pop_front();
    }
    // The reply is sent and the lock dropped before emitting, so the client sees the call succeed
    // before any VerifyStatus signal arrives.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    lock.unlock();
    emit_scan(state, std::move(scan));
  } else if (name == "VerifyStop") {
    if (!state->verifying) return error("NoActionInProgress");
    state->verifying = false;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Getter for the device's one property, the reader name.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GError** error, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::lock_guard lock(state->mutex);
  if (!state->reader) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no reader");
    return nullptr;
  }
  return g_variant_new_string(state->reader->c_str());
}

// A vanished claimer's claim ends, as fprintd does.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  auto* state = static_cast<State*>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  std::lock_guard lock(state->mutex);
  // A claim ends only when a name loses its owner (empty new owner) and that name equals the
  // claimer's unique name; any running verification ends with it.
  if (*new_owner == '\0' && state->claimer == std::string(name)) {
    state->claimer.reset();
    state->verifying = false;
  }
}

// Launches dbus-daemon with --print-address=1, so the bus address appears on its standard output,
// which is piped back here.
bool start_daemon(State& state) {
  const gchar* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
  gint out = -1;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                nullptr, nullptr, &state.daemon, nullptr, &out, nullptr, nullptr)) {
    return false;
  }
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') state.address.push_back(c);
  ::close(out);
  // The address is the first output line; if the pipe closes before any byte arrives, startup
  // counts as failed, but the daemon PID stays set for the destructor.
  return !state.address.empty();
}

}  // namespace

// If the daemon does not start, the constructor returns with no context, loop or thread, and
// running() stays false.
FprintdDouble::FprintdDouble() : state_(std::make_shared<State>()) {
  State& s = *state_;
  if (!start_daemon(s)) return;
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  std::mutex ready_mutex;
  std::condition_variable ready;
  bool done = false;
  // The thread captures the constructor's locals by reference; the wait at the end keeps the
  // constructor from returning until done is set.
  s.thread = std::thread([&s, &ready_mutex, &ready, &done] {
    // Made the thread's default context so the connection's method calls and signals are
    // dispatched by this thread's loop.
    g_main_context_push_thread_default(s.context);
    s.connection = g_dbus_connection_new_for_address_sync(
        s.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = s.connection != nullptr;
    if (ok) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      // Static because the registrations keep pointing at the vtable after this lambda returns.
      static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
      g_dbus_connection_register_object(s.connection, "/net/reactivated/Fprint/Manager",
                                        node->interfaces[0], &vtable, &s, nullptr, nullptr);
      g_dbus_connection_register_object(s.connection, kDevicePath, node->interfaces[1], &vtable, &s,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      g_dbus_connection_signal_subscribe(
          s.connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", nullptr,
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &s, nullptr);
      // The well-known name is requested last, after both objects and the owner watch are in
      // place; any reply counts as success, since the RequestName result code is not inspected.
      GVariant* reply = g_dbus_connection_call_sync(
          s.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "net.reactivated.Fprint", 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    {
      std::lock_guard lock(ready_mutex);
      s.up = ok;
      done = true;
    }
    ready.notify_one();
    // Runs until the destructor's quit; if setup failed, the thread goes straight to cleanup.
    if (ok) g_main_loop_run(s.loop);
    if (s.connection != nullptr) {
      g_dbus_connection_close_sync(s.connection, nullptr, nullptr);
      g_object_unref(s.connection);
    }
    g_main_context_pop_thread_default(s.context);
  });
  std::unique_lock lock(ready_mutex);
  ready.wait(lock, [&] { return done; });
}

FprintdDouble::~FprintdDouble() {
  State& s = *state_;
  if (s.thread.joinable()) {
    // The quit is queued on the service's own context so that it runs on the loop's thread.
    g_main_context_invoke(
        s.context,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        s.loop);
    s.thread.join();
  }
  // After the join no thread uses the loop or the context, so they can be released.
  if (s.loop != nullptr) g_main_loop_unref(s.loop);
  if (s.context != nullptr) g_main_context_unref(s.context);
  // SIGTERM, then waitpid reaps the daemon so no zombie process remains.
  if (s.daemon > 0) {
    ::kill(s.daemon, SIGTERM);
    ::waitpid(s.daemon, nullptr, 0);
    g_spawn_close_pid(s.daemon);
  }
}

bool FprintdDouble::running() const {
  return state_->up;
}
const std::string& FprintdDouble::address() const {
  return state_->address;
}

void FprintdDouble::set_reader(std::optional<std::string> name) {
  std::lock_guard lock(state_->mutex);
  state_->reader = std::move(name);
}
void FprintdDouble::set_fingers(const std::string& user, std::vector<std::string> fingers) {
  std::lock_guard lock(state_->mutex);
  state_->fingers[user] = std::move(fingers);
}
void FprintdDouble::fail(const std::string& method, const std::string& error_name) {
  std::lock_guard lock(state_->mutex);
  state_->failures[method] = error_name;
}
// Replaces the queue of scans rather than appending to it.
void FprintdDouble::script(std::vector<Scan> scans) {
  std::lock_guard lock(state_->mutex);
  state_->scans.assign(scans.begin(), scans.end());
}
// Emits from the caller's thread without touching verifying, so a verification held open stays
// marked as running afterwards.
void FprintdDouble::finish(const Scan& scan) {
  emit_scan(state_.get(), scan);
}
std::vector<std::string> FprintdDouble::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}
bool FprintdDouble::claimed() const {
  std::lock_guard lock(state_->mutex);
  return state_->claimer.has_value();
}

}  // namespace testing_doubles
