// A program under test started with the standard descriptors the test
// chooses (pipes, files, a terminal) and waited for with a generous bound.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace e2e {

class ChildProcess {
 public:
  // Starts `program` (by its path) with `args` after the program name and
  // `fds` as its standard input, output and error.
  ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
               std::array<int, 3> fds, Environment environment) {
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envp = environment.pointers();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target)
      ::posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status (128 + signal when killed), or nothing when it did not
  // end within the bound (then it is killed).
  std::optional<int> wait(
      std::chrono::steady_clock::duration bound = testing_support::generous_bound) {
    if (pid_ <= 0) return std::nullopt;
    const auto status = wait_exit(pid_, bound);
    if (status) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace e2e
