// The host's relay in process: the browser's pipes are pipes of the test, the
// desktop program is a real endpoint in a temporary folder, and every
// deadline is on a fake clock that the test moves while the relay waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "link_desktop.hpp"
#include "link_test_queries.hpp"
#include "native_messaging.hpp"
#include "skip_missing.hpp"
#include "temp_dir.hpp"
#include "vault_client/link_endpoint.hpp"
#include "vault_client/link_reply.hpp"
#include "vault_client/link_stdio.hpp"
#include "waiting.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::wait_until;
namespace stdio = native_transport::stdio;
using namespace std::chrono_literals;
using link_test::kRequest;
using native_transport::format_text;
using native_transport::timeout_text;
using native_transport::unix_transport::LocalRequest;
using testing_support::frame_of;
using Desktop = testing_support::LinkDesktop;

// kLocked and kFillUnavailable are what the host answers by itself when no desktop gives a usable
// reply; kUnlocked is what the fake desktop sends.
const std::string kLocked = R"({"status":"channel_status","format":7,"request_id":")" + kRequest +
                            R"(","state":"locked","policy":null})";
const std::string kUnlocked = R"({"status":"channel_status","format":7,"request_id":")" + kRequest +
                              R"(","state":"unlocked","policy":"strict"})";
const std::string kFillUnavailable =
    R"({"status":"denied","format":2,"request_id":")" + kRequest + R"(","reason":"unavailable"})";

// A valid query body for the operation, taken from the shared test queries and written as compact
// JSON.
std::string query_body(std::string_view operation) {
  return link_test::query_json(operation).dump();
}

// Gives the number of bytes waiting in the pipe per FIONREAD, or -1 when the ioctl fails. -1 never
// equals zero, so a failed ioctl never counts as drained.
int unread_bytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// The thread sleeps inside poll(2): it has taken its deadline for the wait.
bool blocked_in_poll(pid_t tid) {
  // Reads the number at the start of the task's syscall file. Only poll and ppoll count, so a
  // thread that is running or sits in any other call is not yet waiting.
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  syscall_file >> number;
  return number == SYS_poll || number == SYS_ppoll;
}

// clock is kept by address, so the fake clock must outlive the relay that uses it.
stdio::RelayIo relay_io(int input, int output, const platform::Clock& clock, fs::path program) {
  stdio::RelayIo io;
  io.input = input;
  io.output = output;
  io.clock = &clock;
  io.desktop_program = std::move(program);
  return io;
}

// The relay on its own thread, between the test's two pipes.
class Relay {
 public:
  // Starts relay_stdio on a thread that first records its kernel thread id. The constructor waits
  // for that id, because waiting() looks the thread up in /proc by it. The default program
  // /bin/true exists and can be run.
  Relay(const fs::path& directory, const platform::Clock& clock, fs::path program = "/bin/true") {
    const auto io = relay_io(input_.read_end(), output_.write_end(), clock, std::move(program));
    thread_ = std::thread([this, directory, io] {
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      result_ = stdio::relay_stdio(stdio::allowed_origin(), directory, io);
      done_ = true;
    });
    wait_until([&] { return tid_.load() != 0; });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    // Closing the browser's write end gives the relay end of input, so relay_stdio returns before
    // join.
    input_.close_write();
    if (thread_.joinable()) thread_.join();
  }

  void send(std::string_view bytes) { testing_support::write_bytes(input_.write_end(), bytes); }
  void send_frame(std::string_view body) { send(frame_of(body)); }

  // The relay has taken everything sent so far and waits in poll(2).
  bool waiting() {
    // Only after both conditions hold may the test advance the fake clock and be sure the relay
    // works from the new time; an advance made earlier could be read before the wait began.
    return wait_until(
        [&] { return unread_bytes(input_.read_end()) == 0 && blocked_in_poll(tid_); });
  }

  // The next reply frame's body, or nothing when none comes.
  std::optional<std::string> reply() {
    return testing_support::read_frame_body(output_.read_end());
  }

  // The browser closes its end; the relay's result.
  std::expected<void, std::string> finish() {
    // ended() calls this after the thread is done, and the joinable checks here and in the
    // destructor keep the thread from being joined twice.
    input_.close_write();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // The relay's result once it ended by itself.
  std::expected<void, std::string> ended() {
    // done_ is set by the relay thread itself, so this tells a relay that ended on its own apart
    // from one ended by closing its input.
    wait_until([&] { return done_.load(); });
    return finish();
  }

  // True when no reply bytes wait in the output pipe. It means "nothing was written" only once the
  // relay has ended.
  bool nothing_written() { return unread_bytes(output_.read_end()) == 0; }

 private:
  testing_support::Pipe input_;
  testing_support::Pipe output_;
  // tid_ and done_ are written by the relay thread and read by the test thread, hence atomic;
  // result_ is read only after join.
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::expected<void, std::string> result_;
  std::thread thread_;
};

class StdioRelay : public ::testing::Test {
 protected:
  testing_support::TempDir temp;
  testing_support::FakeClock clock;
  // The folder where the fake desktop makes its channel and where each relay looks for it.
  fs::path link_directory = temp.path() / "browser";
};

TEST_F(StdioRelay, WithoutADesktopProgramEachRequestGetsTheHostsOwnReplyInOrder) {
  Relay relay(link_directory, clock);
  // Both frames arrive in a single write, so the relay must split them itself and answer them in
  // order.
  relay.send(frame_of(query_body("channel_status")) + frame_of(query_body("fill")));
  EXPECT_EQ(relay.reply(), kLocked);
  EXPECT_EQ(relay.reply(), kFillUnavailable);
  EXPECT_TRUE(relay.finish());
}

TEST_F(StdioRelay, ForwardsToTheDesktopAndPassesOnOnlyRepliesThatFit) {
  struct Case {
    const char* name;
    std::string desktop_reply;
    std::string expected;
  };
  // Each unfitting desktop reply is dropped and replaced by the host's own locked status. A reply
  // one byte over the limit is dropped even though it is only spaces.
  const Case cases[] = {
      {"fitting reply", kUnlocked, kUnlocked},
      {"another request id",
       R"({"status":"channel_status","format":7,"request_id":")" + link_test::kItem +
           R"(","state":"unlocked","policy":"strict"})",
       kLocked},
      {"unknown member",
       R"({"status":"channel_status","format":7,"request_id":")" + kRequest +
           R"(","state":"unlocked","policy":"strict","note":1})",
       kLocked},
      {"reply over the frame limit", std::string(native_transport::reply_limit + 1, ' '), kLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop(link_directory);
    desktop.serve([&](const LocalRequest&) { return c.desktop_reply; });
    Relay relay(link_directory, clock);
    relay.send_frame(query_body("channel_status"));
    EXPECT_EQ(relay.reply(), c.expected);
    EXPECT_TRUE(relay.finish());
    desktop.join();
    // served() being 1 shows that the relay did reach the desktop even when it dropped the
    // desktop's reply.
    EXPECT_EQ(desktop.served(), 1);
  }
}

