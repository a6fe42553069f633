/*
 * Tests the length-prefixed frame reader and writer over a connected local stream socket pair,
 * along with the deadline-driven poll helper and the mapping of OS errors to kinds and stage
 * sentences. Each test sends raw bytes from one end and drives read_frame or write_frame on the
 * other end through a Timed reader or writer bound to a Deadline. Deadlines come from three
 * sources: the system clock with a generous bound, a FakeClock that stands still, or a clock that
 * jumps when bytes arrive. This lets time-outs be hit exactly without sleeping on real time.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "vault_client/link_frames.hpp"
#include "vault_client/platform_file.hpp"
#include "waiting.hpp"

namespace {

using namespace std::chrono_literals;
using native_transport::read_frame;
using native_transport::write_frame;
using native_transport::unix_transport::Deadline;
using native_transport::unix_transport::IoError;
using native_transport::unix_transport::IoKind;
using native_transport::unix_transport::Timed;

// Both ends of a connected stream socket.
struct Pair {
  // ours is read or written by the code under test; peer is the end the test uses to play the
  // other side.
  platform::Fd ours;
  platform::Fd peer;
  Pair() {
    int fds[2];
    // Without both ends there is nothing to test, so any failure here ends the program.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ours = platform::Fd(fds[0]);
    peer = platform::Fd(fds[1]);
    // Room for the largest reply, so single-threaded tests never block.
    const int size = 1 << 20;
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
};

// Returns how many bytes wait unread in fd's receive queue; it reports 0 if the ioctl fails, since
// n starts at 0.
std::size_t unread(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

// Fails the current test unless a single send takes every byte; the enlarged buffers make a short
// send unexpected.
void send_raw(int fd, const void* data, std::size_t size) {
  ASSERT_EQ(::send(fd, data, size, 0), static_cast<ssize_t>(size));
}

// Writes the four-byte length prefix in host byte order, exactly as the uint32 sits in memory.
void send_header(int fd, std::uint32_t length) {
  send_raw(fd, &length, sizeof length);
}

// A deadline that real time in a test never reaches, for cases that must not time out.
Deadline far() {
  return Deadline::after(platform::system_clock(), testing_support::generous_bound);
}

// A deadline `left` ahead on a clock that stands still: a poll waits exactly
// that long and then reports the time-out.
struct Stalled {
  testing_support::FakeClock clock;
  // Measured from the fake clock's current uptime, which never advances by itself.
  Deadline in(platform::Uptime left) const { return Deadline(clock, clock.uptime_now() + left); }
};

TEST(ReadFrame, LengthLimitsAtTheirEdges) {
  {
    Pair p;
    // 16384 is the largest body request_limit accepts, so this frame must come through whole.
    const std::vector<unsigned char> body(16384, 'x');
    send_header(p.peer.get(), 16384);
    send_raw(p.peer.get(), body.data(), body.size());
    Timed reader(p.ours.get(), far());
    auto read = read_frame(reader, native_transport::request_limit);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->size(), 16384u);
  }
  // Zero, one past the limit and the largest uint32 are each refused from the header alone.
  for (const std::uint32_t length : {0u, 16385u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    Pair p;
    // No body follows: a reader that tried to read one would wait and time out.
    send_header(p.peer.get(), length);
    Timed reader(p.ours.get(), far());
    EXPECT_ERROR(read_frame(reader, native_transport::request_limit),
                 native_transport::format_text);
  }
}

TEST(ReadFrame, BytesAfterTheBodyStayInTheSocket) {
  Pair p;
  send_header(p.peer.get(), 2);
  // The header announces 2 bytes, so the reader must leave '!' behind; unread confirms exactly 1
  // byte remains.
  send_raw(p.peer.get(), "{}!", 3);
  Timed reader(p.ours.get(), far());
  auto read = read_frame(reader, native_transport::request_limit);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->view(), "{}");
  EXPECT_EQ(unread(p.ours.get()), 1u);
}

TEST(ReadFrame, EachFailedStageHasItsSentence) {
  Stalled stalled;
  struct Case {
    const char* name;
    void (*peer)(int fd);
    const char* expected;
  };
  // Each peer writes a partial frame and then its end is closed: two of the four header bytes, or
  // 4 of the 10 announced body bytes. The read fails with UnexpectedEof at the stage it reached.
  const Case cases[] = {
      {"closed before the header", [](int fd) { send_raw(fd, "\x01\x00", 2); },
       "帧头读取失败：UnexpectedEof/None；没有自动重试。"},
      {"closed inside the body",
       [](int fd) {
         send_header(fd, 10);
         send_raw(fd, "{\"a\"", 4);
       },
       "帧正文读取失败：UnexpectedEof/None；没有自动重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    c.peer(p.peer.get());
    // Closing the peer after writing turns the rest of the read into end of stream.
    p.peer.reset();
    Timed reader(p.ours.get(), far());
    EXPECT_ERROR(read_frame(reader, native_transport::request_limit), c.expected);
  }

  // Silent after the header until the deadline.
  Pair silent;
  send_header(silent.peer.get(), 10);
  // The header arrives at once, so the time-out lands on the body stage after the 20ms poll.
  Timed late(silent.ours.get(), stalled.in(20ms));
  EXPECT_ERROR(read_frame(late, native_transport::request_limit),
               "帧正文读取失败：TimedOut/None；没有自动重试。");

  // A peer that goes away with our bytes unread resets the connection.
  Pair reset;
  // Sent to the peer and never read. Closing the peer then makes our next read fail with
  // ECONNRESET, which appears in the sentence as Some(errno), whereas errors made without an OS
  // code show None.
  send_raw(reset.ours.get(), "unread", 6);
  reset.peer.reset();
  Timed reader(reset.ours.get(), far());
  EXPECT_ERROR(
      read_frame(reader, native_transport::request_limit),
      "帧头读取失败：ConnectionReset/Some(" + std::to_string(ECONNRESET) + ")；没有自动重试。");
}

TEST(WriteFrame, ReplyLimitAtItsEdges) {
  Pair p;
  // 262144 bytes is the largest body reply_limit accepts; reading it back with the same limit must
  // return it byte for byte.
  const std::vector<unsigned char> largest(262144, 'y');
  ASSERT_TRUE(write_frame({p.ours.get(), far()}, largest, native_transport::reply_limit));
  Timed reader(p.peer.get(), far());
  auto read = read_frame(reader, native_transport::reply_limit);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), read->data()));

  // One byte past the limit and an empty body are both refused before any byte goes out, which
  // unread on the peer confirms.
  const std::vector<unsigned char> too_large(262145, 'y');
  EXPECT_ERROR(write_frame({p.ours.get(), far()}, too_large, native_transport::reply_limit),
               native_transport::format_text);
  EXPECT_ERROR(write_frame({p.ours.get(), far()}, {}, native_transport::reply_limit),
               native_transport::format_text);
  EXPECT_EQ(unread(p.peer.get()), 0u) << "a refused frame writes nothing";
}

// Reads the deadline itself once every byte of the frame sits in the peer's
// buffer: the last write completes exactly at the deadline.
class ArrivalClock final : public platform::Clock {
 public:
  // peer is the descriptor whose receive queue is watched; frame_bytes counts the whole frame,
  // header included.
  ArrivalClock(int peer, std::size_t frame_bytes) : peer_(peer), frame_bytes_(frame_bytes) {}
  platform::WallTime wall_now() const override { return {}; }
  platform::Uptime uptime_now() const override {
    // Reports ten seconds before the deadline until the whole frame is queued, then exactly the
    // deadline.
    return unread(peer_) >= frame_bytes_ ? deadline : deadline - 10s;
  }
  static constexpr platform::Uptime deadline = 100s;

 private:
  int peer_;
  std::size_t frame_bytes_;
};

TEST(WriteFrame, AFrameFinishedExactlyAtTheDeadlineIsLate) {
  Pair p;
  const std::string body = R"({"status":"denied"})";
  // The frame is the 4 header bytes plus the 19-byte body, 23 bytes in all.
  const ArrivalClock clock(p.peer.get(), 4 + body.size());
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  // Every write happens while time remains, but the check after the last write sees the time equal
  // to the deadline. That yields timeout_text, so finishing at the deadline counts as late.
  EXPECT_ERROR(write_frame({p.ours.get(), Deadline(clock, ArrivalClock::deadline)}, bytes,
                           native_transport::reply_limit),
               native_transport::timeout_text);
  EXPECT_EQ(unread(p.peer.get()), 4 + body.size()) << "every byte was written";
}

TEST(WriteFrame, AGonePeerIsAnErrorNotASignal) {
  // MSG_NOSIGNAL alone must protect: SIGPIPE keeps its default action, which
  // would end this test program.
  struct sigaction fallback {
  }, before{};
  // The previous SIGPIPE action is saved in before and put back at the end of the test.
  fallback.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &fallback, &before), 0);
  Pair p;
  p.peer.reset();
  const unsigned char body[] = {'{', '}'};
  // Writing to the closed pair comes back as timeout_text instead of ending the process.
  EXPECT_ERROR(write_frame({p.ours.get(), far()}, body, native_transport::reply_limit),
               native_transport::timeout_text);
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(PollUntil, TimeLeftBecomesAPollTimeout) {
  using native_transport::unix_transport::poll_timeout_ms;
  // Zero stays zero; any time left below a millisecond becomes 1, so a nonzero wait never turns
  // into an immediate poll.
  EXPECT_EQ(poll_timeout_ms(0ns), 0);
  EXPECT_EQ(poll_timeout_ms(1ns), 1);
  EXPECT_EQ(poll_timeout_ms(999'999ns), 1);
  // Above that, only whole milliseconds are kept: 1.999999ms gives 1, and 2s + 3ms + 900us gives
  // 2003.
  EXPECT_EQ(poll_timeout_ms(1'999'999ns), 1);
  EXPECT_EQ(poll_timeout_ms(2s + 3ms + 900us), 2003);
  // A year in milliseconds exceeds int, so the result is clamped to INT_MAX.
  EXPECT_EQ(poll_timeout_ms(std::chrono::hours(24 * 365)), INT_MAX);
}

TEST(PollUntil, DeadlineAndDescriptorOutcomes) {
  using native_transport::unix_transport::poll_until;
  Stalled stalled;
  Pair p;
  // Readable, with a moment left.
  send_raw(p.peer.get(), "x", 1);
  // A byte is already queued, so the poll reports ready within the 500us.
  EXPECT_TRUE(poll_until(p.ours.get(), POLLIN, stalled.in(500us)));
  // No time left: refused before polling, ready or not.
  auto none = poll_until(p.ours.get(), POLLIN, stalled.in(0ns));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), IoError::made(IoKind::TimedOut));
  // Nothing arrives.
  Pair quiet;
  // On the stalled clock the poll waits the full 5ms and then reports TimedOut.
  auto waited = poll_until(quiet.ours.get(), POLLIN, stalled.in(5ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), IoError::made(IoKind::TimedOut));
  // A hang-up while reading is the end of the stream, seen by the next read.
  quiet.peer.reset();
  EXPECT_TRUE(poll_until(quiet.ours.get(), POLLIN, far()));
  // A closed descriptor.
  const int closed = quiet.ours.release();
  ::close(closed);
  // The descriptor was released from its Fd before being closed, so polling it gives EBADF,
  // carried as an OS error.
  auto invalid = poll_until(closed, POLLIN, far());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), IoError::from_os(EBADF));
}

TEST(IoStage, KindsFromOsErrorsAndTheirTexts) {
  using native_transport::io_stage;
  using native_transport::unix_transport::kind_of_os_error;
  // Each errno maps to its own kind; EPROTO has none and becomes Uncategorized.
  EXPECT_EQ(kind_of_os_error(EACCES), IoKind::PermissionDenied);
  EXPECT_EQ(kind_of_os_error(EOPNOTSUPP), IoKind::Unsupported);
  EXPECT_EQ(kind_of_os_error(ENAMETOOLONG), IoKind::InvalidFilename);
  EXPECT_EQ(kind_of_os_error(EPROTO), IoKind::Uncategorized);
  // The sentence joins the stage text, the kind name and the OS error as Some(number), or None for
  // an error made without one.
  EXPECT_EQ(io_stage("帧头读取失败", IoError::from_os(EPIPE)),
            "帧头读取失败：BrokenPipe/Some(" + std::to_string(EPIPE) + ")；没有自动重试。");
  EXPECT_EQ(io_stage("帧正文读取失败", IoError::made(IoKind::WriteZero)),
            "帧正文读取失败：WriteZero/None；没有自动重试。");
}

}  // namespace
