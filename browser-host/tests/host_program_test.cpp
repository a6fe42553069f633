// The real quillet-browser-host, started as a browser starts it: pipes for
// its standard streams, the extension's origin as its argument, and a home of
// its own answered by the password database through nss_wrapper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "link_desktop.hpp"
#include "native_messaging.hpp"
#include "nss_home.hpp"
#include "skip_missing.hpp"
#include "temp_dir.hpp"
#include "vault_client/link_endpoint.hpp"
#include "vault_client/link_stdio.hpp"
#include "waiting.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::wait_until;
using namespace std::chrono_literals;
using e2e::ChildProcess;
using testing_support::frame_of;
using testing_support::Pipe;

// The query and both replies share one request id, so a relayed reply can be compared with the
// expected one as a whole string.
const std::string kOrigin(native_transport::stdio::allowed_origin());
const std::string kRequest = "22222222-2222-4222-8222-222222222222";
const std::string kStatusQuery =
    R"({"operation":"channel_status","format":7,"request_id":")" + kRequest + R"("})";
// Expected in the unlock test, where no desktop program serves the channel.
const std::string kLocked = R"({"status":"channel_status","format":7,"request_id":")" + kRequest +
                            R"(","state":"locked","policy":null})";
// What the fake desktop returns verbatim, so the host's relaying is checked byte for byte.
const std::string kUnlocked = R"({"status":"channel_status","format":7,"request_id":")" + kRequest +
                              R"(","state":"unlocked","policy":"strict"})";

// One end of a pseudo-terminal pair: the program's side and the test's side.
struct Terminal {
  // -1 until opened; main_side stays with the test, program_side is handed to the host as a
  // stream.
  int main_side = -1;
  int program_side = -1;
  Terminal() {
    main_side = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On any failure program_side stays -1, so ok() is false and the tests that need a terminal
    // skip.
    if (main_side < 0 || ::grantpt(main_side) != 0 || ::unlockpt(main_side) != 0) return;
    // O_NOCTTY keeps the test from taking the terminal as its controlling terminal.
    program_side = ::open(::ptsname(main_side), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    for (int fd : {main_side, program_side})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return program_side >= 0; }
  // Zero timeout: true only if bytes are already waiting, which is why it is asked only after the
  // host has exited.
  bool has_output() const {
    pollfd p{main_side, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }
};

// O_CREAT with mode 0600 lets a path that does not exist yet be opened, read-only as an empty
// file.
int open_file(const fs::path& path, int flags) {
  return ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
}

class HostProgram : public ::testing::Test {
 protected:
  // Every test relies on the home nss_wrapper gives, so without it the whole fixture skips.
  void SetUp() override { REQUIRE_OR_SKIP(e2e::NssHome::available(), "libnss-wrapper"); }

  // Starts the host with these standard streams and waits for its status.
  std::optional<int> run(std::vector<std::string> args, std::array<int, 3> fds,
                         const fs::path& program = QUILLET_HOST_PROGRAM) {
    ChildProcess host(program, std::move(args), fds, home.environment());
    return host.wait();
  }

  e2e::NssHome home;
  testing_support::TempDir scratch;
};

// Refused: no argument, the origin in upper case, one character short, with a trailing space,
// repeated, followed by a flag, and with invalid UTF-8 bytes.
TEST_F(HostProgram, OnlyTheExtensionsOriginAloneIsAccepted) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"CHROME-EXTENSION://AHJMEEKAPLKBFNMKMCLNKJGIECLDDKOF/"},
      {kOrigin.substr(0, kOrigin.size() - 1)},
      {kOrigin + " "},
      {kOrigin, kOrigin},
      {kOrigin, "--verbose"},
      {std::string("chrome-extension://\xff\xfe") + std::string(31, 'a')},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.empty() ? "no argument"
                              : args.front() + " (+" + std::to_string(args.size() - 1) + ")");
    Pipe in, out, err;
    ChildProcess host(QUILLET_HOST_PROGRAM, args, {in.read_end(), out.write_end(), err.write_end()},
                      home.environment());
    // The test drops its own write ends, so read_to_end sees end of file once the host exits.
    out.close_write();
    err.close_write();
    EXPECT_EQ(host.wait(), 1);
    // Each refusal prints exactly the failure line on standard error and nothing on standard
    // output.
    EXPECT_EQ(testing_support::read_to_end(err.read_end()), native_transport::stdio::failure_line);
    EXPECT_EQ(testing_support::read_to_end(out.read_end()), "");
  }
}

