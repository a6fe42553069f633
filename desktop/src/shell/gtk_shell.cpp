/*
 * Implements the GTK 3 and WebKitGTK side of Shell. Work from any thread reaches the main thread
 * through run_on_main, and ask_main adds a waited-for reply on top of it, so job threads can use
 * the clipboard, file choosers, message dialogs, the fingerprint prompt and URL opening, and get
 * the answer once the main loop has served the request. Dialogs are tracked in open_dialogs_ and
 * prompts in open_prompts_, both touched only on the main thread, so detach can end them
 * cancelled. mutex_, answered_ and closed_ are the state shared with waiting threads: close sets
 * closed_ and wakes every waiter, and after that nothing more is queued.
 */
#include "gtk_shell.hpp"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

namespace desktop {

namespace {

// Does nothing on null. Otherwise it zeroes the GTK-allocated copy of the clipboard text before
// handing it back to GLib, so the secret does not stay in freed memory.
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
  // GTK calls this when another program asks for an offered target, and data is the SecretText
  // given to gtk_clipboard_set_with_data. Info 1 is the id that write_clipboard_secret gives the
  // password-hint target, and it is answered with a fixed marker as 8-bit data whose length leaves
  // out the NUL. Every other info (0, the text targets) gets the secret itself.
  if (info == 1) {
    static const char secret[] = "secret";
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(secret), sizeof(secret) - 1);
    return;
  }
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

// Runs when our clipboard contents are replaced or cleared. It deletes the copy made in
// write_clipboard_secret, which GTK owns once set_with_data has succeeded.
void secret_clear(GtkClipboard*, gpointer data) {
  delete static_cast<core::SecretText*>(data);
}

// The clipboard of the display, if there is one.
GtkClipboard* clipboard_of_display() {
  // With no default display there is no clipboard, and callers turn nullptr into "unavailable".
  if (gdk_display_get_default() == nullptr) return nullptr;
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// Takes ownership with nothing in it, then gives it up: the clipboard is empty
// whoever held the text before (a clipboard manager included).
void empty_clipboard(GtkClipboard* clipboard) {
  gtk_clipboard_set_text(clipboard, "", 0);
  gtk_clipboard_clear(clipboard);
}

// Return and Enter press nothing on a sheet: the user must pick a button.
gboolean swallow_return(GtkWidget*, GdkEventKey* event, gpointer) {
  // Connected as the sheet's key-press-event handler. TRUE stops the event, so the dialog's
  // default activation never fires. FALSE passes every other key (Escape, Tab, arrows) on.
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return TRUE;
    default:
      return FALSE;
  }
}

// Response id of a sheet's first button. The buttons get 1000, 1001, … in order, kept apart from
// GTK's negative built-in responses such as GTK_RESPONSE_DELETE_EVENT.
constexpr int first_response = 1000;

}  // namespace

// Records the constructing thread as the main thread, and on_main_thread compares against it. The
// shell must therefore be made on the thread that runs the GTK loop.
GtkShell::GtkShell() : main_thread_(std::this_thread::get_id()) {}

void GtkShell::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
  // attached_ is atomic because has_main_window may be asked from any thread. The release store
  // pairs with its acquire load.
  attached_.store(true, std::memory_order_release);
}

void GtkShell::detach() {
  attached_.store(false, std::memory_order_release);
  window_ = nullptr;
  view_ = nullptr;
  // Nobody is left to answer them: every open dialog ends cancelled.
  while (!open_dialogs_.empty()) {
    OpenDialog* open = open_dialogs_.front().get();
    // respond hands the waiting caller its cancel answer: a chooser gives no path, a message gives
    // false, a sheet gives its first button. end_dialog then erases the front entry, so the loop
    // always advances.
    open->respond(open->dialog, GTK_RESPONSE_CANCEL);
    end_dialog(open);
  }
  // Prompts are kept apart from open_dialogs_, so they are cancelled on their own.
  cancel_prompts();
}

