// The narrow road from the program's state, commands, loops and link services
// to the window system: events to the page, work on the main thread, the main
// window, dialogs, the clipboard and the system's URL opener. The GTK shell
// implements it; tests use a recording double, so nothing below needs a
// display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault_core/secret.hpp"

namespace desktop {

// What reading the clipboard's plain text found.
struct ClipboardUnavailable {};  // no clipboard, or reading it failed
struct ClipboardNoText {};       // the clipboard holds no text at all
using ClipboardRead = std::variant<ClipboardUnavailable, ClipboardNoText, core::SecretText>;

// How a clipboard write ended.
enum class ClipboardWrite {
  written,
  unavailable,  // no clipboard was reached (no display, or the shell has closed)
  refused,      // the clipboard was reached but did not take the new content
};

// How handing a URL to the system's opener ended.
enum class OpenUrl {
  opened,
  failed,     // the opener was asked and failed: no handler, or the launch failed
  not_asked,  // the opener could not be asked at all (the shell has closed)
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // for example "*.json"
};

// A fingerprint prompt on screen. Dropping it closes the window; once it is
// dropped, its cancel callback is never called.
class BiometricPromptWindow {
 public:
  virtual ~BiometricPromptWindow() = default;
  // Replaces the hint line under the reason (a scan to repeat, a finger that
  // did not match). Any thread.
  virtual void hint(std::string_view text) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to the page; `payload_json` is a JSON text. Any thread; it
  // does not wait for the page. Failures are dropped.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // Queues work on the main thread and returns at once.
  virtual void run_on_main(std::function<void()> work) = 0;

  // Whether the window "main" exists.
  virtual bool has_main_window() = 0;
  // Restores, shows and focuses the window "main" (queued on the main thread;
  // failures ignored).
  virtual void present_main_window() = 0;

  // Clipboard: callable from any thread (the shell moves the work to the main
  // thread). The clipboard is emptied first; a secret is then written as plain
  // text, marked as concealed for clipboard managers.
  virtual ClipboardRead read_clipboard_text() = 0;
  virtual bool clear_clipboard() = 0;
  virtual ClipboardWrite write_clipboard_secret(const core::SecretText& text) = 0;

  // Dialogs: modal, answered on the main thread; the calling thread waits. None
  // of them may be called while the state lock is held. Every answer other
  // than a chosen path is none (cancelled, closed, or the window "main" is
  // gone, in which case nothing is shown).
  //
  // File pickers have no parent window, no starting folder and no preset
  // name (save_file excepted), and let the user pick exactly one item; the
  // filters are offered in order (none: every file).
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> pick_file(
      const std::string& title, const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> save_file(
      const std::string& title, const std::string& default_name,
      const std::vector<FileFilter>& filters) = 0;
  // A modal alert at the information level on the window "main": `title` as
  // its primary text, `text` below it, the buttons OK and Cancel. True only
  // for OK; closing it, any other answer or no window at all is Cancel.
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
  // A modal question at the information level with no parent window: `title`
  // as its primary text, `text` below it, the buttons Yes and No. True only
  // for Yes; closing it, any other answer or no window "main" is No.
  virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;

  // A small window that asks for a finger on the reader: `reason`, a hint
  // line (empty at first) and one button titled `cancel_title`, on top of
  // the window "main" when there is one. `on_cancel` runs once, on the main
  // thread, when the user presses the button or Escape or closes the window,
  // or when the program quits. Any thread; it does not wait for an answer.
  // Null when no window can be shown (the shell has closed).
  virtual std::unique_ptr<BiometricPromptWindow> show_biometric_prompt(
      const std::string& reason, const std::string& cancel_title,
      std::function<void()> on_cancel) = 0;

  // Hands a URL to the system's opener (no shell, the URL as it is) and waits
  // for its verdict. The caller checks the policy first.
  virtual OpenUrl open_url(const std::string& url) = 0;

  // The confirmation sheet of the link: a modal message dialog transient for
  // the window "main", called on the main thread only. The buttons, in order,
  // answer 1000, 1001, 1002, …; Escape answers 1000 and Return presses
  // nothing. `done` runs once, on the main thread, with the answer. Nothing is
  // shown (none) off the main thread, without the window, or while a modal
  // dialog of ours is open on it.
  using SheetId = std::uint64_t;
  virtual std::optional<SheetId> begin_sheet(std::string_view title, std::string_view text,
                                             const std::vector<std::string_view>& buttons,
                                             std::function<void(int)> done) = 0;
  // Ends an open sheet as if `response` had been pressed; nothing once it is
  // gone. Main thread only.
  virtual void end_sheet(SheetId sheet, int response) = 0;
};

using AppHandle = std::shared_ptr<Shell>;

}  // namespace desktop
