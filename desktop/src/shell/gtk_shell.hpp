// The window system under the program: GTK 3 and WebKitGTK behind `Shell`.
// Work that must happen on the main thread is queued there; callers on other
// threads wait for clipboard and dialog answers.
//
// Closing: once the window "main" is gone, dialog requests answer none without
// showing anything and open dialogs end cancelled; once the main loop has
// returned (`close`), nothing more reaches the main thread and every caller
// still waiting for it is woken with no answer, so no job holds the exit.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "desktop/shell.hpp"

namespace desktop {

// An exception must never unwind through GLib's C frames (that ends the
// process). Every callback of ours that GLib calls goes through no_throw:
// a failure is written to standard error and the callback returns its
// type's zero value.
void report_callback_failure(const char* what) noexcept;

template <auto Fn>
struct NoThrow;
template <class R, class... A, R (*Fn)(A...)>
struct NoThrow<Fn> {
  static R call(A... args) noexcept {
    try {
      return Fn(args...);
    } catch (const std::exception& e) {
      report_callback_failure(e.what());
    } catch (...) {
      report_callback_failure("unknown exception");
    }
    if constexpr (!std::is_void_v<R>) return R{};
  }
};
template <auto Fn>
inline constexpr auto no_throw = &NoThrow<Fn>::call;

class GtkShell final : public Shell {
 public:
  GtkShell();

  // Set on the main thread when the window "main" is made and destroyed;
  // `detach` ends every open dialog cancelled.
  void attach(GtkWindow* window, WebKitWebView* view);
  void detach();
  // Called once the main loop has returned.
  void close();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  void emit(std::string_view event, std::string_view payload_json) override;
  void run_on_main(std::function<void()> work) override;
  bool has_main_window() override { return attached_.load(std::memory_order_acquire); }
  void present_main_window() override;
  ClipboardRead read_clipboard_text() override;
  bool clear_clipboard() override;
  ClipboardWrite write_clipboard_secret(const core::SecretText& text) override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_file(const std::string& title,
                                                 const std::string& default_name,
                                                 const std::vector<FileFilter>& filters) override;
  bool confirm(const std::string& title, const std::string& text) override;
  bool ask_yes_no(const std::string& title, const std::string& text) override;
  std::unique_ptr<BiometricPromptWindow> show_biometric_prompt(
      const std::string& reason, const std::string& cancel_title,
      std::function<void()> on_cancel) override;
  OpenUrl open_url(const std::string& url) override;
  std::optional<SheetId> begin_sheet(std::string_view title, std::string_view text,
                                     const std::vector<std::string_view>& buttons,
                                     std::function<void(int)> done) override;
  void end_sheet(SheetId sheet, int response) override;

  // Whether a modal dialog of ours is open on the window "main" (main thread).
  bool modal_dialog_open() const;

  // Runs `work` on the main thread and waits for it (at once when called
  // there). False when the main loop did not take it in time or the shell has
  // closed.
  bool call_on_main(const std::function<void()>& work,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // A dialog on screen and how its answer reaches the waiting caller.
  struct OpenDialog {
    GtkShell* shell = nullptr;
    GObject* dialog = nullptr;  // a GtkFileChooserNative or a GtkMessageDialog
    gulong handler = 0;
    std::function<void(GObject* dialog, int response)> respond;
  };

  // Queues `start` on the main thread and waits until it gives the answer.
  // `start_within`: how long the main loop has to take the request. None when
  // there was no answer (not taken in time, or the shell closed).
  template <class T>
  std::optional<T> ask_main(std::function<void(std::function<void(T)> give)> start,
                            std::optional<std::chrono::milliseconds> start_within);
  // On the main thread: makes and shows a dialog whose response goes to
  // `respond`; once the window "main" is gone, responds "none" unshown.
  void show_dialog(const std::function<GObject*()>& make,
                   std::function<void(GObject*, int)> respond);
  void end_dialog(OpenDialog* open);
  static void on_dialog_response(GObject* dialog, int response, gpointer data);
  std::optional<std::filesystem::path> run_chooser(std::function<GtkFileChooserNative*()> make);
  // A message dialog at the information level, on the window "main" or with no
  // parent, answered true only by the response `yes`.
  bool run_message(bool on_window, GtkButtonsType buttons, int yes, const std::string& title,
                   const std::string& text);

  // A fingerprint prompt's window and its one cancel. The window is touched
  // on the main thread only; the cancel is taken under the mutex, so once
  // the prompt is dropped it never runs.
  struct PromptState {
    std::mutex mutex;
    std::function<void()> on_cancel;
    GtkWidget* dialog = nullptr;
    void cancel();
    void drop_cancel();
  };
  class GtkBiometricPrompt;
  // Main thread: ends every open prompt cancelled and closes its window (the
  // program is quitting).
  void cancel_prompts();
  void end_prompt(const std::shared_ptr<PromptState>& prompt);

  std::thread::id main_thread_;
  std::atomic<bool> attached_{false};
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<std::unique_ptr<OpenDialog>> open_dialogs_;   // main thread only
  std::vector<std::shared_ptr<PromptState>> open_prompts_;  // main thread only

  std::mutex mutex_;
  std::condition_variable answered_;
  bool closed_ = false;

  // The open sheets among the open dialogs (main thread only).
  std::map<SheetId, GtkWidget*> sheets_;
  SheetId next_sheet_ = 1;
};

}  // namespace desktop