TEST_F(StdioRelay, UnsafeChannelFilesAreNeverConnectedTo) {
  struct Case {
    const char* name;
    std::function<void(const Desktop&)> spoil;
    bool needs_root;
  };
  // Each spoil loosens the channel: a folder others may read and enter, a socket anyone may write,
  // or a socket owned by another user id. The relay then answers as though no desktop were there.
  const Case cases[] = {
      {"directory 0755", [&](const Desktop&) { ::chmod(link_directory.c_str(), 0755); }, false},
      {"socket 0666", [](const Desktop& d) { ::chmod(d.socket_path().c_str(), 0666); }, false},
      {"socket of another user",
       [](const Desktop& d) { ::lchown(d.socket_path().c_str(), 65534, 65534); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing a file's owner needs root, so that case is skipped for other users.
    if (c.needs_root) REQUIRE_OR_SKIP(::geteuid() == 0, "root, to hand a socket to another user");
    Desktop desktop(link_directory);
    c.spoil(desktop);
    Relay relay(link_directory, clock);
    relay.send(frame_of(query_body("channel_status")) + frame_of(query_body("fill")));
    EXPECT_EQ(relay.reply(), kLocked);
    EXPECT_EQ(relay.reply(), kFillUnavailable);
    EXPECT_TRUE(relay.finish());
    // No connection is waiting at the endpoint, so the relay never connected to the loosened
    // channel.
    EXPECT_FALSE(desktop.connection_waiting());
    // Made safe again, so the endpoint cleans up after itself.
    ::chmod(link_directory.c_str(), 0700);
    ::chmod(desktop.socket_path().c_str(), 0600);
    ::lchown(desktop.socket_path().c_str(), ::geteuid(), ::getegid());
  }
}

TEST_F(StdioRelay, RequestBodiesUpTo16384BytesAreForwarded) {
  Desktop desktop(link_directory);
  desktop.serve([&](const LocalRequest&) { return kUnlocked; });
  Relay relay(link_directory, clock);
  std::string body = query_body("channel_status");
  // Padding with spaces up to exactly request_limit gives the largest body that is still
  // forwarded.
  body.resize(native_transport::request_limit, ' ');
  relay.send_frame(body);
  EXPECT_EQ(relay.reply(), kUnlocked);
  EXPECT_TRUE(relay.finish());
  desktop.join();

  // The desktop was joined above, so if this relay connected at all, a connection would be left
  // waiting.
  Relay over(link_directory, clock);
  body.push_back(' ');
  over.send_frame(body);
  EXPECT_ERROR(over.ended(), format_text);
  EXPECT_TRUE(over.nothing_written());
  EXPECT_FALSE(desktop.connection_waiting());
}

TEST_F(StdioRelay, BadFramesEndTheRelayWithoutAReply) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view error;
  };
  // The first four bytes are the frame's length header. Here they are overwritten to announce the
  // size the case name gives, and no body follows.
  const std::string huge_header = frame_of("").replace(0, 4, std::string("\0\0\0\4", 4));
  // Input that ends partway through a frame fails with timeout_text, while a complete but wrong
  // frame fails with format_text. No case writes a reply.
  const Case cases[] = {
      {"empty frame", frame_of(""), format_text},
      // 64 MiB is refused from the header alone: the body is never awaited.
      {"64 MiB announced", huge_header, format_text},
      {"input ends inside the header", std::string("\x10\0", 2), timeout_text},
      {"input ends inside the body", frame_of(query_body("fill")).substr(0, 20), timeout_text},
      {"not JSON", frame_of("hello"), format_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(link_directory, clock);
    relay.send(c.bytes);
    // finish closes the input, which is what cuts off the two incomplete frames.
    EXPECT_ERROR(relay.finish(), c.error);
    EXPECT_TRUE(relay.nothing_written());
  }
}

TEST_F(StdioRelay, UnlockRequestsStartTheDesktopProgram) {
  const std::string request =
      R"({"format":6,"operation":"unlock","request_id":")" + kRequest + R"("})";
  // The relay writes this answer itself, with members in name order. launched says whether the
  // desktop program could be started.
  const auto answer = [&](bool launched) {
    return R"({"format":6,"launched":)" + std::string(launched ? "true" : "false") +
           R"(,"request_id":")" + kRequest + R"(","status":"unlock"})";
  };
  struct Case {
    const char* name;
    fs::path program;
    std::string body;
    bool launched;
  };
  const fs::path not_executable = temp.path() / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // Only an existing executable at an absolute path counts as started. The relay still answers,
  // with launched false, and ends without error for a missing file, a file without the execute
  // bit, an empty path, or a relative name.
  const Case cases[] = {
      {"started", "/bin/true", request, true},
      {"array form", "/bin/true", R"([6,"unlock",")" + kRequest + R"("])", true},
      {"no such program", temp.path() / "quillet-desktop", request, false},
      {"not executable", not_executable, request, false},
      // The test program's folder has no desktop program beside it.
      {"nothing beside this program", "", request, false},
      {"relative path", "quillet-desktop", request, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(link_directory, clock, c.program);
    relay.send_frame(c.body);
    EXPECT_EQ(relay.reply(), answer(c.launched));
    EXPECT_TRUE(relay.finish());
  }
}

TEST_F(StdioRelay, NearUnlockRequestsFailAsQueries) {
  // Each body differs from a valid unlock request in one place: the id's case or value, the
  // format, or an extra member. Each one ends the relay with format_text and no reply.
  const char* bodies[] = {
      R"({"format":6,"operation":"unlock","request_id":"22222222-2222-4222-8222-22222222222A"})",
      R"({"format":6,"operation":"unlock","request_id":"00000000-0000-0000-0000-000000000000"})",
      R"({"format":5,"operation":"unlock","request_id":"22222222-2222-4222-8222-222222222222"})",
      R"({"format":6,"operation":"unlock","request_id":"22222222-2222-4222-8222-222222222222","x":1})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Relay relay(link_directory, clock);
    relay.send_frame(body);
    EXPECT_ERROR(relay.ended(), format_text);
    EXPECT_TRUE(relay.nothing_written());
  }
}

TEST_F(StdioRelay, AFrameMustBeCompleteWithinThreeSecondsOfItsFirstByte) {
  for (const auto late : {false, true}) {
    SCOPED_TRACE(late ? "at 3 s" : "just before 3 s");
    Relay relay(link_directory, clock);
    const std::string frame = frame_of(query_body("channel_status"));
    // The first byte starts the frame's three-second deadline. waiting() makes sure the relay has
    // taken that byte and entered poll before the clock moves.
    relay.send(frame.substr(0, 1));
    ASSERT_TRUE(relay.waiting());
    // At one nanosecond short of 3 s the rest still counts, while at exactly 3 s it is too late,
    // so the bound is exclusive.
    clock.advance(late ? platform::Uptime(3s) : platform::Uptime(3s) - 1ns);
    relay.send(frame.substr(1));
    if (late) {
      EXPECT_ERROR(relay.ended(), timeout_text);
      EXPECT_TRUE(relay.nothing_written());
    } else {
      EXPECT_EQ(relay.reply(), kLocked);
      EXPECT_TRUE(relay.finish());
    }
  }
}

TEST_F(StdioRelay, TheSessionEndsAfterAnHour) {
  const std::string frame = frame_of(query_body("channel_status"));
  {
    SCOPED_TRACE("no frame for an hour");
    Relay relay(link_directory, clock);
    ASSERT_TRUE(relay.waiting());
    // With no frame started, the hour counts from the relay's start.
    clock.advance(3600s);
    relay.send(frame);
    EXPECT_ERROR(relay.ended(), timeout_text);
    EXPECT_TRUE(relay.nothing_written());
  }
  {
    SCOPED_TRACE("a frame still arriving at the end");
    Relay relay(link_directory, clock);
    ASSERT_TRUE(relay.waiting());
    // A frame begun at 3599 s and finished at 3600 s still fails, because the hour bounds the
    // whole session, not only when frames begin.
    clock.advance(3599s);
    relay.send(frame.substr(0, 2));
    ASSERT_TRUE(relay.waiting());
    clock.advance(1s);
    relay.send(frame.substr(2));
    EXPECT_ERROR(relay.ended(), timeout_text);
    EXPECT_TRUE(relay.nothing_written());
  }
  {
    SCOPED_TRACE("the desktop answers after the end");
    Desktop desktop(link_directory);
    Relay relay(link_directory, clock);
    // The desktop moves the clock past the hour before answering. Even this fitting reply is then
    // not passed on: the relay ends with timeout_text rather than falling back to its own answer.
    desktop.serve([&](const LocalRequest&) {
      clock.advance(3600s);
      return kUnlocked;
    });
    relay.send_frame(query_body("channel_status"));
    EXPECT_ERROR(relay.ended(), timeout_text);
    EXPECT_TRUE(relay.nothing_written());
    desktop.join();
  }
}

TEST_F(StdioRelay, RepliesUpToTheFrameLimitReachTheBrowser) {
  // A candidates reply of exactly `size` bytes, rows filled with four-byte
  // characters; built with the reply writer, which adds no check.
  const auto reply_of_size = [](std::size_t size) {
    // `bytes` of text in at most `chars` characters, four-byte ones first.
    const auto text_of = [](std::size_t bytes, std::size_t chars) {
      // Worked example: text_of(1000, 300) gives wide = (700 + 2) / 3 = 234, which is 936 bytes,
      // plus 64 'u'. That makes 1000 bytes in 298 characters.
      const std::size_t wide = bytes > chars ? (bytes - chars + 2) / 3 : 0;
      std::string out;
      for (std::size_t i = 0; i < wide; ++i) out += "\xF0\x9F\x94\x91";  // U+1F511
      return out.append(bytes - 4 * wide, 'u');
    };
    native_transport::Reply reply{1, kRequest, native_transport::Reply::Candidates{}};
    auto& rows = std::get<native_transport::Reply::Candidates>(reply.body).candidates;
    // Each round measures the reply with a one-character title and an empty username. need is then
    // exactly the bytes still missing, and appending it after the title's "t" lands on size, since
    // neither 'u' nor the key character needs escaping.
    for (int n = 1;; ++n) {
      char id[37];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
      rows.push_back({id, 1, core::SecretText("t"), core::SecretText(""), link_test::kTop});
      const std::size_t need = size - native_transport::write_reply(reply).view().size();
      // A username takes up to 1200 bytes, a title up to 799 more; a row that
      // cannot take the rest takes 1200 and leaves room for the next row.
      const std::size_t user = std::min<std::size_t>(need, 1200);
      rows.back().username = core::SecretText(text_of(user, 300));
      if (need - user > 799) continue;
      rows.back().title = core::SecretText("t" + text_of(need - user, 199));
      break;
    }
    return std::string(native_transport::write_reply(reply).view());
  };

  const std::string largest = reply_of_size(native_transport::reply_limit);
  ASSERT_EQ(largest.size(), native_transport::reply_limit);
  const std::string too_large = reply_of_size(native_transport::reply_limit + 1);
  ASSERT_EQ(too_large.size(), native_transport::reply_limit + 1);

  const std::string own =
      R"({"status":"denied","format":1,"request_id":")" + kRequest + R"(","reason":"unavailable"})";
  // The reply of exactly reply_limit bytes reaches the browser unchanged. The one a byte larger is
  // dropped, and the host's own candidates denial goes out instead.
  for (const auto* desktop_reply : {&largest, &too_large}) {
    Desktop desktop(link_directory);
    desktop.serve([&](const LocalRequest&) { return *desktop_reply; });
    Relay relay(link_directory, clock);
    relay.send_frame(query_body("candidates"));
    EXPECT_EQ(relay.reply(), desktop_reply == &largest ? largest : own);
    EXPECT_TRUE(relay.finish());
    desktop.join();
  }
}

TEST_F(StdioRelay, TheDescriptorsFlagsAreRestored) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  ::close(input[1]);
  // The flags are read before the run and compared after it, so any change relay_stdio makes to
  // either descriptor must be undone before it returns.
  const int input_flags = ::fcntl(input[0], F_GETFL);
  const int output_flags = ::fcntl(output[1], F_GETFL);
  ASSERT_TRUE(stdio::relay_stdio(stdio::allowed_origin(), link_directory,
                                 relay_io(input[0], output[1], clock, "/bin/true")));
  EXPECT_EQ(::fcntl(input[0], F_GETFL), input_flags);
  EXPECT_EQ(::fcntl(output[1], F_GETFL), output_flags);
  // Any origin other than allowed_origin() is refused with format_text.
  EXPECT_ERROR(
      stdio::relay_stdio("chrome-extension://ahjmeekaplkbfnmkmclnkjgieclddkof", link_directory,
                         relay_io(input[0], output[1], clock, "/bin/true")),
      format_text);
  // Not a pipe: a regular file as standard output.
  const int file = ::open((temp.path() / "out").c_str(), O_CREAT | O_WRONLY, 0600);
  // A regular file as output ends the relay with timeout_text, and the input's flags must still be
  // restored after that failure.
  EXPECT_ERROR(stdio::relay_stdio(stdio::allowed_origin(), link_directory,
                                  relay_io(input[0], file, clock, "/bin/true")),
               timeout_text);
  EXPECT_EQ(::fcntl(input[0], F_GETFL), input_flags);
  // output[0] is never read, but it is closed here with the others; input[1] was closed earlier.
  for (int fd : {input[0], output[0], output[1], file}) ::close(fd);
}

}  // namespace
