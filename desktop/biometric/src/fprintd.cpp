// The user check over fprintd on the system bus. Each call opens a connection
// of its own (so a claim never outlives the call: fprintd releases the reader
// of a vanished client) and dispatches its signals on a main context of its
// own, on the calling thread.
#include <gio/gio.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "platform.hpp"

namespace biometric::detail {

namespace {

// Bus name, manager object and interfaces of fprintd; every call below is addressed to kService.
constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManager = "net.reactivated.Fprint.Manager";
constexpr const char* kDevice = "net.reactivated.Fprint.Device";
// A call unanswered after five seconds fails with a G_IO_ERROR, which fault_of reports as
// unavailable.
constexpr int kCallTimeoutMs = 5000;
// The third no-match ends verification as not verified; earlier ones start another scan.
constexpr int kMaxScans = 3;

struct VariantFree {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;
struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// Remote errors are sorted by their D-Bus error name, so a reader in use elsewhere or a missing
// service reads as unavailable and missing prints as not enrolled; the GError's code travels along
// as the system code.
Fault fault_of(const GError* error) {
  const auto system_code = static_cast<std::int32_t>(error->code);
  if (g_dbus_error_is_remote_error(error)) {
    std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(error), g_free);
    const std::string_view remote(name.get());
    if (remote == "net.reactivated.Fprint.Error.NoEnrolledPrints") {
      return {kNotEnrolled, system_code};
    }
    if (remote == "net.reactivated.Fprint.Error.PermissionDenied" ||
        remote == "net.reactivated.Fprint.Error.AlreadyInUse" ||
        remote == "net.reactivated.Fprint.Error.NoSuchDevice" ||
        remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        remote == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return {kUnavailable, system_code};
    }
    return {kOtherFailure, system_code};
  }
  // No bus, a closed connection or a silent service: the reader is not there.
  if (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR) {
    return {kUnavailable, system_code};
  }
  return {kOtherFailure, system_code};
}

// The effective user's name, which Claim and ListEnrolledFingers take. The buffer falls back to
// 16384 bytes when sysconf gives no limit; a failed lookup or no entry gives none, which
// default_reader reports as other failure.
std::optional<std::string> user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// A private connection to the system bus whose signals dispatch on a main
// context of this thread.
class Bus {
 public:
  // The new context becomes this thread's default, so the signal subscription and name watch made
  // later dispatch on it; a Bus must therefore be built and destroyed on the same thread, in stack
  // order with any other pushed context.
  Bus() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~Bus() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Drain what the closing queued, so nothing refers to a dead context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Both the address lookup and the connection report their GError through fault_of, so a missing
  // system bus reads as unavailable; the flags authenticate and register with the bus daemon,
  // which a connection made from an address needs before it can reach a bus name.
  Outcome<void> connect() {
    GError* raw = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw), g_free);
    if (!address) return std::unexpected(fault_of(Error(raw).get()));
    connection_ = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    if (connection_ == nullptr) return std::unexpected(fault_of(Error(raw).get()));
    return {};
  }

  // A given reply_type makes GDBus reject a reply of another type; null accepts any reply, for
  // methods whose result is not used.
  Outcome<Variant> call(const char* path, const char* interface, const char* method,
                        GVariant* parameters, const char* reply_type) {
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, kService, path, interface, method, parameters,
                                    reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
    if (reply == nullptr) return std::unexpected(fault_of(Error(raw).get()));
    return Variant(reply);
  }

  GDBusConnection* connection() const { return connection_; }
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
};

struct Reader {
  std::string path;
  std::string user;
};

// GetDefaultDevice fails with NoSuchDevice when there is no reader, which fault_of turns into
// unavailable.
Outcome<Reader> default_reader(Bus& bus) {
  auto user = user_name();
  if (!user) return std::unexpected(Fault{kOtherFailure, 0});
  auto device = bus.call(kManagerPath, kManager, "GetDefaultDevice", nullptr, "(o)");
  if (!device) return std::unexpected(device.error());
  const gchar* path = nullptr;
  // The path is borrowed from the reply and copied into the Reader before the reply is freed at
  // return.
  g_variant_get(device->get(), "(&o)", &path);
  return Reader{path, std::move(*user)};
}

