#include "gtk_shell.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

namespace desktop {

namespace {

void wipe_and_free(gchar* text) {
  if (text == nullptr) return;
  core::wipe(text, std::strlen(text));
  g_free(text);
}

// The text targets we offer, and the hint that tells clipboard managers (KDE's
// Klipper and those following it) not to keep the secret in their history.
constexpr const char* password_hint_target = "x-kde-passwordManagerHint";

void secret_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* text = static_cast<const core::SecretText*>(data);
  if (info == 1) {
    static const char secret[] = "secret";
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(secret), sizeof(secret) - 1);
    return;
  }
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void secret_clear(GtkClipboard*, gpointer data) {
  delete static_cast<core::SecretText*>(data);
}

std::optional<std::filesystem::path> run_chooser(GtkFileChooserNative* dialog) {
  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return chosen;
}

// Return and Enter press nothing on a sheet: the user must pick a button.
gboolean swallow_return(GtkWidget*, GdkEventKey* event, gpointer) {
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return TRUE;
    default:
      return FALSE;
  }
}

constexpr int first_response = 1000;

}  // namespace

GtkShell::GtkShell() : main_thread_(std::this_thread::get_id()) {}

void GtkShell::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
  attached_.store(true, std::memory_order_release);
}

void GtkShell::detach() {
  attached_.store(false, std::memory_order_release);
  window_ = nullptr;
  view_ = nullptr;
}

void GtkShell::run_on_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool GtkShell::call_on_main(const std::function<void()>& work, std::chrono::milliseconds timeout) {
  if (on_main_thread()) {
    work();
    return true;
  }
  struct Job {
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false, done = false, abandoned = false;
  };
  auto job = std::make_shared<Job>();
  run_on_main([job, &work] {
    {
      std::lock_guard lock(job->mutex);
      if (job->abandoned) return;  // the caller gave up; its frame may be gone
      job->running = true;
    }
    work();
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mutex);
  if (job->cv.wait_for(lock, timeout, [&] { return job->done; })) return true;
  if (job->running) {
    job->cv.wait(lock, [&] { return job->done; });
    return true;
  }
  job->abandoned = true;
  return false;
}

void GtkShell::emit(std::string_view event, std::string_view payload_json) {
  std::string script = "window.__QUILLET_EMIT__ && window.__QUILLET_EMIT__(" +
                       nlohmann::json(std::string(event)).dump() + "," + std::string(payload_json) +
                       ");";
  run_on_main([this, script = std::move(script)] {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::present_main_window() {
  run_on_main([this] {
    if (window_ == nullptr) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  });
}

ClipboardRead GtkShell::read_clipboard_text() {
  ClipboardRead result = ClipboardUnavailable{};
  call_on_main([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return;
    GdkAtom* targets = nullptr;
    gint count = 0;
    if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) {
      result = ClipboardNoText{};  // nobody owns the clipboard: it is empty
      return;
    }
    bool has_text = gtk_targets_include_text(targets, count);
    g_free(targets);
    if (!has_text) {
      result = ClipboardNoText{};
      return;
    }
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr) return;  // offered text but could not be read
    result = core::SecretText(text);
    wipe_and_free(text);
  });
  return result;
}

bool GtkShell::clear_clipboard() {
  return call_on_main([] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return;
    // Take ownership with nothing in it, then give it up: the clipboard is
    // empty whoever held the text before (a clipboard manager included).
    gtk_clipboard_set_text(clipboard, "", 0);
    gtk_clipboard_clear(clipboard);
  });
}

bool GtkShell::write_clipboard_secret(const core::SecretText& text) {
  bool ok = false;
  call_on_main([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string(password_hint_target), 0, 1);
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    auto* owned = new core::SecretText(text.clone());
    ok = gtk_clipboard_set_with_data(clipboard, entries, static_cast<guint>(count), secret_get,
                                     secret_clear, owned);
    if (!ok) delete owned;
    gtk_target_table_free(entries, count);
    gtk_target_list_unref(list);
  });
  return ok;
}

