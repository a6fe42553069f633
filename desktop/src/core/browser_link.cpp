// The link services: the supervisor with its two channel services, and the
// page's one-shot browser query.
#include "desktop/browser_link.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/jobs.hpp"

namespace desktop {

namespace {

using namespace std::chrono_literals;
using native_transport::unix_transport::Deadline;
using native_transport::unix_transport::LocalEndpoint;
using DirectoryFn = std::function<std::expected<std::filesystem::path, std::string>()>;

// bind_retry spaces out failed binds of a channel. unavailable_retry is the pause after an
// endpoint is torn down. accept_window is the length of one serving round before vault
// availability is checked again. poll_slice caps each sleep and poll, so a cancel is noticed
// within about 100 ms. frame_read bounds the reading of one request. query_wait bounds how long a
// one-shot query listens.
constexpr auto bind_retry = 2s;
constexpr auto unavailable_retry = 500ms;
constexpr auto accept_window = 500ms;
constexpr auto poll_slice = 100ms;
constexpr auto frame_read = 3s;
constexpr auto query_wait = 30s;

// The text is sent as a JSON string on the "browser-warning" event; with no window the warning is
// dropped.
void warn(const AppHandle& window, const std::string& text) {
  if (window) window->emit("browser-warning", nlohmann::json(text).dump());
}

// Sleeps `pause` in short steps; false when the token was cancelled by then.
bool pause_unless_cancelled(std::chrono::milliseconds pause, const StopToken& token) {
  // Example: a 250 ms pause sleeps 100, 100, then 50 ms. A cancel is seen at the next step, so the
  // wait overshoots it by at most one 100 ms slice.
  for (auto slept = 0ms; slept < pause && !token.cancelled(); slept += poll_slice) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(poll_slice, pause - slept));
  }
  return !token.cancelled();
}

// The longest single poll before `end`: 100 ms, less near the end, 1 ms when
// under a millisecond is left.
int poll_timeout(platform::Uptime now, platform::Uptime end) {
  // Example: 250 ms left gives 100, 40 ms gives 40, and zero or negative gives 1. Poll therefore
  // never gets 0, which returns at once, or a negative value, which waits forever.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
  if (left >= poll_slice) return static_cast<int>(poll_slice.count());
  return left.count() < 1 ? 1 : static_cast<int>(left.count());
}

enum class Readiness { ready, idle, failed };

// EINTR counts as idle, so a signal just leads to another poll. Any revents other than exactly
// POLLIN, such as an error or hangup bit, counts as failed.
Readiness poll_listener(const LocalEndpoint& endpoint, int timeout_ms) {
  pollfd entry{endpoint.listener(), POLLIN, 0};
  int ready = ::poll(&entry, 1, timeout_ms);
  if (ready < 0) return errno == EINTR ? Readiness::idle : Readiness::failed;
  if (ready == 0) return Readiness::idle;
  return entry.revents == POLLIN ? Readiness::ready : Readiness::failed;
}

// An error from the directory lookup is passed on unchanged, and nothing is bound.
std::expected<LocalEndpoint, std::string> bind_channel(const DirectoryFn& directory,
                                                       const platform::Clock& clock) {
  auto path = directory();
  if (!path) return std::unexpected(std::move(path.error()));
  return LocalEndpoint::bind(*path, clock);
}

}  // namespace

// Each lookup runs on every call rather than once. The log file is absent when HOME is unset.
LinkPlaces LinkPlaces::program() {
  namespace ut = native_transport::unix_transport;
  return {
      [] { return ut::installed_directory(); },
      [] { return ut::autofill_directory(); },
      []() -> std::optional<std::filesystem::path> {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return std::nullopt;
        return browser_log_file(home);
      },
  };
}

// A null handle is ignored, so a window attached earlier stays. The mutex guards window_ because
// the channel threads, the query and the sheet code all read it.
void BrowserLink::attach_window(AppHandle window) {
  if (!window) return;
  std::lock_guard lock(window_mutex_);
  window_ = std::move(window);
}

AppHandle BrowserLink::window() const {
  std::lock_guard lock(window_mutex_);
  return window_;
}

void BrowserLink::dismiss_confirm_sheet(const StopToken& token) {
  // The lock sweep calls this with the state locked, so the shell is not
  // read from the state here.
  sheets_.dismiss(window(), token);
}

