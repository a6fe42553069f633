/*
 * Serves the file chooser interface and GIO's proxy and network interfaces on a private
 * session-bus connection, with callbacks run on a thread of its own. Each OpenFile or SaveFile
 * call is recorded as a ChooserRequest, given a request object and parked as pending. Answers
 * queued from test threads are paired with pending requests oldest first and sent as Response
 * signals. The mutex guards the recorded requests and queued answers, while pending requests and
 * bus objects are touched only on the double's thread. start registers every object before
 * claiming the name, and the destructor stops the thread before closing the connection.
 */
#include "file_chooser_portal.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace e2e {

namespace {

constexpr const char* bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* object_path = "/org/freedesktop/portal/desktop";

// GTK 3 asks for folders only from a file chooser of version 3 or later.
constexpr const char* chooser_xml = R"XML(
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

// GIO follows GTK_USE_PORTAL too and asks the portal for proxies and for the
// network's state as soon as its name has an owner: every address goes
// direct, and the network is up.
constexpr const char* network_xml = R"XML(
<node>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup">
      <arg type="s" name="uri" direction="in"/>
      <arg type="as" name="proxies" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.NetworkMonitor">
    <method name="GetAvailable"><arg type="b" name="available" direction="out"/></method>
    <method name="GetMetered"><arg type="b" name="metered" direction="out"/></method>
    <method name="GetConnectivity"><arg type="u" name="connectivity" direction="out"/></method>
    <method name="GetStatus"><arg type="a{sv}" name="status" direction="out"/></method>
    <method name="CanReach">
      <arg type="s" name="hostname" direction="in"/>
      <arg type="u" name="port" direction="in"/>
      <arg type="b" name="reachable" direction="out"/>
    </method>
    <signal name="changed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

// Builds the reply tuple for a NetworkMonitor or ProxyResolver method. Any method not matched by
// name gets a single true, which is the right shape only for the two named in the last line's
// comment.
GVariant* network_answer(std::string_view method) {
  if (method == "Lookup") {
    const gchar* proxies[] = {"direct://", nullptr};
    return g_variant_new("(^as)", proxies);
  }
  if (method == "GetMetered") return g_variant_new("(b)", FALSE);
  if (method == "GetConnectivity") return g_variant_new("(u)", 4u);  // full
  if (method == "GetStatus") {
    GVariantBuilder status;
    g_variant_builder_init(&status, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&status, "{sv}", "available", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&status, "{sv}", "metered", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&status, "{sv}", "connectivity", g_variant_new_uint32(4));
    return g_variant_new("(a{sv})", &status);
  }
  return g_variant_new("(b)", TRUE);  // GetAvailable, CanReach
}

constexpr const char* request_xml = R"XML(
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)XML";

// A request object's path, as the caller expects it: the sender's unique name
// without ':' and with '.' as '_', then the caller's token.
std::string request_path(std::string_view sender, std::string_view token) {
  std::string escaped;
  // For sender ":1.42" and token "t7" this gives
  // "/org/freedesktop/portal/desktop/request/1_42/t7".
  for (char c : sender.substr(sender.starts_with(':') ? 1 : 0)) escaped += c == '.' ? '_' : c;
  return std::string(object_path) + "/request/" + escaped + "/" + std::string(token);
}

}  // namespace

// Shared between test threads and the double's GLib thread, and owned through the portal's
// unique_ptr.
struct FileChooserPortal::State {
  struct Pending {
    std::string sender;
    std::string path;
    guint registration = 0;
  };

  // Guards requests and answers; changed is signalled whenever a request is recorded.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ChooserRequest> requests;
  std::deque<std::optional<std::filesystem::path>> answers;  // none: cancel

  // Touched only on the double's own thread.
  std::deque<Pending> pending;
  // The context the GDBus callbacks are dispatched on, run by loop on the thread below.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* chooser = nullptr;
  GDBusNodeInfo* network = nullptr;
  GDBusNodeInfo* request = nullptr;
  std::thread thread;