void GtkShell::close() {
  // cancel_prompts destroys widgets, so it runs only on the main thread. A call from any other
  // thread leaves the prompts as they are.
  if (on_main_thread()) cancel_prompts();
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_ so that a waiter, which checks ready() under the same lock, cannot miss it
    // between its check and its wait.
    closed_ = true;
  }
  // Wakes every ask_main waiter. Each sees closed_ and returns the answer it already has, or none.
  answered_.notify_all();
}

void report_callback_failure(const char* what) noexcept {
  // Uses only fprintf and is noexcept, because it runs inside NoThrow's catch with GLib frames
  // below it.
  std::fprintf(stderr, "internal fault in a main-loop callback: %s\n", what);
}

namespace {
gboolean run_boxed(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Runs the boxed job once. G_SOURCE_REMOVE destroys the source, and the source's destroy notify
  // then deletes the box.
  return G_SOURCE_REMOVE;
}
}  // namespace

void GtkShell::run_on_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // the main loop has returned: nothing would run it
  }
  if (on_main_thread()) {
    // On the main thread the work runs at once, so the caller sees its effects before run_on_main
    // returns.
    work();
    return;
  }
  // Always through the loop: invoking on a context that no thread holds at
  // that moment would run GTK on the calling thread.
  auto* boxed = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  // Default priority places the job ahead of idle-priority sources, instead of at the lower
  // priority that g_idle_add uses.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, no_throw<run_boxed>, boxed,
                        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  // The context holds its own reference after attach, so the source and its box live until the
  // callback returns G_SOURCE_REMOVE.
  g_source_unref(source);
}

// The answer lives in the shared call, never in the caller's frame: a caller
// woken by `close` may be gone when a late answer comes in.
template <class T>
std::optional<T> GtkShell::ask_main(std::function<void(std::function<void(T)> give)> start,
                                    std::optional<std::chrono::milliseconds> start_within) {
  // Shared between the caller and the queued job through a shared_ptr. Its fields are read and
  // written only under mutex_.
  struct Call {
    bool started = false;    // the main thread took the request
    bool abandoned = false;  // the caller stopped waiting before that
    std::optional<T> value;
  };
  auto call = std::make_shared<Call>();
  // give keeps only the first value, so a second or late answer never replaces one the caller has
  // already taken. It may be called from any thread.
  std::function<void(T)> give = [this, call](T value) {
    {
      std::lock_guard lock(mutex_);
      if (!call->value) call->value = std::move(value);
    }
    answered_.notify_all();
  };
  // Always evaluated with mutex_ held.
  auto ready = [&] { return call->value.has_value() || closed_; };

  if (on_main_thread()) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
      call->started = true;
    }
    start(give);
    // Asked on the main thread itself: serve the loop until the answer is in.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (ready()) return std::move(call->value);
      }
      // Blocks until some source is ready and dispatches it, for example the dialog response that
      // calls give, then checks again.
      g_main_context_iteration(nullptr, TRUE);
    }
  }

  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
  }
  // The job may run after this caller has given up (abandoned) or after close. It checks both
  // under the lock before touching GTK, and it sets started, which ends the caller's start_within
  // wait.
  run_on_main([this, call, start = std::move(start), give] {
    {
      std::lock_guard lock(mutex_);
      if (call->abandoned || closed_) return;
      call->started = true;
    }
    answered_.notify_all();
    start(give);
  });
  std::unique_lock lock(mutex_);
  // Example: open_url passes 10 s. If the loop does not take the job in that time, abandoned is
  // set under the lock, the job does nothing when it is finally taken, and the caller gets none.
  // Once the job has started, the second wait below has no limit and ends only with give or close.
  if (start_within &&
      !answered_.wait_for(lock, *start_within, [&] { return ready() || call->started; })) {
    call->abandoned = true;
    return std::nullopt;
  }
  answered_.wait(lock, ready);
  return std::move(call->value);
}

