// What the service doubles share: the request log entry, scripted faults and
// how a reply is shaped by one, and a loopback listener that only counts
// connections (a redirect target or proxy that must never be reached).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace testing_doubles {

// One request as the double received it.
struct LoggedRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE", "PATCH"
  std::string path;    // below "/api/" (the account double: raw, without the query)
  bool authorization = false;
  std::string body;
  std::string target;  // the request target exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

LoggedRequest log_entry(const httplib::Request& request, std::string path);

// A fault scripted for one method and path. By default the double first does
// what the service would do (state changes included), then answers as the
// fault says; with `before_change` it answers without doing anything.
struct Fault {
  std::optional<int> status;        // reply status in place of the real one
  bool redirect = false;            // add a Location to the redirect target's same path
  std::optional<std::string> body;  // raw body in place of the real reply
  std::optional<std::size_t> size;  // the reply padded with spaces to exactly this many bytes
  bool content_length = true;       // false: sent chunked, without a length
  // Announce a body of this length, then send none of it (until released).
  std::optional<std::size_t> announce;
  // Hold the answer back until released: whatever the machine's speed, the
  // client's deadline comes first. The double's reset() and end release it.
  bool stall = false;
  bool drop = false;  // status and headers, then the connection closes
  // Which matching requests: from the `first` one (counting from 1), `times`
  // of them (none: every one from there on).
  std::size_t first = 1;
  std::optional<std::size_t> times;
  bool before_change = false;
};

// The request log and the scripted faults of one double, under a lock of
// their own. A fault counts the requests that match its method and path.
class RequestRecorder {
 public:
  // Logs the request and gives the fault that applies to it, if any.
  std::optional<Fault> record(LoggedRequest entry);
  void script(const std::string& method, const std::string& path, Fault fault);
  void clear_faults();
  // Faults and log.
  void clear();
  std::vector<LoggedRequest> log() const;
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  struct Scripted {
    Fault fault;
    std::size_t seen = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Scripted> faults_;
  std::vector<LoggedRequest> log_;
};

// Where answers held back by a stall fault wait: until released (a double's
// reset()) or until the double stops.
class HoldGate {
 public:
  void hold() const;
  void release() noexcept { ++generation_; }
  void stop() noexcept { stopping_ = true; }

 private:
  std::atomic<unsigned> generation_{0};
  std::atomic<bool> stopping_{false};
};

struct Reply {
  int status = 200;
  std::string body;
};

// Writes the reply, shaped by the fault when there is one. `hold` returns
// once a held answer is released; `location` is the redirect target for this
// path.
void send_reply(httplib::Response& response, Reply reply, const std::optional<Fault>& fault,
                const std::function<void()>& hold, const std::string& location);

// A loopback TCP listener that accepts and closes connections and counts
// them: a redirect target, a proxy or a plain-HTTP origin that must never be
// reached.
class ConnectionCounter {
 public:
  ConnectionCounter();
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  int port() const noexcept;
  std::size_t hits() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_doubles