// The app handle is read under the native lock, then one thread runs per channel. This call blocks
// until both services have returned.
void BrowserLink::supervise(NativeHandle native, StopToken stop) {
  AppHandle window;
  if (auto guard = native->lock()) window = (*guard)->app_handle;
  attach_window(window);
  struct Channel {
    std::string_view label;
    const DirectoryFn* directory;
  };
  // The directory pointers refer into places_, and the threads are joined before supervise
  // returns.
  const Channel channels[] = {{"浏览器插件", &places_.browser_directory},
                              {"系统自动填充", &places_.autofill_directory}};
  std::vector<std::thread> services;
  // A failed spawn aborts with a message, because unwinding here would destroy a joinable thread
  // in the vector, which calls std::terminate.
  try {
    for (const auto& channel : channels) {
      services.emplace_back([this, channel, window, native, stop] {
        try {
          serve_link_channel(channel.label, *channel.directory, window, native, stop);
        } catch (...) {
          // A service's fault ends that service alone.
        }
      });
    }
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  for (auto& service : services) service.join();
}

void BrowserLink::serve_link_channel(std::string_view label, const DirectoryFn& directory,
                                     const AppHandle& window, const NativeHandle& native,
                                     const StopToken& token) {
  // The clock comes from the native state when the lock succeeds and from the system clock
  // otherwise. It is held by reference for the whole service, so it must outlive it.
  const platform::Clock& clock = *[&] {
    auto guard = native->lock();
    return guard ? (*guard)->clock : &platform::system_clock();
  }();
  const std::string name(label);

  // Each pass binds the channel, serves rounds while a vault is available, drops the endpoint and
  // pauses 500 ms before binding again.
  while (!token.cancelled()) {
    std::optional<LocalEndpoint> endpoint;
    // warned starts false on each pass, so a new run of bind failures after a successful bind
    // warns again.
    for (bool warned = false;;) {
      auto bound = bind_channel(directory, clock);
      if (bound) {
        endpoint.emplace(std::move(*bound));
        break;
      }
      // One warning per run of failures, then silent retries.
      if (!std::exchange(warned, true)) warn(window, name + "连不上：" + bound.error());
      if (!pause_unless_cancelled(bind_retry, token)) return;
    }

    // Rounds of 0.5 s while a vault is available.
    bool serving = true;
    // Availability is read under the native lock at the start of each round. When no vault is
    // available, the endpoint is dropped and rebuilt after the pause.
    while (serving && !token.cancelled()) {
      bool available = false;
      if (auto guard = native->lock()) available = link_vault_available(**guard);
      if (!available) break;
      // A round ends after 500 ms or after one request, whichever comes first.
      const platform::Uptime window_end = clock.uptime_now() + accept_window;
      while (clock.uptime_now() < window_end) {
        // A failed check means the endpoint's files changed, so the endpoint is rebuilt.
        if (!endpoint->check()) {
          serving = false;
          break;
        }
        Readiness readiness =
            poll_listener(*endpoint, poll_timeout(clock.uptime_now(), window_end));
        if (readiness == Readiness::failed) {
          serving = false;
          break;
        }
        if (token.cancelled()) {
          serving = false;
          break;
        }
        if (readiness == Readiness::idle) continue;
        // A connection that comes at the window's end waits in the queue.
        if (clock.uptime_now() >= window_end) break;
        // A client's own failure (silent, late, malformed, foreign) closes
        // its connection alone; only a changed endpoint is rebuilt.
        auto request = endpoint->accept_ready(Deadline::after(clock, frame_read));
        // A failed accept ends only this round, unless the endpoint check also fails, in which
        // case the endpoint is rebuilt.
        if (!request) {
          if (!endpoint->check()) serving = false;
          break;
        }
        if (token.cancelled()) {
          serving = false;
          break;
        }
        // The operation name is copied out before the request is moved into the handler.
        const std::string operation(request->query().operation_name());
        LinkOutcome outcome =
            handle_link_request(window, *native, token, supervisor_slot, std::move(*request));
        // Successful channel_status requests are not logged. Every other request is appended to
        // the log when a log file path is known.
        if (!(operation == "channel_status" && outcome.success)) {
          if (auto file = places_.log_file()) {
            append_browser_log(*file, browser_log_line(clock.wall_now(), operation, outcome));
          }
        }
        // The warning joins the channel label, a word for the request kind and the outcome text.
        if (!outcome.success) {
          warn(window,
               name + std::string(request_kind_word(operation)) + "没有完成：" + outcome.text);
        }
        // Only one request is handled per round, so availability is checked again before the next
        // one.
        break;
      }
    }

    endpoint.reset();  // removes the channel's files
    if (!pause_unless_cancelled(unavailable_retry, token)) return;
  }
}

// Binds the browser directory once and waits up to 30 s for a single request, which is handled
// through query_slot. "cancelled" and "timeout" count as successes when no request arrives.
LinkOutcome BrowserLink::serve_browser_query_once(NativeHandle native, StopToken token) {
  AppHandle window;
  const platform::Clock* clock = &platform::system_clock();
  if (auto guard = native->lock()) {
    window = (*guard)->app_handle;
    clock = (*guard)->clock;
  }
  attach_window(window);
  // Whatever way the query ends: its token is cancelled, its sheet closed
  // and its slot emptied, after the channel is dropped.
  struct Cleanup {
    BrowserLink& link;
    const AppHandle& window;
    const NativeHandle& native;
    const StopToken& token;
    ~Cleanup() {
      token.cancel();
      link.sheets_.dismiss(window, token);
      // query_stop is cleared only while it still holds this token, so a token set by a later
      // query is left alone.
      if (auto guard = native->lock(); guard && (*guard)->query_stop == token) {
        (*guard)->query_stop.reset();
      }
    }
  } cleanup{*this, window, native, token};

  // An already-cancelled token returns before anything is bound.
  if (token.cancelled()) return {true, "cancelled"};
  auto endpoint = bind_channel(places_.browser_directory, *clock);
  if (!endpoint) return {false, std::move(endpoint.error())};

  const platform::Uptime deadline = clock->uptime_now() + query_wait;
  while (!token.cancelled() && clock->uptime_now() < deadline) {
    if (auto checked = endpoint->check(); !checked) return {false, std::move(checked.error())};
    Readiness readiness = poll_listener(*endpoint, poll_timeout(clock->uptime_now(), deadline));
    if (readiness == Readiness::failed) return {false, std::string(link_texts::link_failed)};
    if (readiness == Readiness::idle) continue;
    if (token.cancelled() || clock->uptime_now() >= deadline) break;
    // The frame read is clipped to the overall deadline: with 2 s left, the read must finish
    // within 2 s, not 3 s.
    auto read_until = std::min(clock->uptime_now() + frame_read, deadline);
    auto request = endpoint->accept_ready(Deadline(*clock, read_until));
    // Unlike in the supervisor, any accept failure ends the query with its error text.
    if (!request) return {false, std::move(request.error())};
    if (token.cancelled()) break;
    return handle_link_request(window, *native, token, query_slot, std::move(*request));
  }
  return {true, token.cancelled() ? "cancelled" : "timeout"};
}

// A job on the native state picks the path. A running, uncancelled supervisor answers "listening"
// at once. No link or no available vault is an error, and so is a pending query. Otherwise the
// token is stored as query_stop, the link pointer is copied, and the query is served outside the
// job.
std::expected<std::string, std::string> browser_query(const NativeHandle& native) {
  std::shared_ptr<LinkServices> link;
  StopToken token;
  auto started = run_native_job<std::optional<std::string>>(
      *native, [&](Native& state) -> Outcome<std::optional<std::string>> {
        if (state.supervisor_stop && !state.supervisor_stop->cancelled()) {
          return std::string("listening");
        }
        if (!state.link || !link_vault_available(state)) {
          return std::unexpected(std::string(link_texts::nothing_unlocked));
        }
        if (state.query_stop) return std::unexpected(std::string(link_texts::query_waiting));
        state.query_stop = token;
        link = state.link;
        return std::nullopt;
      });
  if (!started) return std::unexpected(std::move(started.error()));
  // A value is present only for "listening"; nullopt means the query must be served here.
  if (*started) return std::move(**started);
  try {
    LinkOutcome outcome = link->serve_browser_query_once(native, token);
    if (!outcome.success) return std::unexpected(std::move(outcome.text));
    return std::move(outcome.text);
  } catch (...) {
    // Any exception from serving the query becomes the query_lost error.
    return std::unexpected(std::string(link_texts::query_lost));
  }
}

}  // namespace desktop
