/*
 * Copies the clipboard's current text into a scratch file and starts an xclip that serves that
 * file, then polls the offered targets until they show that xclip owns the selection. The manager
 * holds that xclip's pid. A move hands the pid over, and whichever object still holds it
 * terminates and reaps the process, unless wait_until_emptied has already seen it exit.
 */
#include "clipboard_manager.hpp"

#include <thread>

namespace e2e {

std::expected<ClipboardManager, std::string> ClipboardManager::take_over(
    Environment env, const std::filesystem::path& scratch) {
  auto copied = run_tool({"xclip", "-o", "-selection", "clipboard"}, env, scratch);
  if (copied.status != 0) return std::unexpected(std::string("the clipboard holds no text"));
  auto kept = scratch / ".clipboard-manager";
  { std::ofstream(kept, std::ios::binary) << copied.out; }
  // In the foreground, so it ends as soon as another program owns the clipboard.
  pid_t pid = spawn({"xclip", "-quiet", "-i", "-selection", "clipboard"}, env, kept, "/dev/null");
  if (pid <= 0) return std::unexpected(std::string("xclip could not be started"));
  ClipboardManager manager(pid, std::move(copied.out));
  // It serves the clipboard once the targets offered are exactly xclip's.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    auto targets =
        run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, env, scratch);
    while (targets.out.ends_with('\n')) targets.out.pop_back();
    // Until xclip owns the selection, TARGETS reports whatever the copying program offered, so
    // this exact list is the sign of the handover.
    if (targets.status == 0 && targets.out == "TARGETS\nUTF8_STRING") {
      return manager;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The manager built above is destroyed on this path, which terminates the xclip that never took
  // over.
  return std::unexpected(std::string("xclip did not take the clipboard over"));
}

ClipboardManager::ClipboardManager(ClipboardManager&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), text_(std::move(other.text_)) {}

ClipboardManager::~ClipboardManager() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

bool ClipboardManager::wait_until_emptied(std::chrono::seconds bound) {
  if (pid_ <= 0) return true;
  // Once the process is reaped, the pid is dropped so the destructor does not signal a reused pid.
  if (!wait_exit(pid_, bound)) return false;
  pid_ = -1;
  return true;
}

}  // namespace e2e
