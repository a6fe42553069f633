// A scripted desktop side of a link channel, in a process of its own: it
// binds a Unix socket at a path the test chooses, answers the first
// connection with raw bytes the test scripts (a whole frame, a lying length,
// nothing at all) and reports every byte it read. Being a process, it can
// bind as the test's user and drop to another uid before it listens (the
// peer credentials a client sees are fixed at listen), which a test thread
// could not do without changing the whole test process.
// Header-only, POSIX only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// Replaced in a scripted reply by the request id of the request that came
// (a UUID: the same length, so a frame's length stays right).
inline constexpr std::string_view echo = "eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee";

struct LinkScript {
  // Sent after a whole request frame arrived: normally a frame (see frame()).
  std::string reply;
  // Never answer: hold the connection open until the server is stopped.
  bool silent = false;
  // Never accept: connections wait in the listen queue until it is full.
  bool never_accepts = false;
  // Mode of the socket file before listening.
  mode_t socket_mode = 0600;
  // Drop to this uid (and gid) between bind and listen (needs root).
  std::optional<uid_t> listen_as;

  static LinkScript answering(std::string reply) {
    LinkScript script;
    script.reply = std::move(reply);
    return script;
  }
  static LinkScript never_answering() {
    LinkScript script;
    script.silent = true;
    return script;
  }

  // A frame: the body's length (4 bytes, little-endian), then the body.
  static std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
    return out + body;
  }
};

class ScriptedLinkServer {
 public:
  ScriptedLinkServer(const std::filesystem::path& socket_path, LinkScript script)
      : path_(socket_path) {
    int ready[2];
    int report[2];
    int halt[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
        ::pipe2(halt, O_CLOEXEC) != 0)
      std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      ::close(halt[1]);
      serve(socket_path, script, ready[1], report[1], halt[0]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    ::close(halt[0]);
    report_ = report[0];
    halt_ = halt[1];
    char byte = 0;
    const bool up = read_bounded(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!up) std::abort();
  }
  ScriptedLinkServer(const ScriptedLinkServer&) = delete;
  ScriptedLinkServer& operator=(const ScriptedLinkServer&) = delete;
  ~ScriptedLinkServer() { stop(); }

  // Ends the server, removes its socket and returns every byte it read from
  // its client.
  const std::string& received() {
    stop();
    return received_;
  }

 private:
  static constexpr int bound_ms = 120'000;

  // Reads until `size` bytes, the end of the stream or the bound.
  static std::size_t read_bounded(int fd, char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, bound_ms) <= 0) break;
      const ssize_t n = ::read(fd, out + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  // Puts the request's "request_id" in place of every echo placeholder.
  static void echo_request_id(const std::string& request, std::string& reply) {
    constexpr std::string_view key = "\"request_id\":\"";
    const auto at = request.find(key);
    if (at == std::string::npos || at + key.size() + echo.size() > request.size()) return;
    const std::string id = request.substr(at + key.size(), echo.size());
    for (auto p = reply.find(echo); p != std::string::npos; p = reply.find(echo, p))
      reply.replace(p, echo.size(), id);
  }

  // The server's life: it ends its wait for a client when the test closes
  // `halt`, and reports what it read by closing `report`.
  static void serve(const std::filesystem::path& path, const LinkScript& script, int ready,
                    int report, int halt) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ::_exit(1);
    ::chmod(path.c_str(), script.socket_mode);
    if (script.listen_as) {
      if (::setresgid(*script.listen_as, *script.listen_as, *script.listen_as) != 0 ||
          ::setresuid(*script.listen_as, *script.listen_as, *script.listen_as) != 0)
        ::_exit(1);
    }
    if (::listen(listener, 4) != 0) ::_exit(1);
    (void)!::write(ready, "r", 1);

    if (script.never_accepts) {
      pollfd h{halt, POLLIN, 0};
      (void)::poll(&h, 1, bound_ms);
      ::_exit(0);
    }
    pollfd waits[2] = {{listener, POLLIN, 0}, {halt, POLLIN, 0}};
    if (::poll(waits, 2, bound_ms) <= 0 || waits[0].revents == 0) ::_exit(0);
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) ::_exit(0);
    std::string got;
    char chunk[4096];
    for (;;) {
      // A whole frame ends the request.
      if (got.size() >= 4) {
        std::uint32_t n = 0;
        std::memcpy(&n, got.data(), 4);
        if (got.size() >= 4 + std::size_t{n}) break;
      }
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, bound_ms) <= 0) break;
      const ssize_t n = ::read(client, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    (void)!::write(report, got.data(), got.size());
    ::close(report);
    if (!script.silent) {
      std::string reply = script.reply;
      echo_request_id(got, reply);
      (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Until the client has read and closed.
      pollfd c{client, POLLIN, 0};
      (void)::poll(&c, 1, bound_ms);
    } else {
      pollfd h{halt, POLLIN, 0};
      (void)::poll(&h, 1, bound_ms);
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::close(halt_);
    char chunk[4096];
    for (;;) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, bound_ms) <= 0) break;
      const ssize_t n = ::read(report_, chunk, sizeof chunk);
      if (n <= 0) break;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(report_);
    ::unlink(path_.c_str());
    pid_ = -1;
  }

  std::filesystem::path path_;
  pid_t pid_ = -1;
  int report_ = -1;
  int halt_ = -1;
  std::string received_;
};

}  // namespace testing_support
