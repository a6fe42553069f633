// Test doubles of the window system, the engine seam and the link services.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/native.hpp"
#include "desktop/shell.hpp"

namespace desktop_test {

// Records events and plays a clipboard in memory.
class RecordingShell final : public desktop::Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), std::string(payload)});
  }
  void run_on_main(std::function<void()> work) override { work(); }
  bool has_main_window() override { return window; }
  void present_main_window() override { ++presented; }

  desktop::ClipboardRead read_clipboard_text() override {
    ++clipboard_reads;
    if (clipboard_broken) return desktop::ClipboardUnavailable{};
    if (!clipboard) return desktop::ClipboardNoText{};
    return core::SecretText(*clipboard);
  }
  bool clear_clipboard() override {
    clipboard.reset();
    ++clears;
    return true;
  }
  desktop::ClipboardWrite write_clipboard_secret(const core::SecretText& text) override {
    clipboard = std::string(text.view());
    return desktop::ClipboardWrite::written;
  }
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> pick_file(const std::string&,
                                                 const std::vector<desktop::FileFilter>&) override {
    return {};
  }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::string&) override {
    return {};
  }
  bool confirm(const std::string&, const std::string&) override { return false; }
  desktop::OpenUrl open_url(const std::string&) override { return desktop::OpenUrl::not_asked; }

  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.name);
    return out;
  }

  std::mutex mutex;
  std::vector<Event> events;
  bool window = true;
  int presented = 0;
  std::optional<std::string> clipboard;
  bool clipboard_broken = false;
  int clipboard_reads = 0;
  int clears = 0;
};

// An engine whose session the test opens and ages by hand.
class ScriptedVault final : public desktop::VaultEngine {
 public:
  bool expire() override {
    if (!unlocked || !idle) return false;
    unlocked = false;
    return true;
  }
  bool writable_unlocked() override {
    // Like the engine: an idle session is dropped here too, silently.
    expire();
    return unlocked && !read_only;
  }
  void lock() override { unlocked = false; }
  void forget_selection() override { folder.reset(); }
  std::optional<std::filesystem::path> selected_folder() const override { return folder; }
  std::expected<void, std::string> select(const std::filesystem::path& f) override {
    if (select_fails) return std::unexpected(std::string("没有找到保险库。"));
    folder = f;
    return {};
  }

  bool unlocked = false;
  bool idle = false;
  bool read_only = false;
  bool select_fails = false;
  std::optional<std::filesystem::path> folder;
};

class RecordingLink final : public desktop::LinkServices {
 public:
  // Serves until stopped, like the real supervisor.
  void supervise(std::shared_ptr<desktop::SharedNative>, desktop::StopToken stop) override {
    {
      std::lock_guard lock(mutex);
      started.push_back(stop);
    }
    while (!stop.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ended;
  }
  void dismiss_confirm_sheet(const desktop::StopToken& token) override {
    std::lock_guard lock(mutex);
    dismissed.push_back(token);
  }
  std::mutex mutex;
  std::vector<desktop::StopToken> started;
  std::vector<desktop::StopToken> dismissed;
  std::atomic<int> ended{0};
};

}  // namespace desktop_test