// A file keeps a size of 0 and the terminal has no output, so the line appears only when standard
// error is a pipe.
TEST_F(HostProgram, TheFailureLineGoesOnlyToAPipe) {
  Pipe in, out;
  const int file = open_file(scratch.path() / "stderr", O_WRONLY);
  EXPECT_EQ(run({"wrong"}, {in.read_end(), out.write_end(), file}), 1);
  EXPECT_EQ(fs::file_size(scratch.path() / "stderr"), 0u);
  ::close(file);

  Terminal terminal;
  REQUIRE_OR_SKIP(terminal.ok(), "a pseudo-terminal");
  // in and out are reused from the first run; only standard error changes.
  EXPECT_EQ(run({"wrong"}, {in.read_end(), out.write_end(), terminal.program_side}), 1);
  EXPECT_FALSE(terminal.has_output());
}

TEST_F(HostProgram, InputClosedAtOnceEndsQuietlyWithStatusZero) {
  Pipe in, out, err;
  // The write end is closed before the host starts, so its first read already meets end of input.
  in.close_write();
  ChildProcess host(QUILLET_HOST_PROGRAM, {kOrigin},
                    {in.read_end(), out.write_end(), err.write_end()}, home.environment());
  out.close_write();
  err.close_write();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(testing_support::read_to_end(out.read_end()), "");
  EXPECT_EQ(testing_support::read_to_end(err.read_end()), "");
}

// Each case makes just one of standard input or output a non-pipe (a file, /dev/null or a
// terminal); every case must end with status 1 and the failure line.
TEST_F(HostProgram, StandardInputAndOutputMustBePipes) {
  Terminal terminal;
  REQUIRE_OR_SKIP(terminal.ok(), "a pseudo-terminal");
  const int file_in = open_file(scratch.path() / "in", O_RDONLY);
  const int file_out = open_file(scratch.path() / "out", O_WRONLY);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Pipe in, out;
  struct Case {
    const char* name;
    int input;
    int output;
  };
  const Case cases[] = {
      {"input a file", file_in, out.write_end()},
      {"input /dev/null", null_in, out.write_end()},
      {"input a terminal", terminal.program_side, out.write_end()},
      {"output a file", in.read_end(), file_out},
      {"output /dev/null", in.read_end(), null_out},
      {"output a terminal", in.read_end(), terminal.program_side},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe err;
    ChildProcess host(QUILLET_HOST_PROGRAM, {kOrigin}, {c.input, c.output, err.write_end()},
                      home.environment());
    err.close_write();
    EXPECT_EQ(host.wait(), 1);
    EXPECT_EQ(testing_support::read_to_end(err.read_end()), native_transport::stdio::failure_line);
  }
  for (int fd : {file_in, file_out, null_in, null_out}) ::close(fd);
}