Outcome<Enrolment> read_enrolment(Bus& bus, const Reader& reader) {
  auto name = bus.call(reader.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kDevice, "name"), "(v)");
  if (!name) return std::unexpected(name.error());
  Variant value(g_variant_get_child_value(name->get(), 0));
  // Get answers with a variant inside a tuple: the child is taken, then the variant unwrapped, and
  // anything but a string is an other failure.
  Variant inner(g_variant_get_variant(value.get()));
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_STRING)) {
    return std::unexpected(Fault{kOtherFailure, 0});
  }
  Enrolment enrolment{g_variant_get_string(inner.get(), nullptr), {}};

  auto fingers = bus.call(reader.path.c_str(), kDevice, "ListEnrolledFingers",
                          g_variant_new("(s)", reader.user.c_str()), "(as)");
  if (!fingers) return std::unexpected(fingers.error());
  GVariantIter* iter = nullptr;
  const gchar* finger = nullptr;
  g_variant_get(fingers->get(), "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &finger)) enrolment.fingers.emplace_back(finger);
  g_variant_iter_free(iter);
  // An empty list is reported the same as fprintd's own NoEnrolledPrints error.
  if (enrolment.fingers.empty()) return std::unexpected(Fault{kNotEnrolled, 0});
  return enrolment;
}

// What the prompt's button and the verification signals share. The prompt may
// cancel from another thread, and after this thread has stopped waiting.
struct CancelState {
  // The context reference keeps it valid for a cancel that comes after Bus has dropped its own.
  explicit CancelState(GMainContext* context) : context(g_main_context_ref(context)) {}
  ~CancelState() { g_main_context_unref(context); }
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // Atomic because the prompt may set it from another thread while the scan loop reads it.
  std::atomic<bool> cancelled{false};
  GMainContext* context;
};

// Filled by the signal handlers, which run only inside g_main_context_iteration on this thread.
struct ScanState {
  std::optional<std::string> result;  // a result that ends the scan
  std::optional<std::string> hint;    // a result that asks for another try
  bool vanished = false;
};

// A status with its done flag set is final; others ask for another scan and only set the hint.
// Signals of any other signature are ignored.
void on_verify_status(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  auto* scan = static_cast<ScanState*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return;
  const gchar* result = nullptr;
  gboolean done = FALSE;
  g_variant_get(parameters, "(&sb)", &result, &done);
  if (done) {
    scan->result = result;
  } else {
    scan->hint = result;
  }
}

// Set when fprintd's bus name loses its owner, which ends the wait as unavailable.
void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<ScanState*>(data)->vanished = true;
}

std::string_view hint_text(std::string_view result) {
  if (result == "verify-swipe-too-short") return "手指移动太快，请再扫描一次。";
  if (result == "verify-finger-not-centered") return "请把手指放在读取器中间，再扫描一次。";
  if (result == "verify-remove-and-retry") return "请移开手指后再扫描一次。";
  if (result == "verify-no-match") return "指纹不匹配，请再试一次。";
  return "请再扫描一次。";
}