bool GtkShell::call_on_main(const std::function<void()>& work, std::chrono::milliseconds timeout) {
  // Once started, `work` runs to its end on the main thread before `close`
  // can run there, so referring to it (and to what it captures) is safe.
  return ask_main<bool>(
             [&work](std::function<void(bool)> give) {
               work();
               give(true);
             },
             timeout)
      .has_value();
}

void GtkShell::emit(std::string_view event, std::string_view payload_json) {
  // The event name is JSON-encoded, which makes it a quoted and escaped literal. The payload is
  // spliced in as written, so callers must pass valid JSON. The guard skips pages that lack the
  // bridge.
  std::string script = "window.__QUILLET_EMIT__ && window.__QUILLET_EMIT__(" +
                       nlohmann::json(std::string(event)).dump() + "," + std::string(payload_json) +
                       ");";
  run_on_main([this, script = std::move(script)] {
    // The view may have been detached between queueing and running.
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::present_main_window() {
  run_on_main([this] {
    if (window_ == nullptr) return;
    // Restores an iconified window and shows a hidden one, then asks the window manager to raise
    // and focus it.
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  });
}

ClipboardRead GtkShell::read_clipboard_text() {
  // Starts as unavailable, so a missing display and a request the main loop did not take in time
  // both report unavailable.
  ClipboardRead result = ClipboardUnavailable{};
  call_on_main([&] {
    GtkClipboard* clipboard = clipboard_of_display();
    if (clipboard == nullptr) return;
    GdkAtom* targets = nullptr;
    gint count = 0;
    // Waits in a nested main loop for the owner's target list. False means no owner answered, and
    // that is read as an empty clipboard.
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
    // The text is copied into a SecretText, and then the GTK copy is wiped and freed.
    result = core::SecretText(text);
    wipe_and_free(text);
  });
  return result;
}

bool GtkShell::clear_clipboard() {
  // Stays false when there is no display or when the main thread did not take the job in time.
  bool cleared = false;
  call_on_main([&] {
    GtkClipboard* clipboard = clipboard_of_display();
    if (clipboard == nullptr) return;
    empty_clipboard(clipboard);
    cleared = true;
  });
  return cleared;
}

ClipboardWrite GtkShell::write_clipboard_secret(const core::SecretText& text) {
  ClipboardWrite result = ClipboardWrite::unavailable;
  call_on_main([&] {
    GtkClipboard* clipboard = clipboard_of_display();
    if (clipboard == nullptr) return;
    // Emptied first, so the previous owner, such as a clipboard manager holding older text, is
    // dropped before our text is offered.
    empty_clipboard(clipboard);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    // Text targets carry info 0 and the hint target carries info 1, which secret_get answers with
    // its marker instead of the secret.
    gtk_target_list_add(list, gdk_atom_intern_static_string(password_hint_target), 0, 1);
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    // A copy for GTK to own: secret_get serves it and secret_clear deletes it. If set_with_data
    // fails, ownership stays here and the copy is deleted at once.
    auto* owned = new core::SecretText(text.clone());
    bool ok = gtk_clipboard_set_with_data(clipboard, entries, static_cast<guint>(count), secret_get,
                                          secret_clear, owned);
    if (!ok) delete owned;
    // set_with_data keeps its own copy of the targets, so the table and the list are freed here.
    gtk_target_table_free(entries, count);
    gtk_target_list_unref(list);
    result = ok ? ClipboardWrite::written : ClipboardWrite::refused;
  });
  return result;
}

// ------------------------------------------------------------ dialogs

void GtkShell::show_dialog(const std::function<GObject*()>& make,
                           std::function<void(GObject*, int)> respond) {
  if (window_ == nullptr) {
    // show_dialog runs on the main thread. Responding with a null dialog lets choosers and
    // messages give their "none" answer without anything being shown.
    respond(nullptr, GTK_RESPONSE_NONE);  // the window "main" is gone: nothing is shown
    return;
  }
  // make runs only after the window check, so no dialog object is made for a window that is gone.
  GObject* dialog = make();
  auto open = std::make_unique<OpenDialog>();
  open->shell = this;
  open->dialog = dialog;
  open->respond = std::move(respond);
  // The OpenDialog stays at the same address while its unique_ptr sits in open_dialogs_. The
  // handler id is kept so end_dialog can disconnect before it destroys the dialog.
  open->handler =
      g_signal_connect(dialog, "response", G_CALLBACK(no_throw<on_dialog_response>), open.get());
  open_dialogs_.push_back(std::move(open));
  // Native choosers are not widgets and need their own show call.
  if (GTK_IS_NATIVE_DIALOG(dialog)) {
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  } else {
    gtk_widget_show(GTK_WIDGET(dialog));
  }
}

void GtkShell::on_dialog_response(GObject*, int response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  // respond runs first, while the dialog and a chooser's chosen filename can still be read.
  // end_dialog then frees the dialog.
  open->respond(open->dialog, response);
  open->shell->end_dialog(open);
}

void GtkShell::end_dialog(OpenDialog* open) {
  GObject* dialog = open->dialog;
  // Disconnected first, so nothing emitted during destruction reaches the OpenDialog that is about
  // to be erased.
  g_signal_handler_disconnect(dialog, open->handler);
  if (GTK_IS_NATIVE_DIALOG(dialog)) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    // Our reference goes once the dialog's own signal has finished with it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, dialog,
        g_object_unref);
  } else {
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
  // Erasing deletes the OpenDialog, so open must not be used after this line.
  std::erase_if(open_dialogs_, [open](const auto& o) { return o.get() == open; });
}

std::optional<std::filesystem::path> GtkShell::run_chooser(
    std::function<GtkFileChooserNative*()> make) {
  // No start limit, so a chooser waits as long as the main loop needs. value_or below turns a
  // closed shell into "no path".
  auto chosen = ask_main<std::optional<std::filesystem::path>>(
      [this, make = std::move(make)](auto give) {
        show_dialog([&] { return G_OBJECT(make()); },
                    [give](GObject* dialog, int response) {
                      std::optional<std::filesystem::path> path;
                      if (dialog != nullptr && response == GTK_RESPONSE_ACCEPT) {
                        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                          path = std::filesystem::path(name);
                          g_free(name);
                        }
                      }
                      give(std::move(path));
                    });
      },
      std::nullopt);
  return chosen.value_or(std::nullopt);
}

std::optional<std::filesystem::path> GtkShell::pick_folder(const std::string& title) {
  // title is captured by value because the lambda runs later, on the main thread.
  return run_chooser([title] {
    return gtk_file_chooser_native_new(title.c_str(), nullptr,
                                       GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  });
}

namespace {

// Each FileFilter becomes one named chooser filter holding all of its patterns, and the chooser
// takes ownership of the new filter.
void add_filters(GtkFileChooserNative* dialog, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
}

}  // namespace

std::optional<std::filesystem::path> GtkShell::pick_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) {
  return run_chooser([title, filters] {
    auto* dialog = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                               nullptr, nullptr);
    add_filters(dialog, filters);
    return dialog;
  });
}