std::optional<std::filesystem::path> GtkShell::pick_folder(const std::string& title) {
  std::optional<std::filesystem::path> chosen;
  call_on_main(
      [&] {
        chosen = run_chooser(gtk_file_chooser_native_new(
            title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
      },
      std::chrono::hours(24));
  return chosen;
}

std::optional<std::filesystem::path> GtkShell::pick_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) {
  std::optional<std::filesystem::path> chosen;
  call_on_main(
      [&] {
        auto* dialog = gtk_file_chooser_native_new(title.c_str(), nullptr,
                                                   GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        for (const auto& f : filters) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, f.name.c_str());
          for (const auto& pattern : f.patterns)
            gtk_file_filter_add_pattern(filter, pattern.c_str());
          gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
        chosen = run_chooser(dialog);
      },
      std::chrono::hours(24));
  return chosen;
}

std::optional<std::filesystem::path> GtkShell::save_file(const std::string& title,
                                                         const std::string& default_name) {
  std::optional<std::filesystem::path> chosen;
  call_on_main(
      [&] {
        auto* dialog = gtk_file_chooser_native_new(title.c_str(), nullptr,
                                                   GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_name.c_str());
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        chosen = run_chooser(dialog);
      },
      std::chrono::hours(24));
  return chosen;
}

bool GtkShell::confirm(const std::string& title, const std::string& text) {
  bool ok = false;
  call_on_main(
      [&] {
        GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                   GTK_BUTTONS_OK_CANCEL, "%s", title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
        ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
        gtk_widget_destroy(dialog);
      },
      std::chrono::hours(24));
  return ok;
}

bool GtkShell::open_url(const std::string& url) {
  bool ok = false;
  call_on_main([&] { ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr); });
  return ok;
}

bool GtkShell::modal_dialog_open() const {
  if (!sheets_.empty()) return true;
  // Our blocking dialogs (file choosers, confirmations) run a nested main
  // loop: work dispatched inside one is deeper than the program's own loop.
  if (g_main_depth() > 1) return true;
  bool found = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (w != window_ && gtk_window_get_modal(w) && gtk_widget_get_visible(GTK_WIDGET(w)) &&
        gtk_window_get_transient_for(w) == window_) {
      found = true;
    }
  }
  g_list_free(toplevels);
  return found;
}

std::optional<Shell::SheetId> GtkShell::begin_sheet(std::string_view title, std::string_view text,
                                                    const std::vector<std::string_view>& buttons,
                                                    std::function<void(int)> done) {
  if (!on_main_thread() || window_ == nullptr || modal_dialog_open()) return std::nullopt;
  const std::string title_text(title);
  GtkWidget* dialog = gtk_message_dialog_new(
      window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title_text.c_str());
  const std::string body(text);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  int response = first_response;
  for (auto button : buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(button).c_str(), response++);
  }
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(swallow_return), nullptr);
  SheetId id = next_sheet_++;
  g_object_set_data(G_OBJECT(dialog), "quillet-sheet", reinterpret_cast<gpointer>(id));
  sheets_[id] = OpenSheet{dialog, static_cast<int>(buttons.size()), std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_sheet_response), this);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return id;
}

void GtkShell::on_sheet_response(GtkDialog* dialog, gint response, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  auto id = reinterpret_cast<SheetId>(g_object_get_data(G_OBJECT(dialog), "quillet-sheet"));
  auto found = shell->sheets_.find(id);
  if (found == shell->sheets_.end()) return;
  OpenSheet sheet = std::move(found->second);
  shell->sheets_.erase(found);
  // Escape and closing the dialog answer the first button (cancel).
  if (response < first_response || response >= first_response + sheet.buttons) {
    response = first_response;
  }
  gtk_widget_destroy(sheet.dialog);
  sheet.done(response);
}

void GtkShell::end_sheet(SheetId sheet, int response) {
  auto found = sheets_.find(sheet);
  if (found == sheets_.end()) return;
  gtk_dialog_response(GTK_DIALOG(found->second.dialog), response);
}

}  // namespace desktop
