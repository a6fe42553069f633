// Programs that end-to-end tests start: environments, starting without a
// shell, waiting with a bound, and running a tool for its output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

#include "waiting.hpp"

namespace e2e {

// The environment of this process with some variables replaced or removed.
class Environment {
 public:
  Environment() {
    for (char** e = environ; *e != nullptr; ++e) entries_.emplace_back(*e);
  }
  Environment& set(const std::string& name, const std::string& value) {
    unset(name);
    entries_.push_back(name + "=" + value);
    return *this;
  }
  Environment& unset(const std::string& name) {
    std::erase_if(entries_, [&](const std::string& e) { return e.starts_with(name + "="); });
    return *this;
  }
  std::vector<char*> pointers() {
    std::vector<char*> out;
    for (auto& e : entries_) out.push_back(e.data());
    out.push_back(nullptr);
    return out;
  }

 private:
  std::vector<std::string> entries_;
};

// Starts a program (looked up on the search path), its input from a file and
// its output to one (its errors then dropped) when given; -1 when it could not
// be started.
inline pid_t spawn(const std::vector<std::string>& argv, Environment env,
                   const std::optional<std::filesystem::path>& stdin_from = std::nullopt,
                   const std::optional<std::filesystem::path>& stdout_to = std::nullopt) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  auto envp = env.pointers();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_from) posix_spawn_file_actions_addopen(&actions, 0, stdin_from->c_str(), O_RDONLY, 0);
  if (stdout_to) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_to->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a child; none when it did not end within the bound.
inline std::optional<int> wait_exit(
    pid_t pid, std::chrono::steady_clock::duration bound = testing_support::generous_bound) {
  std::optional<int> exit_status;
  testing_support::wait_until(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      bound);
  return exit_status;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ToolRun {
  std::optional<int> status;  // none: not started, or still running at the bound
  std::string out;
  bool operator==(const ToolRun&) const = default;
};

// Runs a tool to its end for its standard output, collected through a file in
// `scratch` (a pipe could be held open by what the tool leaves behind).
inline ToolRun run_tool(const std::vector<std::string>& argv, Environment env,
                        const std::filesystem::path& scratch,
                        std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto out_file = scratch / ".tool-output";
  ToolRun result;
  pid_t pid = spawn(argv, std::move(env), "/dev/null", out_file);
  if (pid <= 0) return result;
  result.status = wait_exit(pid, bound);
  if (!result.status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  result.out = read_file(out_file);
  std::filesystem::remove(out_file);
  return result;
}

}  // namespace e2e