  // Answers waiting requests from the queue, oldest first.
  void deliver() {
    // Pairs the oldest pending request with the oldest queued answer until one side runs out. The
    // lock covers only the answer queue, since pending is touched only on this thread.
    for (;;) {
      std::optional<std::filesystem::path> answer;
      {
        std::lock_guard lock(mutex);
        if (pending.empty() || answers.empty()) return;
        answer = std::move(answers.front());
        answers.pop_front();
      }
      Pending p = std::move(pending.front());
      pending.pop_front();
      GVariantBuilder uris;
      g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
      if (answer) {
        gchar* uri = g_filename_to_uri(answer->c_str(), nullptr, nullptr);
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
      }
      // A cancel still carries an (empty) list: GTK 3.24 reads it regardless.
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
      g_dbus_connection_emit_signal(connection, p.sender.c_str(), p.path.c_str(),
                                    "org.freedesktop.portal.Request", "Response",
                                    g_variant_new("(ua{sv})", answer ? 0u : 1u, &results), nullptr);
      // The request object is removed once answered, so a later Close on that path finds nothing
      // pending and is simply acknowledged.
      g_dbus_connection_unregister_object(connection, p.registration);
    }
  }

  // The program withdrew a request (it closed its dialog): the next answer
  // goes to the next request.
  void on_request_call(const gchar* path, GDBusMethodInvocation* invocation) {
    // A path matches at most one pending entry. When the request was already answered, nothing is
    // removed and the queued answers stay for later requests.
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->path != path) continue;
      g_dbus_connection_unregister_object(connection, it->registration);
      pending.erase(it);
      break;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void on_chooser_call(const gchar* sender, const gchar* method, GVariant* parameters,
                       GDBusMethodInvocation* invocation) {
    ChooserRequest asked;
    asked.method = method;
    const gchar *parent = nullptr, *title = nullptr;
    GVariant* options = nullptr;
    // The &s strings point into parameters and stay valid only while it lives; @a{sv} takes a new
    // reference, released below.
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
    asked.parent_window = parent;
    asked.title = title;
    // When the options carry no handle_token, this token is used to build the request path.
    const gchar* token = "quillet";
    g_variant_lookup(options, "handle_token", "&s", &token);
    gboolean flag = FALSE;
    if (g_variant_lookup(options, "directory", "b", &flag)) asked.directory = flag;
    if (g_variant_lookup(options, "multiple", "b", &flag)) asked.multiple = flag;
    const gchar* name = nullptr;
    if (g_variant_lookup(options, "current_name", "&s", &name)) asked.current_name = name;
    // Each filter's rules are type 0, a glob, or type 1, a MIME type. Only globs are kept, so a
    // filter made only of MIME types is recorded with an empty pattern list.
    if (GVariant* filters =
            g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, filters);
      const gchar* filter_name = nullptr;
      GVariantIter* rules = nullptr;
      while (g_variant_iter_loop(&iter, "(&sa(us))", &filter_name, &rules)) {
        std::vector<std::string> patterns;
        guint32 kind = 0;
        const gchar* pattern = nullptr;
        while (g_variant_iter_loop(rules, "(u&s)", &kind, &pattern)) {
          if (kind == 0) patterns.emplace_back(pattern);
        }
        asked.filters.emplace_back(filter_name, std::move(patterns));
      }
      g_variant_unref(filters);
    }

    // The path is rebuilt from the sender and token exactly as the caller derives it, so the
    // Response signal reaches the object the caller listens on.
    Pending p{sender, request_path(sender, token), 0};
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation,
           gpointer data) { static_cast<State*>(data)->on_request_call(path, invocation); },
        nullptr,
        nullptr,
        {}};
    // The request object is registered before the handle is returned, so a Close sent right after
    // the reply already finds it.
    p.registration = g_dbus_connection_register_object(
        connection, p.path.c_str(), request->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", p.path.c_str()));
    g_variant_unref(options);
    // The request is recorded only after the reply, then deliver may answer it at once if an
    // answer was already queued. The Response signal therefore always follows the method's return.
    pending.push_back(std::move(p));
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(asked));
    }
    changed.notify_all();
    deliver();
  }
};

FileChooserPortal::FileChooserPortal() : state_(std::make_unique<State>()) {}

