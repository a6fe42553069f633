/*
 * Tests LocalEndpoint and LocalRequest over real Unix stream sockets in a temporary folder. They
 * cover binding a private channel folder that holds link.sock and link.lock, and refusing unsafe
 * folders, sockets that are not a stale one of ours, and a second endpoint. They also cover
 * reading one framed query per connection and closing bad, late or foreign connections with no
 * reply. The helpers use lstat so symlinks are judged as themselves, and they fork clients whose
 * exit status reports what each client saw. Polls are bounded, so a client that never connects
 * fails a test instead of hanging it. Tests that chown files to another uid run only as root, and
 * the last two check how channel folders come from the password database home.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "link_client.hpp"
#include "link_test_queries.hpp"
#include "nss_home.hpp"
#include "skip_missing.hpp"
#include "temp_dir.hpp"
#include "vault_client/link_endpoint.hpp"
#include "waiting.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native_transport::format_text;
using native_transport::timeout_text;
using native_transport::unix_transport::connection_ended_text;
using native_transport::unix_transport::Deadline;
using native_transport::unix_transport::end_unconfirmed_text;
using native_transport::unix_transport::LocalEndpoint;
using native_transport::unix_transport::LocalRequest;
using native_transport::unix_transport::location_taken_text;
using testing_support::connect_link;

// This value serves as both uid and gid of the other user in the root-only tests.
constexpr uid_t nobody = 65534;

// Tests that hand files to another user need root.
#define REQUIRE_ROOT()                                                         \
  do {                                                                         \
    if (::geteuid() != 0) SKIP_MISSING("root, to hand files to another user"); \
  } while (false)

// A path lstat cannot reach yields 0. Its type and permission checks then fail, instead of reading
// an unset struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// The inode number tells whether a file at the same path was left alone or replaced by a new one.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A socket file at `path`: listening when `live`, else left behind by a
// process that went away.
platform::Fd socket_at(const fs::path& path, bool live, mode_t mode = 0600) {
  // sockaddr_un is zero-initialised, so copying only the path's bytes leaves a terminating zero as
  // long as the path is shorter than sun_path (108 bytes on Linux).
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    std::abort();
  ::chmod(path.c_str(), mode);
  // Only a live socket listens and is returned. Otherwise fd goes out of scope at the return,
  // leaving just the bound file behind.
  if (live) {
    ::listen(fd.get(), 4);
    return fd;
  }
  return {};
}

// Writes a regular file, where a socket would be expected, with an exact mode.
void write_file(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

// Runs `client` in a child process; its return value is the exit status.
template <class F>
pid_t fork_client(F&& client) {
  // The child ends with _exit, so it runs no atexit handlers and no gtest teardown that belong to
  // the parent.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(client());
  return pid;
}

// A normal exit gives its code. A signal gives 128 plus its number, so SIGKILL (9) reads as 137. A
// failed waitpid gives -1.
int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The poll is bounded by generous_bound. A peer that never writes or closes makes this return
// false rather than block.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  const auto bound = std::chrono::milliseconds(testing_support::generous_bound);
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

std::string body_of(std::string_view operation) {
  return link_test::query_json(operation).dump();
}

class Endpoint : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  fs::path channel = tmp.path() / "browser";
  fs::path sock = channel / "link.sock";
  fs::path lock = channel / "link.lock";

  // A test cannot go on without its endpoint, so a failed bind is recorded and the run aborts.
  LocalEndpoint bound(const platform::Clock& clock = platform::system_clock()) {
    auto endpoint = LocalEndpoint::bind(channel, clock);
    if (!endpoint) {
      ADD_FAILURE() << endpoint.error();
      std::abort();
    }
    return std::move(*endpoint);
  }

  // Accepts the connection a client has made (or is making).
  std::expected<LocalRequest, std::string> accept(
      LocalEndpoint& endpoint, const Deadline& read_deadline = testing_support::link_deadline()) {
    // accept_ready runs only once the listener is readable, so it always finds a pending
    // connection.
    if (!wait_readable(endpoint.listener())) return std::unexpected("nobody connected");
    return endpoint.accept_ready(read_deadline);
  }
};

TEST_F(Endpoint, BindMakesAPrivateChannelAndDropClearsIt) {
  {
    auto endpoint = bound();
    // Masking with 07777 drops the file type bits, leaving only the permission bits bind set.
    EXPECT_EQ(mode_of(channel) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
    EXPECT_EQ(mode_of(sock) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(mode_of(lock)));
    EXPECT_EQ(mode_of(lock) & 07777, 0600u);
    EXPECT_TRUE(endpoint.check());
  }
  EXPECT_FALSE(present(channel)) << "a folder bind made goes with the endpoint";

  // The folder is made by the test this time, so dropping the endpoint must remove only the socket
  // and lock it made.
  ASSERT_EQ(::mkdir(channel.c_str(), 0700), 0);
  { auto endpoint = bound(); }
  EXPECT_TRUE(present(channel)) << "a folder that was there stays";
  EXPECT_FALSE(present(sock));
  EXPECT_FALSE(present(lock));
}

TEST_F(Endpoint, RefusesUnsafeDirectories) {
  ASSERT_EQ(::mkdir((tmp.path() / "open").c_str(), 0755), 0);
  ::chmod((tmp.path() / "open").c_str(), 0755);
  ASSERT_EQ(::mkdir((tmp.path() / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (tmp.path() / "link").c_str()), 0);
  // The cases are an open folder, a symlink to a private folder, a relative path, a path through
  // "..", and an empty path. bind refuses each with format_text.
  for (const fs::path& directory :
       {tmp.path() / "open", tmp.path() / "link", fs::path("relative/browser"),
        tmp.path() / "real" / ".." / "real", fs::path()}) {
    SCOPED_TRACE(directory);
    EXPECT_ERROR(LocalEndpoint::bind(directory), format_text);
  }
  EXPECT_FALSE(present(tmp.path() / "real" / "link.lock")) << "nothing made through the link";
}

TEST_F(Endpoint, RefusesADirectoryOfAnotherUser) {
  REQUIRE_ROOT();
  ASSERT_EQ(::mkdir(channel.c_str(), 0700), 0);
  ASSERT_EQ(::chown(channel.c_str(), nobody, nobody), 0);
  EXPECT_ERROR(LocalEndpoint::bind(channel), format_text);
}

TEST_F(Endpoint, RemovesOnlyAStaleSocketOfOurs) {
  ASSERT_EQ(::mkdir(channel.c_str(), 0700), 0);
  // A socket of ours with mode 0600 and no listener counts as stale, and bind may replace it.
  socket_at(sock, /*live=*/false);
  {
    auto endpoint = LocalEndpoint::bind(channel);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  }

  struct Case {
    const char* name;
    std::function<platform::Fd()> make;
  };
  // Each case places something bind must not remove: a socket that still listens, a stale one with
  // mode 0644, and a regular file.
  const Case cases[] = {
      {"live", [&] { return socket_at(sock, /*live=*/true); }},
      {"mode 0644", [&] { return socket_at(sock, /*live=*/false, 0644); }},
      {"plain file",
       [&] {
         write_file(sock, 0600);
         return platform::Fd();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // holder keeps the live listener open while bind runs. For the other cases it is empty.
    const platform::Fd holder = c.make();
    const ino_t before = inode_of(sock);
    EXPECT_ERROR(LocalEndpoint::bind(channel), location_taken_text);
    EXPECT_EQ(inode_of(sock), before) << "left untouched";
    ::unlink(sock.c_str());
  }
}

TEST_F(Endpoint, LeavesASocketOfAnotherUser) {
  REQUIRE_ROOT();
  ASSERT_EQ(::mkdir(channel.c_str(), 0700), 0);
  socket_at(sock, /*live=*/false);
  // lchown changes the socket file itself. Its other owner is enough for bind to leave it in
  // place.
  ASSERT_EQ(::lchown(sock.c_str(), nobody, nobody), 0);
  EXPECT_ERROR(LocalEndpoint::bind(channel), location_taken_text);
  EXPECT_TRUE(present(sock));
}

TEST_F(Endpoint, OneEndpointPerChannelAcrossProcesses) {
  auto first = bound();
  EXPECT_ERROR(LocalEndpoint::bind(channel), location_taken_text);
  // The child exits 0 only when its bind is refused with location_taken_text, so a bind from
  // another process meets the same refusal.
  const pid_t child = fork_client([&] {
    auto second = LocalEndpoint::bind(channel);
    return !second && second.error() == location_taken_text ? 0 : 1;
  });
  EXPECT_EQ(exit_status(child), 0);
  // check() still passes, showing the refused binds removed neither socket nor lock.
  EXPECT_TRUE(first.check()) << "the refused binds removed nothing";
}

TEST_F(Endpoint, DropRemovesNothingThatWasReplaced) {
  {
    auto endpoint = bound();
    // The endpoint's socket is unlinked and a live one is bound at the same path. check() sees
    // that the file is not its own.
    ASSERT_EQ(::unlink(sock.c_str()), 0);
    // other stays open until the endpoint is dropped, so the replacement is still live at that
    // moment.
    const platform::Fd other = socket_at(sock, /*live=*/true);
    EXPECT_ERROR(endpoint.check(), format_text);
  }
  EXPECT_TRUE(present(sock)) << "another server's socket survives";
  EXPECT_TRUE(present(lock));
  ::unlink(sock.c_str());
  ::unlink(lock.c_str());
  // rmdir succeeds only on an empty folder, proving socket and lock were the only files left.
  ASSERT_EQ(::rmdir(channel.c_str()), 0);

  {
    auto endpoint = bound();
    // The bound folder is moved away and a new one made at its path. Dropping the endpoint must
    // leave the new folder, since it did not make it.
    ASSERT_EQ(::rename(channel.c_str(), (tmp.path() / "moved").c_str()), 0);
    ASSERT_EQ(::mkdir(channel.c_str(), 0700), 0);
  }
  EXPECT_TRUE(present(channel)) << "a new folder at the same path is not ours to remove";
}

TEST_F(Endpoint, SocketPathLimit) {
  // "/link.sock" plus the folder: 107 bytes fit the address, 108 do not.
  const std::size_t base = tmp.path().native().size() + 1 + std::string_view("/link.sock").size();
  const fs::path fits = tmp.path() / std::string(107 - base, 'a');
  const fs::path too_long = tmp.path() / std::string(108 - base, 'b');
  {
    auto endpoint = LocalEndpoint::bind(fits);
    EXPECT_TRUE(endpoint.has_value()) << endpoint.error();
  }
  // A path one byte too long fails at bind, with timeout_text.
  EXPECT_ERROR(LocalEndpoint::bind(too_long), timeout_text);
}

TEST_F(Endpoint, ServesOneRequestToAClientInAnotherProcess) {
  auto endpoint = bound();
  // Exit codes 1, 2 and 3 tell which step failed: connecting and sending, the reply's exact bytes,
  // or the close after the reply.
  const pid_t child = fork_client([&] {
    const platform::Fd fd = connect_link(sock);
    if (!fd.valid() || !testing_support::send_request(fd.get(), body_of("candidates"))) return 1;
    auto reply = testing_support::read_reply(fd.get());
    const std::string expected = R"({"status":"denied","format":1,"request_id":")" +
                                 link_test::kRequest + R"(","reason":"cancelled"})";
    if (!reply || *reply != expected) return 2;
    char byte = 0;
    // A read of 0 bytes after a readable poll is end of file. The server closed right after its
    // one reply.
    return wait_readable(fd.get()) && ::read(fd.get(), &byte, 1) == 0
               ? 0
               : 3;  // closed after the reply
  });
  auto request = accept(endpoint);
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->query().operation_name(), "candidates");
  // check_live passes while the client waits, with nothing extra sent.
  EXPECT_TRUE(request->check_live());
  auto denied =
      native_transport::Reply::denied(request->query(), native_transport::DenyReason::cancelled);
  // reply consumes the request, and the child checks what arrives.
  EXPECT_TRUE(std::move(*request).reply(std::move(denied)));
  EXPECT_EQ(exit_status(child), 0);
}

