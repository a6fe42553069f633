// Test doubles of the window system, the engine seam and the link services.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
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
  bool write_clipboard_secret(const core::SecretText& text) override {
    clipboard = std::string(text.view());
    return true;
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
  bool open_url(const std::string&) override { return false; }

  // Sheets: recorded; answered at once with `sheet_auto_answer`, or later by
  // the test through `answer_sheet`.
  struct Sheet {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    std::function<void(int)> done;
    bool open = true;
  };
  std::optional<SheetId> begin_sheet(std::string_view title, std::string_view text,
                                     const std::vector<std::string_view>& buttons,
                                     std::function<void(int)> done) override {
    std::unique_lock lock(mutex);
    if (!window || sheets_refused) return std::nullopt;
    Sheet sheet{std::string(title), std::string(text), {}, std::move(done)};
    for (auto b : buttons) sheet.buttons.emplace_back(b);
    sheets.push_back(std::move(sheet));
    SheetId id = sheets.size() - 1;
    if (sheet_auto_answer) {
      lock.unlock();
      answer_sheet(id, *sheet_auto_answer);
    }
    return id;
  }
  void end_sheet(SheetId id, int response) override { answer_sheet(id, response); }
  // Presses a button (1000 + its index); nothing once the sheet is closed.
  void answer_sheet(SheetId id, int response) {
    std::function<void(int)> done;
    {
      std::lock_guard lock(mutex);
      if (id >= sheets.size() || !sheets[id].open) return;
      sheets[id].open = false;
      done = sheets[id].done;
    }
    done(response);
  }
  std::size_t sheet_count() {
    std::lock_guard lock(mutex);
    return sheets.size();
  }
  std::vector<Sheet> sheets;
  std::optional<int> sheet_auto_answer;
  bool sheets_refused = false;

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

  // Only the real engine plans link requests.
  std::expected<native_transport::fill::PendingBrowser, std::string> prepare_browser(
      native_transport::unix_transport::LocalRequest) override {
    return std::unexpected(std::string("保险库已锁定，请重新解锁。"));
  }
  std::expected<void, std::string> confirm_browser(native_transport::fill::PendingBrowser,
                                                   const browser_fill::BrowserTarget&) override {
    return std::unexpected(std::string("保险库已锁定，请重新解锁。"));
  }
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
  desktop::LinkOutcome serve_browser_query_once(std::shared_ptr<desktop::SharedNative>,
                                                desktop::StopToken) override {
    return {true, "timeout"};
  }
  std::mutex mutex;
  std::vector<desktop::StopToken> started;
  std::vector<desktop::StopToken> dismissed;
  std::atomic<int> ended{0};
};

}  // namespace desktop_test
