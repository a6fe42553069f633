/*
 * Holds what the HTTP doubles share. log_entry turns each request into a LoggedRequest, and
 * RequestRecorder::record logs it and decides whether a scripted fault applies. send_reply then
 * shapes the answer from that fault, with a caller-supplied hold, such as HoldGate::hold, delaying
 * stalled answers. ConnectionCounter runs a separate loopback listener on its own thread that only
 * counts the connections it accepts.
 */
#include "service_double_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace testing_doubles {

namespace {

// ASCII case-insensitive comparison for header names; lengths must match first, so "Accept" equals
// "accept" but not "Accept ".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// authorization records only whether the header is present, not its value; the path is whatever
// the caller passes.
LoggedRequest log_entry(const httplib::Request& request, std::string path) {
  LoggedRequest out{request.method, std::move(path), request.has_header("Authorization"),
                    request.body,   request.target,  {}};
  for (const auto& [key, value] : request.headers) out.headers.emplace_back(key, value);
  return out;
}

std::optional<Fault> RequestRecorder::record(LoggedRequest entry) {
  std::lock_guard lock(mutex_);
  // Looked up before the push so that the entry can be moved into the log.
  auto it = faults_.find({entry.method, entry.path});
  log_.push_back(std::move(entry));
  if (it == faults_.end()) return std::nullopt;
  Scripted& scripted = it->second;
  // Counts only requests with this method and path. With first = 2 and times = 2, requests 2 and 3
  // get the fault while 1 and 4 do not; without times, every request from the 2nd onward does.
  const std::size_t number = ++scripted.seen;
  const Fault& fault = scripted.fault;
  if (number < fault.first || (fault.times && number >= fault.first + *fault.times)) {
    return std::nullopt;
  }
  return fault;
}

void RequestRecorder::script(const std::string& method, const std::string& path, Fault fault) {
  std::lock_guard lock(mutex_);
  // Scripting again resets the count to zero.
  faults_[{method, path}] = Scripted{std::move(fault), 0};
}

void RequestRecorder::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void RequestRecorder::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  log_.clear();
}

std::vector<LoggedRequest> RequestRecorder::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t RequestRecorder::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& r) {
    return r.method == method && r.path == path;
  }));
}

void HoldGate::hold() const {
  // Returns only on a release made after the hold began, since earlier releases already raised
  // generation_; polls every 2 ms.
  const unsigned started = generation_;
  while (!stopping_ && generation_ == started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void send_reply(httplib::Response& response, Reply reply, const std::optional<Fault>& fault,
                const std::function<void()>& hold, const std::string& location) {
  // Every reply, with or without a fault, asks for the connection to close afterwards.
  response.set_header("Connection", "close");
  if (!fault) {
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
    return;
  }
  // The stall waits before any status or header is set.
  if (fault->stall) hold();
  if (fault->status) reply.status = *fault->status;
  if (fault->body) reply.body = *fault->body;
  // Padding only grows the body; a body already longer is left unchanged.
  if (fault->size && reply.body.size() < *fault->size) reply.body.resize(*fault->size, ' ');
  if (fault->redirect) response.set_header("Location", location);
  response.status = reply.status;

  // Only one delivery shape applies, in this precedence: announce, then drop, then chunked.
  if (fault->announce) {
    // The length is announced; the provider waits for release and then returns false, so httplib
    // gives up on the response without sending body bytes.
    response.set_content_provider(*fault->announce, "application/json",
                                  [hold](std::size_t, std::size_t, httplib::DataSink&) {
                                    hold();
                                    return false;
                                  });
  } else if (fault->drop) {
    response.set_content_provider(
        std::max<std::size_t>(reply.body.size(), 1), "application/json",
        [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  } else if (!fault->content_length) {
    // Held in a shared_ptr so that the copyable provider lambda can own the text.
    auto text = std::make_shared<std::string>(std::move(reply.body));
    response.set_chunked_content_provider(
        "application/json", [text](std::size_t offset, httplib::DataSink& sink) {
          // Writes all remaining bytes in one go, then ends the chunked stream.
          if (offset < text->size()) sink.write(text->data() + offset, text->size() - offset);
          sink.done();
          return true;
        });
  } else {
    response.set_content(reply.body, "application/json");
  }
}

// ---------------------------------------------------------------- counter

struct ConnectionCounter::Impl {
  int fd = -1;
  int port = 0;
  std::atomic<std::size_t> hits{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

ConnectionCounter::ConnectionCounter() : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->fd < 0) throw std::runtime_error("counter socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(impl_->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->fd, 16) != 0 ||
      ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(impl_->fd);
    throw std::runtime_error("counter bind");
  }
  impl_->port = ntohs(address.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->fd, POLLIN, 0};
      // The 10 ms poll timeout bounds how long the thread takes to notice stopping.
      if (::poll(&p, 1, 10) <= 0) continue;
      const int client = ::accept4(impl->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++impl->hits;
      ::close(client);
    }
  });
}

ConnectionCounter::~ConnectionCounter() {
  impl_->stopping = true;
  // Joins before closing so that the thread never polls a closed descriptor.
  impl_->thread.join();
  ::close(impl_->fd);
}

int ConnectionCounter::port() const noexcept {
  return impl_->port;
}
std::size_t ConnectionCounter::hits() const noexcept {
  return impl_->hits;
}

}  // namespace testing_doubles