std::optional<std::filesystem::path> GtkShell::save_file(const std::string& title,
                                                         const std::string& default_name,
                                                         const std::vector<FileFilter>& filters) {
  return run_chooser([title, default_name, filters] {
    auto* dialog = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                               nullptr, nullptr);
    add_filters(dialog, filters);
    // Fills in the save dialog's name entry. Overwrite confirmation makes GTK ask before an
    // existing file is accepted.
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    return dialog;
  });
}

bool GtkShell::run_message(bool on_window, GtkButtonsType buttons, int yes,
                           const std::string& title, const std::string& text) {
  auto answered = ask_main<bool>(
      [=, this](std::function<void(bool)> give) {
        show_dialog(
            [&] {
              GtkWidget* dialog =
                  gtk_message_dialog_new(on_window ? window_ : nullptr, GTK_DIALOG_MODAL,
                                         GTK_MESSAGE_INFO, buttons, "%s", title.c_str());
              gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                       text.c_str());
              return G_OBJECT(dialog);
            },
            [give, yes](GObject*, int response) { give(response == yes); });
      },
      std::nullopt);
  return answered.value_or(false);
}

bool GtkShell::confirm(const std::string& title, const std::string& text) {
  return run_message(true, GTK_BUTTONS_OK_CANCEL, GTK_RESPONSE_OK, title, text);
}

