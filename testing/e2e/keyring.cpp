/*
 * Runs a private dbus-daemon and a gnome-keyring-daemon on it, holding a login keyring kept inside
 * a given home. Starting the keyring daemon waits until org.freedesktop.secrets is owned on that
 * bus or the daemon exits, and running_ records which happened. A Keyring may instead join a bus
 * address it is given, starting no bus of its own. move_to restarts only the keyring daemon in
 * another home. environment() points a program at that bus and home, and the destructor stops the
 * keyring daemon before the bus.
 */
#include "keyring.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

namespace e2e {

namespace {

// A bus that starts nothing on demand: the service there is ours or none.
constexpr const char* kBusConfig = R"(<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

bool name_owned(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      nullptr);
  // A failed call counts as the name not being owned, so the wait keeps polling.
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Errors are ignored here; the run folder becomes XDG_RUNTIME_DIR, which must be private to the
// user, hence mode 0700.
void prepare_home(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::create_directories(home / ".local/share", ec);
  std::filesystem::create_directories(home / "run", ec);
  ::chmod((home / "run").c_str(), 0700);
}

// Allows 30 seconds after SIGTERM before SIGKILL, then clears the pid so a second stop is a no-op.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, std::chrono::seconds(30))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

}  // namespace

Keyring::Keyring(const std::filesystem::path& home) : home_(home) {
  prepare_home(home_);
  const auto config = home_ / "keyring-bus.conf";
  std::ofstream(config) << kBusConfig;
  const auto address_file = home_ / "keyring-bus.address";
  // --print-address=1 writes the bus address to standard output, which is the address file.
  bus_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
               Environment(), "/dev/null", address_file);
  if (bus_ <= 0) return;
  // The address counts as complete only once its line ends with a newline; a partial write keeps
  // the wait going.
  testing_support::wait_until([&] {
    address_ = read_file(address_file);
    return address_.ends_with('\n');
  });
  if (!address_.ends_with('\n')) return;
  address_.pop_back();

  running_ = start_daemon();
}

Keyring::Keyring(const std::filesystem::path& home, std::string bus_address)
    : home_(home), address_(std::move(bus_address)) {
  prepare_home(home_);
  // An empty address leaves the keyring stopped without spawning anything.
  running_ = !address_.empty() && start_daemon();
}

bool Keyring::move_to(const std::filesystem::path& home) {
  stop(daemon_);
  home_ = home;
  prepare_home(home_);
  running_ = start_daemon();
  return running_;
}

bool Keyring::start_daemon() {
  // --unlock reads the login keyring's password from standard input and
  // makes the keyring with it when there is none yet.
  const auto password = home_ / "keyring-password";
  std::ofstream(password) << "keyring test password";
  daemon_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  environment(), password, home_ / "keyring-daemon.log");
  if (daemon_ <= 0) return false;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return false;
  const bool up = testing_support::wait_until([&] {
                    int status = 0;
                    // A daemon that exits stops the wait at once; clearing daemon_ makes up false
                    // and keeps stop from signalling a reaped pid.
                    if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
                      daemon_ = -1;  // it gave up: nothing to wait for
                      return true;
                    }
                    return name_owned(bus, "org.freedesktop.secrets");
                  }) &&
                  daemon_ > 0;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return up;
}

Keyring::~Keyring() {
  stop(daemon_);
  stop(bus_);
}

Environment Keyring::environment(Environment base) const {
  return base.set("DBUS_SESSION_BUS_ADDRESS", address_)
      .set("HOME", home_.string())
      .set("XDG_DATA_HOME", (home_ / ".local/share").string())
      .set("XDG_RUNTIME_DIR", (home_ / "run").string());
}

}  // namespace e2e
