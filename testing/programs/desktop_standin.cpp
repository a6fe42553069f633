// Stands in for quillet-desktop where a test checks how it is started: it
// records its arguments, standard input and output, whether it leads a
// session of its own and its SIGPIPE disposition in the file named by
// QUILLET_STANDIN_RECORD (one "key=value" line each, written whole), then
// prints a line to its standard output and ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string link_of(const char* path) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(path, error);
  return error ? "?" : target.string();
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("QUILLET_STANDIN_RECORD");
  if (record == nullptr) return 2;
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);

  const std::string partial = std::string(record) + ".part";
  {
    std::ofstream out(partial);
    out << "pid=" << ::getpid() << '\n';
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << '\n';
    out << "stdin=" << link_of("/proc/self/fd/0") << '\n';
    out << "stdout=" << link_of("/proc/self/fd/1") << '\n';
    out << "session_leader=" << (::getsid(0) == ::getpid() ? "yes" : "no") << '\n';
    out << "sigpipe=" << (pipe_action.sa_handler == SIG_DFL ? "default" : "changed") << '\n';
  }
  std::rename(partial.c_str(), record);
  std::printf("stand-in desktop program output\n");
  std::fflush(stdout);
  return 0;
}