bool GtkShell::ask_yes_no(const std::string& title, const std::string& text) {
  return run_message(false, GTK_BUTTONS_YES_NO, GTK_RESPONSE_YES, title, text);
}

// ------------------------------------------------------------ fingerprint prompt

void GtkShell::PromptState::cancel() {
  std::lock_guard lock(mutex);
  // exchange empties on_cancel before running it, so the cancel runs at most once even if both the
  // dialog and cancel_prompts call it. The lock orders it against drop_cancel.
  if (auto run = std::exchange(on_cancel, {})) run();
}

void GtkShell::PromptState::drop_cancel() {
  std::lock_guard lock(mutex);
  // After this, cancel finds nothing to run.
  on_cancel = {};
}

class GtkShell::GtkBiometricPrompt final : public BiometricPromptWindow {
 public:
  GtkBiometricPrompt(GtkShell& shell, std::shared_ptr<PromptState> state)
      : shell_(shell), state_(std::move(state)) {}
  ~GtkBiometricPrompt() override {
    // The callback is dropped first, under the state's lock, so no cancel runs once this object is
    // gone. The window is closed later, on the main thread, and the captured shared_ptr keeps the
    // state alive until then.
    state_->drop_cancel();
    shell_.run_on_main([shell = &shell_, state = state_] { shell->end_prompt(state); });
  }
  void hint(std::string_view text) override {
    // text is copied into the job because the job runs later. An empty hint clears the secondary
    // text by setting it to nullptr.
    shell_.run_on_main([state = state_, text = std::string(text)] {
      if (state->dialog != nullptr) {
        g_object_set(state->dialog, "secondary-text", text.empty() ? nullptr : text.c_str(),
                     nullptr);
      }
    });
  }

 private:
  GtkShell& shell_;
  std::shared_ptr<PromptState> state_;
};

namespace {
// Every answer of the prompt's dialog is a cancel: its one button, Escape
// (the dialog's close binding) and closing the window all end here.
void on_prompt_response(GtkDialog* dialog, int, gpointer data) {
  // Hidden rather than destroyed. end_prompt or cancel_prompts destroys the window and clears
  // state->dialog. data is the heap function connected in show_biometric_prompt, and the closure's
  // destroy notify deletes it.
  gtk_widget_hide(GTK_WIDGET(dialog));
  static_cast<std::function<void()>*>(data)->operator()();
}
}  // namespace

std::unique_ptr<BiometricPromptWindow> GtkShell::show_biometric_prompt(
    const std::string& reason, const std::string& cancel_title, std::function<void()> on_cancel) {
  // Shared by the prompt object, the dialog's response handler and open_prompts_, so it lives
  // until the last of these lets it go.
  auto state = std::make_shared<PromptState>();
  state->on_cancel = std::move(on_cancel);
  auto shown = ask_main<bool>(
      [this, state, reason, cancel_title](std::function<void(bool)> give) {
        GtkWidget* dialog =
            gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_OTHER,
                                   GTK_BUTTONS_NONE, "%s", reason.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_title.c_str(), GTK_RESPONSE_CANCEL);
        // Modal only when a window "main" exists to be modal on.
        gtk_window_set_modal(GTK_WINDOW(dialog), window_ != nullptr);
        auto* cancel = new std::function<void()>([state] { state->cancel(); });
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(no_throw<on_prompt_response>), cancel,
            [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
            G_CONNECT_DEFAULT);
        state->dialog = dialog;
        open_prompts_.push_back(state);
        gtk_widget_show(dialog);
        give(true);
      },
      std::chrono::seconds(10));
  // No prompt object is returned when the main loop did not take the request within 10 s. The
  // abandoned job then shows nothing, and on_cancel never runs.
  if (!shown) return nullptr;
  return std::make_unique<GtkBiometricPrompt>(*this, std::move(state));
}