std::expected<std::unique_ptr<FileChooserPortal>, std::string> FileChooserPortal::start() {
  std::unique_ptr<FileChooserPortal> portal(new FileChooserPortal());
  State& s = *portal->state_;
  GError* error = nullptr;
  // A separate connection is opened rather than the process's shared one, so closing it in the
  // destructor touches nothing else.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    return std::unexpected("no session bus: " + why);
  }
  s.connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (s.connection == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    return std::unexpected("session bus unreachable: " + why);
  }
  s.chooser = g_dbus_node_info_new_for_xml(chooser_xml, nullptr);
  s.network = g_dbus_node_info_new_for_xml(network_xml, nullptr);
  s.request = g_dbus_node_info_new_for_xml(request_xml, nullptr);

  // Calls are served on the double's own thread and context.
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  std::promise<std::string> registered;
  auto ready = registered.get_future();
  // Pushing the context as thread default makes GDBus dispatch the objects registered below on
  // this thread's loop. The promise reports an empty string on success or the registration error.
  s.thread = std::thread([&s, &registered] {
    g_main_context_push_thread_default(s.context);
    // The property getter answers version 3 for any property read on the FileChooser interface.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          static_cast<State*>(data)->on_chooser_call(sender, method, parameters, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
           gpointer) -> GVariant* { return g_variant_new_uint32(3); },
        nullptr,
        {}};
    static const GDBusInterfaceVTable network = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant*, GDBusMethodInvocation* invocation,
           gpointer) { g_dbus_method_invocation_return_value(invocation, network_answer(method)); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar*,
           GError**, gpointer) -> GVariant* {
          // NetworkMonitor reports version 3 and ProxyResolver version 1.
          return g_variant_new_uint32(std::string_view(interface).ends_with("NetworkMonitor") ? 3
                                                                                              : 1);
        },
        nullptr,
        {}};
    GError* error = nullptr;
    std::string failure;
    bool registered_all =
        g_dbus_connection_register_object(s.connection, object_path, s.chooser->interfaces[0],
                                          &vtable, &s, nullptr, &error) != 0;
    // Registers the two interfaces of network_xml, ProxyResolver then NetworkMonitor, stopping at
    // the first failure.
    for (int i = 0; registered_all && i < 2; ++i) {
      registered_all =
          g_dbus_connection_register_object(s.connection, object_path, s.network->interfaces[i],
                                            &network, &s, nullptr, &error) != 0;
    }
    if (!registered_all) {
      failure = error->message;
      g_error_free(error);
    }
    registered.set_value(failure);
    // The loop runs only when every object is registered; otherwise the thread ends here and the
    // destructor just joins it.
    if (failure.empty()) g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
  if (std::string failure = ready.get(); !failure.empty()) {
    return std::unexpected("portal object not registered: " + failure);
  }
  // The name is claimed only after the objects exist, since GIO calls the portal as soon as the
  // name has an owner.
  GVariant* reply = g_dbus_connection_call_sync(
      s.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", bus_name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    return std::unexpected("portal name not owned: " + why);
  }
  guint32 owned = 0;
  g_variant_get(reply, "(u)", &owned);
  g_variant_unref(reply);
  // With queueing refused, any reply other than 1, primary owner, means another process already
  // holds the name.
  if (owned != 1) return std::unexpected(std::string("portal name already owned"));
  return portal;
}

FileChooserPortal::~FileChooserPortal() {
  State& s = *state_;
  if (s.thread.joinable()) {
    // The quit is posted to the loop's own context so that it runs on the double's thread. The
    // join then ensures no callback is still using the state when the connection and node infos
    // are freed below.
    g_main_context_invoke(
        s.context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        s.loop);
    s.thread.join();
  }
  if (s.connection != nullptr) {
    g_dbus_connection_close_sync(s.connection, nullptr, nullptr);
    g_object_unref(s.connection);
  }
  if (s.chooser != nullptr) g_dbus_node_info_unref(s.chooser);
  if (s.network != nullptr) g_dbus_node_info_unref(s.network);
  if (s.request != nullptr) g_dbus_node_info_unref(s.request);
  if (s.loop != nullptr) g_main_loop_unref(s.loop);
  if (s.context != nullptr) g_main_context_unref(s.context);
}

void FileChooserPortal::queue(std::optional<std::filesystem::path> answer) {
  {
    std::lock_guard lock(state_->mutex);
    state_->answers.push_back(std::move(answer));
  }
  // Delivery is handed to the double's thread because only that thread may touch pending. An
  // answer queued before any request waits there until on_chooser_call runs deliver.
  g_main_context_invoke(
      state_->context,
      [](gpointer s) -> gboolean {
        static_cast<State*>(s)->deliver();
        return G_SOURCE_REMOVE;
      },
      state_.get());
}

void FileChooserPortal::choose(const std::filesystem::path& path) {
  queue(path);
}

void FileChooserPortal::cancel() {
  queue(std::nullopt);
}

std::vector<ChooserRequest> FileChooserPortal::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool FileChooserPortal::wait_for_requests(std::size_t count, std::chrono::seconds bound) const {
  std::unique_lock lock(state_->mutex);
  // Returns false when the bound passes with fewer than count requests; a count of 0 returns true
  // at once.
  return state_->changed.wait_for(lock, bound, [&] { return state_->requests.size() >= count; });
}

}  // namespace e2e