// The host's environment gets the scratch folder, away from the database's home, yet the query
// still reaches the desktop below the database's home, which serves it exactly once.
TEST_F(HostProgram, ThePasswordDatabaseHomeWinsOverHOME) {
  // The desktop program serves the channel below the database's home only.
  const fs::path link_directory =
      native_transport::unix_transport::installed_directory(home.home());
  home.make_parents_of(link_directory);
  testing_support::LinkDesktop desktop(link_directory);
  desktop.serve([](const auto&) { return kUnlocked; });

  Pipe in, out, err;
  ChildProcess host(QUILLET_HOST_PROGRAM, {kOrigin},
                    {in.read_end(), out.write_end(), err.write_end()},
                    home.environment(scratch.path()));
  // The test drops the host's ends of all three pipes, so closing input later is the only end of
  // input the host sees.
  in.close_read();
  out.close_write();
  err.close_write();
  ASSERT_TRUE(testing_support::write_bytes(in.write_end(), frame_of(kStatusQuery)));
  EXPECT_EQ(testing_support::read_frame_body(out.read_end()), kUnlocked);
  // Input closed between two frames ends the host with status 0.
  in.close_write();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(desktop.served(), 1);
}

// What the stand-in desktop program recorded about its start.
std::multimap<std::string, std::string> read_record(const fs::path& path) {
  std::multimap<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The state letter follows the ") " after the command name; rfind finds the last ')', since the
// name may contain one. "1234 (quillet-desktop) Z 1" gives 'Z'; an unreadable file (process
// reaped) gives '\0', a malformed line '?'.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '\0';
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST_F(HostProgram, TheUnlockStartsTheDesktopProgramBesideItDetachedFromTheBrowser) {
  // A copy of the host with the stand-in as the desktop program beside it.
  const fs::path folder = scratch.path() / "bin";
  fs::create_directory(folder);
  fs::copy_file(QUILLET_HOST_PROGRAM, folder / "quillet-browser-host");
  fs::copy_file(QUILLET_DESKTOP_STANDIN, folder / "quillet-desktop");
  const fs::path record = scratch.path() / "record";
  auto environment = home.environment();
  environment.set("QUILLET_STANDIN_RECORD", record.string());

  Pipe in, out, err;
  ChildProcess host(folder / "quillet-browser-host", {kOrigin},
                    {in.read_end(), out.write_end(), err.write_end()}, environment);
  in.close_read();
  out.close_write();
  err.close_write();
  const std::string unlock =
      R"({"format":6,"operation":"unlock","request_id":")" + kRequest + R"("})";
  ASSERT_TRUE(testing_support::write_bytes(in.write_end(), frame_of(unlock)));
  EXPECT_EQ(testing_support::read_frame_body(out.read_end()),
            R"({"format":6,"launched":true,"request_id":")" + kRequest + R"(","status":"unlock"})");

  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
  const auto started = read_record(record);
  const auto values = [&](const std::string& key) {
    std::vector<std::string> out;
    for (auto [it, end] = started.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
  };
  // Started with only the unlock address as argument, /dev/null for its streams, in a session of
  // its own, and with SIGPIPE back at its default although the host ignores it.
  EXPECT_EQ(values("arg"), std::vector<std::string>{"quillet://unlock?from=browser"});
  EXPECT_EQ(values("stdin"), std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(values("stdout"), std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(values("session_leader"), std::vector<std::string>{"yes"});
  EXPECT_EQ(values("sigpipe"), std::vector<std::string>{"default"});
  ASSERT_EQ(values("pid").size(), 1u);
  const pid_t standin = std::stoi(values("pid").front());

  // It printed and ended; the host reaps it on its next frame, whose reply
  // arrives intact.
  ASSERT_TRUE(
      wait_until([&] { return process_state(standin) == 'Z' || process_state(standin) == '\0'; }));
  ASSERT_TRUE(testing_support::write_bytes(in.write_end(), frame_of(kStatusQuery)));
  EXPECT_EQ(testing_support::read_frame_body(out.read_end()), kLocked);
  // After the next frame's reply it must be fully gone, which shows the host reaped it.
  EXPECT_EQ(process_state(standin), '\0');
  in.close_write();
  EXPECT_EQ(host.wait(), 0);
  // Nothing follows the two replies on the host's output.
  EXPECT_EQ(testing_support::read_to_end(out.read_end()), "");
}

}  // namespace