// Runs the scans on a claimed reader: a match, or the fault that ends them.
Outcome<void> scan(Bus& bus, const Reader& reader, PromptWindow& window, ScanState& state,
                   const CancelState& cancel, bool& started) {
  // started tells verify that a VerifyStart succeeded and still owes its VerifyStop; each attempt
  // clears the previous result first.
  for (int attempt = 1;; ++attempt) {
    state.result.reset();
    if (auto begun = bus.call(reader.path.c_str(), kDevice, "VerifyStart",
                              g_variant_new("(s)", "any"), nullptr);
        !begun) {
      return std::unexpected(begun.error());
    }
    started = true;
    // Blocks until a signal, the cancel's wakeup or the service vanishing; a hint is shown as soon
    // as one arrives.
    while (!state.result && !state.vanished && !cancel.cancelled.load()) {
      g_main_context_iteration(bus.context(), TRUE);
      if (state.hint) window.hint(hint_text(*std::exchange(state.hint, std::nullopt)));
    }
    // Cancellation is checked first, so a press wins over a result that came in the same
    // iteration.
    if (cancel.cancelled.load()) return std::unexpected(Fault{kCancelled, 0});
    if (state.vanished) return std::unexpected(Fault{kUnavailable, 0});
    // Trace: a no-match on scans one and two stops, hints and starts again; a third no-match
    // returns not verified. Any result but match, disconnected and no-match is an other failure.
    if (*state.result == "verify-match") return {};
    if (*state.result == "verify-disconnected") return std::unexpected(Fault{kUnavailable, 0});
    if (*state.result != "verify-no-match") return std::unexpected(Fault{kOtherFailure, 0});
    if (attempt == kMaxScans) return std::unexpected(Fault{kNotVerified, 0});
    // fprintd wants the finished verification stopped before the next one.
    started = false;
    // started was cleared before this call, so a failed VerifyStop is not sent again by verify.
    if (auto stopped = bus.call(reader.path.c_str(), kDevice, "VerifyStop", nullptr, nullptr);
        !stopped) {
      return std::unexpected(stopped.error());
    }
    window.hint(hint_text(*state.result));
  }
}

}  // namespace

Outcome<Enrolment> FprintdUserCheck::enrolment() {
  Bus bus;
  if (auto connected = bus.connect(); !connected) return std::unexpected(connected.error());
  auto reader = default_reader(bus);
  if (!reader) return std::unexpected(reader.error());
  return read_enrolment(bus, *reader);
}

Outcome<void> FprintdUserCheck::verify(Prompt& prompt, std::string_view reason,
                                       std::string_view cancel_title) {
  Bus bus;
  if (auto connected = bus.connect(); !connected) return connected;
  auto reader = default_reader(bus);
  if (!reader) return std::unexpected(reader.error());
  // Claim comes before the subscriptions, so a reader that cannot be claimed returns with nothing
  // to undo.
  if (auto claimed = bus.call(reader->path.c_str(), kDevice, "Claim",
                              g_variant_new("(s)", reader->user.c_str()), nullptr);
      !claimed) {
    return std::unexpected(claimed.error());
  }

  ScanState state;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus.connection(), kService, kDevice, "VerifyStatus", reader->path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_verify_status, &state, nullptr);
  const guint watch =
      g_bus_watch_name_on_connection(bus.connection(), kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     nullptr, on_vanished, &state, nullptr);
  // Shared with the cancel callback, which can outlive this call; the callback sets the flag and
  // wakes the context so the blocking iteration in scan returns.
  auto cancel = std::make_shared<CancelState>(bus.context());
  bool started = false;
  // Stays unavailable when show returns null and no scan runs.
  Outcome<void> outcome = std::unexpected(Fault{kUnavailable, 0});
  {
    // The block drops the window before stop and release, so the cancel callback cannot fire once
    // scanning has ended.
    auto window = prompt.show(reason, cancel_title, [cancel] {
      cancel->cancelled.store(true);
      g_main_context_wakeup(cancel->context);
    });
    if (window) outcome = scan(bus, *reader, *window, state, *cancel, started);
  }
  // Watch and subscription end while state, which their callbacks point at, still exists.
  g_bus_unwatch_name(watch);
  g_dbus_connection_signal_unsubscribe(bus.connection(), subscription);
  // Stopped and released on every path; failures here change nothing.
  if (started) (void)bus.call(reader->path.c_str(), kDevice, "VerifyStop", nullptr, nullptr);
  (void)bus.call(reader->path.c_str(), kDevice, "Release", nullptr, nullptr);
  return outcome;
}

}  // namespace biometric::detail