void GtkShell::end_prompt(const std::shared_ptr<PromptState>& prompt) {
  // Already null when cancel_prompts destroyed the window first.
  if (prompt->dialog != nullptr) {
    gtk_widget_destroy(prompt->dialog);
    prompt->dialog = nullptr;
  }
  // Finds nothing to remove when cancel_prompts has already taken the whole list.
  std::erase(open_prompts_, prompt);
}

void GtkShell::cancel_prompts() {
  // exchange empties the list before the loop, so an end_prompt queued later for these states
  // finds nothing to erase. Each prompt gets its cancel and then loses its window.
  for (const auto& prompt : std::exchange(open_prompts_, {})) {
    prompt->cancel();
    if (prompt->dialog != nullptr) gtk_widget_destroy(prompt->dialog);
    prompt->dialog = nullptr;
  }
}

OpenUrl GtkShell::open_url(const std::string& url) {
  auto opened = ask_main<OpenUrl>(
      [url](std::function<void(OpenUrl)> give) {
        // Launches the default handler for the URI's scheme. No launch context is passed and no
        // error is collected, only success or failure.
        bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
        give(ok ? OpenUrl::opened : OpenUrl::failed);
      },
      std::chrono::seconds(10));
  // not_asked means the main loop did not take the request within 10 s, or the shell had closed.
  return opened.value_or(OpenUrl::not_asked);
}

bool GtkShell::modal_dialog_open() const {
  // Every dialog of ours (choosers, alerts, sheets) is modal on "main".
  return !open_dialogs_.empty();
}

std::optional<Shell::SheetId> GtkShell::begin_sheet(std::string_view title, std::string_view text,
                                                    const std::vector<std::string_view>& buttons,
                                                    std::function<void(int)> done) {
  // Returns none, with nothing shown, when called off the main thread, when the window "main" is
  // absent, or when another dialog of ours is open.
  if (!on_main_thread() || window_ == nullptr || modal_dialog_open()) return std::nullopt;
  const std::string title_text(title);
  const std::string body(text);
  GtkWidget* dialog = gtk_message_dialog_new(
      window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title_text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  // Example: buttons {"Cancel", "Delete"} get responses 1000 and 1001. The loop leaves response at
  // 1002, which is captured as last.
  int response = first_response;
  for (auto button : buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(button).c_str(), response++);
  }
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(swallow_return), nullptr);
  // Ids start at 1 and only grow, so the id of an ended sheet never names a later sheet.
  const SheetId id = next_sheet_++;
  sheets_[id] = dialog;
  // make hands back the dialog already built. Because window_ was checked above, the sheet is
  // always shown.
  show_dialog([dialog] { return G_OBJECT(dialog); },
              [this, id, last = response, done = std::move(done)](GObject*, int answer) {
                sheets_.erase(id);
                // Escape, closing and the end of the window answer the first
                // button (cancel).
                if (answer < first_response || answer >= last) answer = first_response;
                // Runs on the main thread from the dialog's response, before end_dialog destroys
                // the sheet.
                done(answer);
              });
  return id;
}

void GtkShell::end_sheet(SheetId sheet, int response) {
  auto found = sheets_.find(sheet);
  // Ids that are unknown or already answered are ignored.
  if (found == sheets_.end()) return;
  // Acts as if a button had been pressed: the handler above erases the id and calls done. A
  // response outside the buttons' range becomes the first button.
  gtk_dialog_response(GTK_DIALOG(found->second), response);
}

}  // namespace desktop
