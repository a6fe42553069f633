// Test doubles of the window system, the engine seam and the link services.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/native.hpp"
#include "desktop/shell.hpp"

namespace desktop_test {

// The window system in memory: records events, plays a clipboard, answers
// dialogs from a queue and records each dialog as it was asked, with whether
// the state lock was free at that moment (it try-locks the state it watches).
class RecordingShell final : public desktop::Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  enum class DialogKind { folder, file, save, alert, question };
  struct Dialog {
    DialogKind kind;
    std::string title;
    std::string text;  // an alert's or a question's text, a save dialog's default name
    std::vector<desktop::FileFilter> filters;
    bool lock_free = true;
  };
  // One queued answer. An empty queue answers every dialog as cancelled.
  struct Reply {
    std::optional<std::filesystem::path> path;  // pickers: none is Cancel
    bool ok = false;                            // alerts: OK or Cancel; questions: Yes or No
    bool fault = false;                         // the dialog breaks down (throws)
    std::function<void()> on_answer;            // runs as the dialog is answered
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
    if (clipboard_faults) throw std::runtime_error("the clipboard broke down");
    if (write_result == desktop::ClipboardWrite::unavailable) return write_result;
    clipboard.reset();  // a refused write has emptied the clipboard already
    if (write_result == desktop::ClipboardWrite::written) clipboard = std::string(text.view());
    return write_result;
  }
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    return answer({DialogKind::folder, title, {}, {}}).path;
  }
  std::optional<std::filesystem::path> pick_file(
      const std::string& title, const std::vector<desktop::FileFilter>& filters) override {
    return answer({DialogKind::file, title, {}, filters}).path;
  }
  std::optional<std::filesystem::path> save_file(
      const std::string& title, const std::string& default_name,
      const std::vector<desktop::FileFilter>& filters) override {
    return answer({DialogKind::save, title, default_name, filters}).path;
  }
  bool confirm(const std::string& title, const std::string& text) override {
    return answer({DialogKind::alert, title, text, {}}).ok;
  }
  bool ask_yes_no(const std::string& title, const std::string& text) override {
    return answer({DialogKind::question, title, text, {}}).ok;
  }
  // Each fingerprint prompt as shown, its hints and whether it was closed.
  struct BiometricPrompt {
    std::string reason;
    std::string cancel_title;
    std::vector<std::string> hints;
    bool closed = false;
    std::function<void()> on_cancel;  // dropped as the prompt closes
  };
  std::unique_ptr<desktop::BiometricPromptWindow> show_biometric_prompt(
      const std::string& reason, const std::string& cancel_title,
      std::function<void()> on_cancel) override {
    if (!prompts_show) return nullptr;
    auto prompt = std::make_shared<BiometricPrompt>(
        BiometricPrompt{reason, cancel_title, {}, false, std::move(on_cancel)});
    {
      std::lock_guard lock(mutex);
      prompts.push_back(prompt);
    }
    if (cancel_prompts) cancel_prompt();
    return std::make_unique<PromptWindow>(*this, prompt);
  }
  // Presses the cancel button of the prompt on screen, if there is one.
  void cancel_prompt() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex);
      for (auto& p : prompts) {
        if (!p->closed && p->on_cancel) cancel = std::exchange(p->on_cancel, {});
      }
    }
    if (cancel) cancel();
  }
  desktop::OpenUrl open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return open_result;
  }

  // Queues the answer to the next dialog; `then` runs as it is answered.
  void queue_path(std::filesystem::path path, std::function<void()> then = {}) {
    queue(Reply{std::move(path), false, false, std::move(then)});
  }
  void queue_cancel(std::function<void()> then = {}) {
    queue(Reply{std::nullopt, false, false, std::move(then)});
  }
  void queue_alert(bool ok, std::function<void()> then = {}) {
    queue(Reply{std::nullopt, ok, false, std::move(then)});
  }
  void queue_fault() { queue(Reply{std::nullopt, false, true, {}}); }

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
  int count(std::string_view event) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (auto& e : events) n += e.name == event;
    return n;
  }
  std::vector<std::string> dialog_titles() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& d : dialogs) out.push_back(d.title);
    return out;
  }

  std::mutex mutex;
  std::vector<Event> events;
  bool window = true;
  int presented = 0;
  std::optional<std::string> clipboard;
  bool clipboard_broken = false;
  bool clipboard_faults = false;  // a write throws: an internal fault
  desktop::ClipboardWrite write_result = desktop::ClipboardWrite::written;
  int clipboard_reads = 0;
  int clears = 0;
  std::deque<Reply> replies;
  std::vector<Dialog> dialogs;
  std::weak_ptr<desktop::SharedNative> state;  // try-locked at each dialog when set
  desktop::OpenUrl open_result = desktop::OpenUrl::opened;
  std::vector<std::string> opened;
  bool prompts_show = true;     // false: no prompt can be shown
  bool cancel_prompts = false;  // every prompt is cancelled as it shows
  std::vector<std::shared_ptr<BiometricPrompt>> prompts;

 private:
  class PromptWindow final : public desktop::BiometricPromptWindow {
   public:
    PromptWindow(RecordingShell& shell, std::shared_ptr<BiometricPrompt> prompt)
        : shell_(shell), prompt_(std::move(prompt)) {}
    ~PromptWindow() override {
      std::lock_guard lock(shell_.mutex);
      prompt_->closed = true;
      prompt_->on_cancel = {};
    }
    void hint(std::string_view text) override {
      std::lock_guard lock(shell_.mutex);
      prompt_->hints.emplace_back(text);
    }

   private:
    RecordingShell& shell_;
    std::shared_ptr<BiometricPrompt> prompt_;
  };

  void queue(Reply reply) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
  }
  Reply answer(Dialog dialog) {
    if (auto watched = state.lock()) {
      auto guard = watched->try_lock();
      dialog.lock_free = guard || guard.error() == desktop::SharedNative::LockFault::poisoned;
    }
    Reply reply;
    {
      std::lock_guard lock(mutex);
      dialogs.push_back(std::move(dialog));
      if (!replies.empty()) {
        reply = std::move(replies.front());
        replies.pop_front();
      }
    }
    if (reply.on_answer) reply.on_answer();
    if (reply.fault) throw std::runtime_error("the dialog broke down");
    return reply;
  }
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

// The account layer as the shell sees it: a session with an activity time;
// records the steps that end it.
class StubAccount final : public desktop::AccountPart {
 public:
  void set_data_dir(std::optional<std::filesystem::path>) override {}
  bool session_unlocked() const override { return session; }
  std::optional<platform::Uptime> last_activity() const override { return activity; }
  void clear_item_cache() override { steps.push_back("cache"); }
  void save_journal() override { steps.push_back("journal"); }
  void drop_session() override {
    steps.push_back("drop");
    session = false;
  }
  void clear_last_activity() override {
    steps.push_back("activity");
    activity.reset();
  }
  bool session = false;
  std::optional<platform::Uptime> activity;
  std::vector<std::string> steps;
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
