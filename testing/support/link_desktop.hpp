// The desktop program's side of a link channel for tests: a real endpoint in
// a folder the test chooses, answering each request with the raw reply body
// the test gives (so malformed and oversized replies can be sent too).
// Header-only; tests that use it link the link's component (native_transport).
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "vault_client/link_endpoint.hpp"

namespace testing_support {

class LinkDesktop {
 public:
  using Request = native_transport::unix_transport::LocalRequest;
  using Answer = std::function<std::string(const Request&)>;

  explicit LinkDesktop(const std::filesystem::path& directory) {
    auto bound = native_transport::unix_transport::LocalEndpoint::bind(directory);
    if (!bound) std::abort();
    endpoint_.emplace(std::move(*bound));
  }
  LinkDesktop(const LinkDesktop&) = delete;
  LinkDesktop& operator=(const LinkDesktop&) = delete;
  ~LinkDesktop() {
    stop_ = true;
    join();
  }

  // Answers the next `count` requests on a thread of its own.
  void serve(Answer answer, int count = 1) {
    thread_ = std::thread([this, answer = std::move(answer), count] {
      using native_transport::unix_transport::Deadline;
      const auto later = [] {
        return Deadline::after(platform::system_clock(), std::chrono::seconds(30));
      };
      for (int i = 0; i < count; ++i) {
        // Up to 30 s for each request, in slices so that a stop is seen.
        int waited = 0;
        for (;; waited += 100) {
          if (stop_ || waited >= 30'000) return;
          pollfd p{endpoint_->listener(), POLLIN, 0};
          if (::poll(&p, 1, 100) > 0) break;
        }
        auto request = endpoint_->accept_ready(later());
        if (!request) return;
        ++served_;
        const std::string body = answer(*request);
        const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
        (void)native_transport::write_frame({request->socket(), later()}, {bytes, body.size()},
                                            std::size_t{1} << 24);
      }
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  int served() const { return served_; }
  // A client is waiting to be accepted.
  bool connection_waiting() const {
    pollfd p{endpoint_->listener(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  const std::filesystem::path& socket_path() const { return endpoint_->socket_path(); }

 private:
  std::optional<native_transport::unix_transport::LocalEndpoint> endpoint_;
  std::thread thread_;
  std::atomic<int> served_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace testing_support
