// The window system under the program: GTK 3 and WebKitGTK behind `Shell`.
// Work that must happen on the main thread is queued there; callers on other
// threads wait for clipboard and dialog answers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "desktop/shell.hpp"

namespace desktop {

class GtkShell final : public Shell {
 public:
  GtkShell();

  // Set on the main thread when the window "main" is made and destroyed.
  void attach(GtkWindow* window, WebKitWebView* view);
  void detach();
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  void emit(std::string_view event, std::string_view payload_json) override;
  void run_on_main(std::function<void()> work) override;
  bool has_main_window() override { return attached_.load(std::memory_order_acquire); }
  void present_main_window() override;
  ClipboardRead read_clipboard_text() override;
  bool clear_clipboard() override;
  bool write_clipboard_secret(const core::SecretText& text) override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_file(const std::string& title,
                                                 const std::string& default_name) override;
  bool confirm(const std::string& title, const std::string& text) override;
  bool open_url(const std::string& url) override;
  std::optional<SheetId> begin_sheet(std::string_view title, std::string_view text,
                                     const std::vector<std::string_view>& buttons,
                                     std::function<void(int)> done) override;
  void end_sheet(SheetId sheet, int response) override;

  // Whether a modal dialog of ours is open on the window "main" (main thread).
  bool modal_dialog_open() const;

  // Runs `work` on the main thread and waits for it (at once when called
  // there). False when the main loop did not take it in time.
  bool call_on_main(const std::function<void()>& work,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::thread::id main_thread_;
  std::atomic<bool> attached_{false};
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  // The open sheets (main thread only).
  struct OpenSheet {
    GtkWidget* dialog = nullptr;
    int buttons = 0;
    std::function<void(int)> done;
  };
  static void on_sheet_response(GtkDialog* dialog, gint response, gpointer self);
  std::map<SheetId, OpenSheet> sheets_;
  SheetId next_sheet_ = 1;
};

}  // namespace desktop
