// The real quillet-autofill: what it refuses and what it answers without a
// window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the built program as a child with no display: standard input is read from a temporary file,
// standard output and error go to files in the same directory, and DISPLAY and WAYLAND_DISPLAY are
// unset. run then returns the exit status and both outputs as a ProgramRun. The tests check that a
// malformed request exits with 2, prints nothing and names its reason on standard error. They also
// check that a request that may not involve the user exits with 0 and prints a cancellation.
struct ProgramRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// The program with `input` on standard input and no display.
ProgramRun run(const std::string& input) {
  testing_support::TempDir dir;
  const fs::path in = dir.path() / "in";
  const fs::path out = dir.path() / "out";
  const fs::path err = dir.path() / "err";
  // The temporary stream is flushed and closed at the end of this statement, before the child's
  // input is opened.
  std::ofstream(in) << input;
  const int fds[3] = {::open(in.c_str(), O_RDONLY | O_CLOEXEC),
                      ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                      ::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  e2e::Environment environment;
  environment.unset("DISPLAY").unset("WAYLAND_DISPLAY");
  ProgramRun result;
  {
    e2e::ChildProcess program(QUILLET_AUTOFILL_PROGRAM, {}, {fds[0], fds[1], fds[2]}, environment);
    result.status = program.wait();
  }
  for (int fd : fds) ::close(fd);
  std::stringstream o, e;
  o << std::ifstream(out).rdbuf();
  e << std::ifstream(err).rdbuf();
  result.out = o.str();
  result.err = e.str();
  return result;
}

TEST(AutoFillProgram, RefusesABadRequestWithItsReason) {
  const ProgramRun r = run(R"({"entry":"fill"})");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the entry \"fill\" needs a \"request\""), std::string::npos) << r.err;
}

TEST(AutoFillProgram, RefusesAFillWithoutUserInteractionWithoutAWindow) {
  const ProgramRun r = run(
      R"({"entry":"without_user_interaction","request":{"kind":"password","service_identifier":{"identifier":"example.com","type":"domain"}}})");
  EXPECT_EQ(r.status, 0) << r.err;
  // 100 is the number cancellation gives for userInteractionRequired in system_standin_test.
  EXPECT_EQ(r.out, "{\"cancelled\":100}\n");
}

}  // namespace
