// The host-only unlock request: read strictly, answered by starting the
// desktop program with the unlock link.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vault_client/link_stdio.hpp"
#include "vault_core/record.hpp"

// The current process environment, passed unchanged to the spawned program.
extern char** environ;

template <>
struct record::Schema<native_transport::stdio::UnlockRequest> {
  using R = native_transport::stdio::UnlockRequest;
  // Keys other than format, operation and request_id make the read fail.
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"),
      field<&R::operation>("operation"),
      field<&R::request_id>("request_id"),
  };
};

namespace native_transport::stdio {
namespace {

#ifdef __APPLE__
// The system's launcher opens the application by its bundle identifier.
constexpr std::string_view launcher_program = "/usr/bin/open";
#else
// The desktop program's file name, looked for only in the host's own directory.
constexpr std::string_view desktop_program_name = "quillet-desktop";
#endif

}  // namespace

std::optional<UnlockRequest> read_unlock_request(std::span<const unsigned char> body) {
  auto request = record::read<UnlockRequest>(body);
  // Anything other than format 6, operation "unlock" and a canonical UUID request id is refused as
  // a whole, with no reason returned.
  if (!request || request->format != 6 || request->operation != "unlock" ||
      !is_canonical_uuid(request->request_id))
    return std::nullopt;
  return std::move(*request);
}

core::SecretBytes unlock_reply(const UnlockRequest& request, bool launched) {
  record::Writer w;
  w.begin_object();
  w.key("format");
  w.unsigned_integer(6);
  w.key("launched");
  w.boolean(launched);
  w.key("request_id");
  w.text(request.request_id);
  w.key("status");
  w.text("unlock");
  w.end_object();
  const core::SecretText text = w.take();
  return core::SecretBytes(
      std::span(reinterpret_cast<const unsigned char*>(text.view().data()), text.view().size()));
}

void unlock_open_args(std::vector<std::string>& args, std::string_view url) {
#ifdef __APPLE__
  // On macOS the launcher receives -g, -b and the bundle identifier before the URL; elsewhere the
  // URL is the only argument after the program.
  args.insert(args.end(), {"-g", "-b", "com.orvane.passwordmanager"});
#endif
  args.emplace_back(url);
}

std::expected<std::filesystem::path, std::string> desktop_program_beside_host() {
#ifdef __APPLE__
  return std::filesystem::path(launcher_program);
#else
  std::error_code error;
  // Resolves the running host's own executable through /proc. A read failure or a relative result
  // yields the format_text error.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.is_absolute()) return std::unexpected(std::string(format_text));
  return self.parent_path() / desktop_program_name;
#endif
}

bool UnlockLauncher::launch() {
  // An empty configured program falls back to the desktop program beside the host, or to the macOS
  // launcher.
  std::filesystem::path program = program_;
  if (program.empty()) {
    auto beside = desktop_program_beside_host();
    if (!beside) return false;
    program = std::move(*beside);
  }
  // Never through the search path.
  if (!program.is_absolute()) return false;

  std::vector<std::string> args{program.native()};
  unlock_open_args(args, url_);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The program may outlive the host: it must not hold the browser's pipes
  // (nor share their non-blocking flag) or die with the browser's session,
  // and it gets the SIGPIPE behaviour the host gave up.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  // Each init is paired with its destroy on every path after it succeeds.
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // defaults holds only SIGPIPE, so that signal gets its default action back; unblocked is empty,
  // so the child starts with no signals masked.
  sigset_t defaults;
  sigset_t unblocked;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&unblocked);
  // Stdin and stdout are reopened on /dev/null while stderr is inherited. POSIX_SPAWN_SETSID
  // starts the child in a new session.
  const bool prepared =
      ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
      ::posix_spawnattr_setsigmask(&attributes, &unblocked) == 0 &&
      ::posix_spawnattr_setflags(
          &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID) == 0;
  pid_t child = -1;
  // posix_spawn runs only if every preparation step succeeded, and the path is absolute, so no
  // search takes place.
  const bool started = prepared && ::posix_spawn(&child, program.c_str(), &actions, &attributes,
                                                 argv.data(), environ) == 0;
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  // Started children are kept so that reap can collect their exit status later.
  if (started) children_.push_back(child);
  return started;
}

void UnlockLauncher::reap() noexcept {
  std::erase_if(children_, [](pid_t child) {
    int status = 0;
    // With WNOHANG a child that is still running returns 0 and stays in the list.
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    // Gone, or no longer ours to wait for.
    return done == child || (done < 0 && errno == ECHILD);
  });
}

}  // namespace native_transport::stdio
