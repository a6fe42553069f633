// The browser and AutoFill link services of the desktop program: the
// supervisor and its two channel services, the handling of one request with
// its line in browser.log, the confirmation sheet that asks the user, and the
// page's one-shot browser query.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/native.hpp"
#include "vault_client/link_endpoint.hpp"

namespace desktop {

namespace link_texts {
inline constexpr std::string_view state_unavailable = "客户端状态不可用。";
inline constexpr std::string_view session_closed = "账号会话已关闭，请重新登录。";
inline constexpr std::string_view passkey_incomplete = "通行密钥请求缺少参数。";
inline constexpr std::string_view sheet_failed = "原生确认窗口无法打开；未提供账号信息。";
inline constexpr std::string_view nothing_unlocked = "请先在桌面端登录账号或解锁本机保险库。";
inline constexpr std::string_view query_waiting = "已有一次浏览器查询正在等待，请先取消。";
inline constexpr std::string_view query_lost = "本机浏览器查询中断；未自动重试。";
inline constexpr std::string_view link_failed = "本机浏览器连接失败或超时，没有自动重试。";
}  // namespace link_texts

// ---------------------------------------------------------------- decisions

// The user's answer on a confirmation sheet.
enum ConfirmDecision : int {
  decision_cancel = 0,
  decision_allow = 1,
  decision_new = 2,
  decision_update = 3
};

enum class PromptKind {
  listing,
  filling,
  saving,       // no stored login with the same title
  saving_over,  // over a stored login with the same title
  passkey_sign_in,
  passkey_creation,
  one_time_code,
};

struct PromptButton {
  std::string_view title;
  int decision;
};
struct Prompt {
  std::string_view title;
  std::vector<PromptButton> buttons;  // in the order they answer 1000, 1001, …
};
Prompt confirm_prompt(PromptKind kind);
// The decision of a sheet's answer: 1001 allows (saves as new for a save
// kind), 1002 updates on a save kind; anything else cancels.
int decision_for_response(PromptKind kind, int response);

// A one-shot channel from the main thread to the request's thread. The
// receiver sees it closed when the sender is dropped without sending.
class DecisionChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make();

 private:
  struct Cell {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<int> value;
    bool sender_gone = false;
  };
};

class DecisionChannel::Sender {
 public:
  explicit Sender(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) = delete;
  ~Sender();
  // The first value counts; a receiver that stopped waiting never sees it.
  void send(int decision);

 private:
  std::shared_ptr<Cell> cell_;
};

class DecisionChannel::Receiver {
 public:
  explicit Receiver(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  enum class End { timeout, closed };
  std::expected<int, End> receive_for(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<Cell> cell_;
};

// The one confirmation sheet of the program and the slot that remembers it.
// The slot is touched only by closures on the main thread.
class ConfirmSheets {
 public:
  // Hands the sheet to the main thread and returns the receiver at once.
  std::expected<DecisionChannel::Receiver, std::string> ask(const AppHandle& window,
                                                            const StopToken& token, PromptKind kind,
                                                            core::SecretText description);
  // Ends, on the main thread, the sheet open under `token`; nothing when
  // another sheet (or none) is open.
  void dismiss(const AppHandle& window, const StopToken& token);

 private:
  struct Entry {
    StopToken token;
    std::optional<Shell::SheetId> sheet;
  };
  void show(Shell& shell, const std::shared_ptr<DecisionChannel::Sender>& sender, PromptKind kind,
            const core::SecretText& description, const StopToken& token);
  void done(const StopToken& token, PromptKind kind, DecisionChannel::Sender& sender, int response);
  void dismiss_on_main(Shell& shell, const StopToken& token);

  std::mutex mutex_;  // the main thread's alone; tests' doubles call from others
  std::optional<Entry> slot_;
};

// ------------------------------------------------------------------ requests

// Which slot of `Native` must still hold a request's stop token.
using TokenSlot = std::optional<StopToken> Native::*;
inline constexpr TokenSlot supervisor_slot = &Native::supervisor_stop;
inline constexpr TokenSlot query_slot = &Native::query_stop;

// The kind word of an operation, for the page's warning.
std::string_view request_kind_word(std::string_view operation);

// A link request can be served: an unlocked account session (after its idle
// rule), or a writable local vault (after the vault idle rule).
bool link_vault_available(Native& native);

// browser.log below the home: ~/.local/state/Quillet/browser.log.
std::filesystem::path browser_log_file(const std::filesystem::path& home);
// The log line of one request: local time, operation, then the outcome word
// or "ERROR" and the sentence.
std::string browser_log_line(platform::WallTime now, std::string_view operation,
                             const LinkOutcome& outcome);
// Appends one line; every failure is ignored.
void append_browser_log(const std::filesystem::path& file, std::string_view line);

// Where the services find their channels and log; the program's defaults
// come from the password database and HOME, tests put them in temporary
// folders.
struct LinkPlaces {
  std::function<std::expected<std::filesystem::path, std::string>()> browser_directory;
  std::function<std::expected<std::filesystem::path, std::string>()> autofill_directory;
  std::function<std::optional<std::filesystem::path>()> log_file;
  static LinkPlaces program();
};

class BrowserLink final : public LinkServices {
 public:
  explicit BrowserLink(LinkPlaces places) : places_(std::move(places)) {}

  // The supervisor: one service per channel until `stop` is cancelled.
  void supervise(NativeHandle native, StopToken stop) override;
  void dismiss_confirm_sheet(const StopToken& token) override;
  LinkOutcome serve_browser_query_once(NativeHandle native, StopToken stop) override;

  // One channel: bind, serve rounds while a vault is available, drop.
  void serve_link_channel(
      std::string_view label,
      const std::function<std::expected<std::filesystem::path, std::string>()>& directory,
      const AppHandle& window, const NativeHandle& native, const StopToken& token);

  // Serves one accepted request: replied to or closed before it returns.
  LinkOutcome handle_link_request(const AppHandle& window, SharedNative& native,
                                  const StopToken& token, TokenSlot slot,
                                  native_transport::unix_transport::LocalRequest request);

  ConfirmSheets& sheets() noexcept { return sheets_; }

  // The shell whose main thread shows the sheets (also learnt from the state
  // when a supervisor or query starts).
  void attach_window(AppHandle window);

 private:
  AppHandle window() const;

  LinkPlaces places_;
  ConfirmSheets sheets_;
  mutable std::mutex window_mutex_;
  AppHandle window_;
};

// The page's command `browser_query` through the state's link services.
// "listening", "timeout", "cancelled" or an outcome word; else a sentence.
std::expected<std::string, std::string> browser_query(const NativeHandle& native);

}  // namespace desktop