TEST_F(Endpoint, ABadOrLateRequestIsClosedWithoutReply) {
  testing_support::FakeClock clock;  // stands still: a read waits out its deadline
  auto endpoint = bound();
  struct Case {
    const char* name;
    std::string send;
    std::string error;
  };
  // A silent client reaches the frame header read and times out there. A query for an unknown
  // operation is read but fails validation with format_text.
  const Case cases[] = {
      {"silent", "", "帧头读取失败：TimedOut/None；没有自动重试。"},
      {"a query of an unknown operation", R"({"operation":"unlock","format":6})",
       std::string(format_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Fd client = connect_link(sock);
    ASSERT_TRUE(client.valid());
    if (!c.send.empty()) {
      ASSERT_TRUE(testing_support::send_request(client.get(), c.send));
    }
    // A 20 ms deadline on a clock that never moves runs out as soon as a read has to wait.
    EXPECT_ERROR(accept(endpoint, Deadline(clock, clock.uptime_now() + 20ms)), c.error);
    char byte = 0;
    // Each refused connection reads end of file at once. A reply would have shown up as bytes
    // here.
    EXPECT_EQ(::read(client.get(), &byte, 1), 0) << "closed, no reply";
  }
}

TEST_F(Endpoint, CheckLiveEndsWithTheClientOrTheDeadline) {
  testing_support::FakeClock clock;
  auto endpoint = bound(clock);
  const auto serve = [&](const std::function<void(int)>& after_request) {
    const platform::Fd client = connect_link(sock);
    EXPECT_TRUE(testing_support::send_request(client.get(), body_of("fill")));
    after_request(client.get());
    auto request = accept(endpoint);
    if (!request) {
      ADD_FAILURE() << request.error();
      std::abort();
    }
    // The client Fd closes when serve's lambda returns. The dup keeps that connection open for the
    // caller, which decides when it ends.
    return std::pair(std::move(*request), ::dup(client.get()));
  };

  {
    auto [request, client] = serve([](int) {});
    const platform::Fd hold(client);
    EXPECT_TRUE(request.check_live());
    // The request's deadline is 65 s after it was read. At 65 s minus 1 ns it is still live, and
    // the next nanosecond reaches the deadline.
    clock.advance(65s - 1ns);
    EXPECT_TRUE(request.check_live());
    clock.advance(1ns);
    EXPECT_ERROR(request.check_live(), timeout_text);
  }
  {
    // The client writes one byte after its request, so the connection carries more than one frame.
    auto [request, client] = serve([](int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); });
    const platform::Fd hold(client);
    SCOPED_TRACE("one extra byte");
    EXPECT_ERROR(request.check_live(), connection_ended_text);
  }
  {
    auto [request, client] = serve([](int) {});
    ::close(client);
    // serve's own descriptor went with its scope; the client is gone.
    EXPECT_ERROR(request.check_live(), connection_ended_text);
  }
}

TEST_F(Endpoint, ReceiverCloseWaitsForTheClientToHangUp) {
  auto endpoint = bound();
  // A client that reads the reply and hangs up.
  const pid_t child = fork_client([&] {
    const platform::Fd fd = connect_link(sock);
    if (!fd.valid() || !testing_support::send_request(fd.get(), body_of("candidates"))) return 1;
    return testing_support::read_reply(fd.get()) ? 0 : 2;
  });
  auto request = accept(endpoint);
  ASSERT_TRUE(request.has_value()) << request.error();
  // receiver_close is taken before reply consumes the request. wait() succeeds once the child
  // reads its reply and exits.
  auto watch = request->receiver_close();
  ASSERT_TRUE(watch.has_value()) << watch.error();
  auto reply =
      native_transport::Reply::denied(request->query(), native_transport::DenyReason::busy);
  ASSERT_TRUE(std::move(*request).reply(std::move(reply)));
  EXPECT_TRUE(std::move(*watch).wait());
  EXPECT_EQ(exit_status(child), 0);

  // A client that stays connected, or sends more, is not confirmed.
  for (const bool sends_more : {false, true}) {
    SCOPED_TRACE(sends_more);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const platform::Fd client(fds[1]);
    if (sends_more) {
      ASSERT_EQ(::write(client.get(), "x", 1), 1);
    }
    native_transport::unix_transport::ReceiverClose stays(
        Deadline::after(platform::system_clock(), 50ms), platform::Fd(fds[0]));
    EXPECT_ERROR(std::move(stays).wait(), end_unconfirmed_text);
  }
}

TEST_F(Endpoint, AClientOfAnotherUserIsRefusedBeforeAnythingIsRead) {
  REQUIRE_ROOT();
  auto endpoint = bound();
  // The channel is opened to the other user only while it connects.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(channel.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  int connected[2];
  ASSERT_EQ(::pipe(connected), 0);
  const pid_t child = fork_client([&] {
    ::close(connected[0]);
    // setgid comes first because, once the uid is no longer root, changing the gid would fail.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 10;
    const platform::Fd fd = connect_link(sock);
    if (!fd.valid()) return 11;
    // A valid request: had the server read it, it would have been served.
    if (!testing_support::send_request(fd.get(), body_of("candidates"))) return 12;
    if (::write(connected[1], "c", 1) != 1) return 13;
    // Closed with our request still unread: a reset, not an orderly end.
    char byte = 0;
    // A poll that times out gives got = 1, which the return treats as failure.
    const ssize_t got = wait_readable(fd.get()) ? ::read(fd.get(), &byte, 1) : 1;
    return got < 0 && errno == ECONNRESET ? 0 : 14;
  });
  ::close(connected[1]);
  char byte = 0;
  // The parent blocks until the child has sent its request. Only then are the modes put back and
  // the connection accepted.
  ASSERT_EQ(::read(connected[0], &byte, 1), 1) << "the client did not connect";
  ::close(connected[0]);
  ASSERT_EQ(::chmod(sock.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(channel.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);

  // accept refuses the connection with format_text, and the child sees a reset.
  EXPECT_ERROR(accept(endpoint), format_text);
  EXPECT_EQ(exit_status(child), 0);
}

TEST(ChannelDirectories, FromThePasswordDatabaseHome) {
  using namespace native_transport::unix_transport;
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  const std::string expected = entry->pw_dir;
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved != nullptr ? saved : "";
  ::setenv("HOME", "/nonexistent-home", 1);
  auto home = home_directory();
  // HOME is restored before any assertion, because an ASSERT failure returns early and would leave
  // the environment changed.
  if (saved != nullptr)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_EQ(home->native(), expected);

  testing_support::TempDir tmp;
  // installed_directory only joins a fixed relative path to the given home.
  EXPECT_EQ(installed_directory(tmp.path()),
            tmp.path() / ".local/share/com.orvane.passwordmanager/browser");
  const fs::path container = tmp.path() / ".local/share/K8WQ2ZV6RM.com.orvane.passwordmanager";
  // autofill_directory creates its container folder with mode 0700 but not the final autofill
  // folder.
  auto autofill = autofill_directory(tmp.path());
  ASSERT_TRUE(autofill.has_value()) << autofill.error();
  EXPECT_EQ(*autofill, container / "autofill");
  EXPECT_EQ(mode_of(container) & 07777, 0700u);
  EXPECT_FALSE(present(*autofill)) << "binding makes the last folder";

  testing_support::TempDir other;
  fs::create_directories(other.path() / ".local/share");
  // In the second home the container path is a symlink to the first container. autofill_directory
  // refuses it rather than use the folder it points to.
  ASSERT_EQ(
      ::symlink(container.c_str(),
                (other.path() / ".local/share/K8WQ2ZV6RM.com.orvane.passwordmanager").c_str()),
      0);
  EXPECT_ERROR(autofill_directory(other.path()), format_text);
}

// The desktop program's two channel services look up their folders at once
// when they start. nss_wrapper (which gives every end-to-end test its home)
// loads its files unguarded on first use, so two first lookups at the same
// moment could fail one channel: the lookups take turns. Each run is a new
// process, since only the first lookup races.
TEST(ChannelDirectories, BothChannelsFindTheirHomeWhenTheyLookAtOnce) {
  REQUIRE_OR_SKIP(e2e::NssHome::available(), "libnss-wrapper");
  e2e::NssHome home;
  ASSERT_TRUE(home.ok());
  // Sixty runs, each a fresh process, give repeated chances for the first lookups of the two
  // channels to coincide.
  for (int run = 0; run < 60; ++run) {
    const auto probe = e2e::run_tool({QUILLET_CHANNEL_HOMES_PROBE, home.home().string()},
                                     home.environment(), home.home());
    ASSERT_EQ(probe.status, 0) << "run " << run;
  }
}

}  // namespace
