// A link client in another process, for end-to-end tests of a channel: the
// child connects to link.sock, sends one request frame, reads the reply frame
// (or learns that none came) and reports it to the test through a pipe.
// Header-only; tests that use it link the link's component (native_transport).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "link_client.hpp"

namespace testing_support {

class ForkedLinkClient {
 public:
  // Starts the child; the socket must already be bound (its backlog holds the
  // connection until the test accepts it).
  static ForkedLinkClient start(const std::filesystem::path& socket, const std::string& request) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::close(fds[0]);
      std::string report;
      platform::Fd fd = connect_link(socket);
      if (!fd.valid()) {
        report = "Econnect failed";
      } else if (!send_request(fd.get(), request)) {
        report = "Esend failed";
      } else {
        auto reply = read_reply(fd.get());
        report = reply ? "R" + *reply : "E" + reply.error();
      }
      std::size_t done = 0;
      while (done < report.size()) {
        const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
        if (n <= 0) ::_exit(1);
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    return ForkedLinkClient(pid, platform::Fd(fds[0]));
  }

  ForkedLinkClient(ForkedLinkClient&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), report_(std::move(other.report_)) {}
  ForkedLinkClient& operator=(ForkedLinkClient&&) = delete;
  ~ForkedLinkClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The reply body the child read, or the sentence of its failed read (a
  // connection closed without a reply, for instance). Waits at most 60 s.
  std::expected<std::string, std::string> result() {
    std::string report;
    char buffer[4096];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      pollfd p{report_.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(report_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      report.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(std::exchange(pid_, -1), &status, 0) < 0) status = -1;
    if (report.empty() || status != 0) return std::unexpected("the client reported nothing");
    if (report[0] == 'R') return report.substr(1);
    return std::unexpected(report.substr(1));
  }

 private:
  ForkedLinkClient(pid_t pid, platform::Fd report) noexcept
      : pid_(pid), report_(std::move(report)) {}
  pid_t pid_;
  platform::Fd report_;
};

}  // namespace testing_support
