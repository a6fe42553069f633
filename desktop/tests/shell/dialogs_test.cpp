// The GTK shell's dialogs on a real (virtual) display, in process: the pickers
// and the alert show what was asked and are answered through their own
// widgets; the closing rules hold (no window: nothing shown; window destroyed:
// open dialogs end cancelled; shell closed: waiting callers wake).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtk_shell.hpp"
#include "skip_missing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Caps every wait in this file at 30 seconds, so a dialog that never appears fails the test
// instead of hanging it.
constexpr auto bound = std::chrono::seconds(30);

// Serves this (the main) thread's loop until `done` holds or the bound passes.
bool serve_until(const std::function<bool()>& done) {
  // Runs the main context without blocking; when no event was dispatched it sleeps 2 ms so the
  // loop does not spin. The condition is checked before the deadline, so a condition that already
  // holds returns true at once. It returns false only when the bound passes.
  auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

template <class T>
bool ready(const std::shared_future<T>& f) {
  // A zero-length wait polls the shared future without blocking the thread that serves the loop.
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The visible top-level windows of a type.
std::vector<GtkWindow*> shown(GType type) {
  std::vector<GtkWindow*> out;
  // In GTK 3 only the list is owned by the caller, not its windows, so only the list is freed.
  // Hidden windows of the matching type are skipped.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(GTK_WIDGET(w))) {
      out.push_back(w);
    }
  }
  g_list_free(all);
  return out;
}

GtkWindow* wait_shown(GType type) {
  // Returns the first visible window of the type, or nullptr once the bound has passed.
  GtkWindow* found = nullptr;
  serve_until([&] {
    auto windows = shown(type);
    found = windows.empty() ? nullptr : windows.front();
    return found != nullptr;
  });
  return found;
}

void click(GtkWindow* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  // A failing ASSERT here returns only from click, so the calling test goes on and then fails at
  // its next wait.
  ASSERT_NE(button, nullptr) << "no button for response " << response;
  gtk_button_clicked(GTK_BUTTON(button));
}

// Each filter as its name and patterns.
std::vector<std::pair<std::string, std::vector<std::string>>> filters_of(GtkWindow* chooser) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  for (GSList* l = filters; l != nullptr; l = l->next) {
    // gtk_file_filter_to_gvariant returns a floating reference; ref_sink takes ownership so that
    // the unref below frees it. The variant is (name, [(kind, pattern)]). Only the patterns are
    // kept, in their listed order, and the kinds are dropped.
    GVariant* v = g_variant_ref_sink(gtk_file_filter_to_gvariant(GTK_FILE_FILTER(l->data)));
    const char* name = nullptr;
    GVariantIter* rules = nullptr;
    g_variant_get(v, "(&sa(us))", &name, &rules);
    std::vector<std::string> patterns;
    guint32 kind = 0;
    const char* pattern = nullptr;
    while (g_variant_iter_loop(rules, "(u&s)", &kind, &pattern)) patterns.emplace_back(pattern);
    g_variant_iter_free(rules);
    out.emplace_back(name, patterns);
    g_variant_unref(v);
  }
  g_slist_free(filters);
  return out;
}

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr),
                    "a display (xvfb-run)");
    shell = std::make_shared<desktop::GtkShell>();
    // The window is named "main" to match the window that alerts are expected to sit on, and its
    // destroy handler detaches the shell in the same way the program does.
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    // As the program does: the shell lets go of the window as it is destroyed.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer s) {
                       static_cast<desktop::GtkShell*>(s)->detach();
                     }),
                     shell.get());
    gtk_widget_show(window);
    shell->attach(GTK_WINDOW(window), nullptr);
    // The directory name includes the process id, so test runs working at the same time do not
    // share files. setup.json exists so the open picker has a real file to select.
    home = fs::temp_directory_path() / ("quillet-dialogs-" + std::to_string(getpid()));
    fs::create_directories(home / "vaults");
    std::ofstream(home / "setup.json") << "{}";
  }
  void TearDown() override {
    if (!shell) return;
    // The shell is closed before joining the background callers; otherwise a caller still waiting
    // on a dialog would block TearDown.
    shell->close();  // wakes any caller a failed test left waiting
    // Joins every thread started by ask before the window is destroyed and the shell detached, so
    // no caller uses them after they are gone.
    for (auto& wait : waiting) wait();
    // Ends the dialogs still open, as the window's destruction does.
    if (window != nullptr) gtk_widget_destroy(window);
    shell->detach();
    fs::remove_all(home);
  }

  // Asks the shell from another thread, as a command's dialog job does.
  template <class F>
  auto ask(F f) {
    // Each question runs on its own thread while the test thread serves the GTK loop. The future
    // is shared so that the list kept for TearDown holds a copy. Because that copy keeps the
    // shared state alive, dropping the returned future does not block.
    auto future = std::async(std::launch::async, std::move(f)).share();
    waiting.push_back([future] { future.wait(); });
    return future;
  }
  void destroy_window() {
    // The pointer is cleared so that TearDown does not destroy the window a second time.
    gtk_widget_destroy(window);
    window = nullptr;
  }

  std::shared_ptr<desktop::GtkShell> shell;
  GtkWidget* window = nullptr;
  fs::path home;
  std::vector<std::function<void()>> waiting;
};

TEST_F(Dialogs, PickersShowWhatWasAskedAndAnswerWithTheChosenPath) {
  struct Case {
    std::string title;
    GtkFileChooserAction action;
    fs::path choose;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  };
  std::vector<Case> cases = {
      {"选择新保险库的保存位置", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "vaults", {}},
      {"选择初次设置文件（只读，不选设备包）",
       GTK_FILE_CHOOSER_ACTION_OPEN,
       "setup.json",
       {{"设置文件", {"*.json"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The lambda captures the case by reference; this is safe because the future is ready before
    // the loop moves to the next case. Both branches return an optional path.
    auto answer = ask([&] {
      if (c.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) return shell->pick_folder(c.title);
      std::vector<desktop::FileFilter> filters;
      for (const auto& [name, patterns] : c.filters) filters.push_back({name, patterns});
      return shell->pick_file(c.title, filters);
    });
    GtkWindow* chooser = wait_shown(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(chooser, nullptr) << "no picker was shown";
    EXPECT_STREQ(gtk_window_get_title(chooser), c.title.c_str());
    EXPECT_EQ(gtk_window_get_transient_for(chooser), nullptr) << "pickers have no parent";
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), c.action);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
    EXPECT_EQ(filters_of(chooser), c.filters);

    fs::path path = home / c.choose;
    // The chooser may report the new filename only after the loop has run, so the test serves the
    // loop until the filename reads back before it presses Accept.
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
    ASSERT_TRUE(serve_until([&] {
      gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      bool chosen = now != nullptr && path == now;
      g_free(now);
      return chosen;
    }));
    click(chooser, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(serve_until([&] { return ready(answer); }));
    EXPECT_EQ(answer.get(), path);
    // Once the answer is in, the picker must also be gone from the visible windows.
    EXPECT_TRUE(serve_until([] { return shown(GTK_TYPE_FILE_CHOOSER_DIALOG).empty(); }));
  }

  // Cancel answers nullopt rather than a path.
  auto cancelled = ask([&] { return shell->pick_folder("选择密码管理器保险库目录"); });
  GtkWindow* chooser = wait_shown(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  click(chooser, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(serve_until([&] { return ready(cancelled); }));
  EXPECT_EQ(cancelled.get(), std::nullopt);
}

TEST_F(Dialogs, MessagesAreModalInformationAndOnlyTheirFirstChoiceContinues) {
  const std::string text = "将先保存新设备文件，再向 example.org 提交一次初始化登记。\n第二行。";
  struct Kind {
    std::string_view what;
    std::function<bool(desktop::Shell&, const std::string&, const std::string&)> ask;
    bool on_window;  // the alert sits on the window "main"; the question has no parent
    int yes, no;
  };
  // confirm is expected on the main window with OK/Cancel, and ask_yes_no without a parent with
  // Yes/No. In both, only the first button answers true; the second button and closing the window
  // answer false.
  const Kind kinds[] = {
      {"alert", &desktop::Shell::confirm, true, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL},
      {"question", &desktop::Shell::ask_yes_no, false, GTK_RESPONSE_YES, GTK_RESPONSE_NO},
  };
  enum class How { yes, no, close };
  for (const auto& kind : kinds) {
    for (auto [how, expected] :
         {std::pair{How::yes, true}, {How::no, false}, {How::close, false}}) {
      SCOPED_TRACE(std::string(kind.what) + " " + std::to_string(static_cast<int>(how)));
      auto answer = ask([&] { return kind.ask(*shell, "首次云端设置", text); });
      GtkWindow* alert = wait_shown(GTK_TYPE_MESSAGE_DIALOG);
      ASSERT_NE(alert, nullptr) << "no alert was shown";
      EXPECT_EQ(gtk_window_get_transient_for(alert), kind.on_window ? GTK_WINDOW(window) : nullptr);
      EXPECT_TRUE(gtk_window_get_modal(alert));
      GtkMessageType type{};
      // g_object_get returns copies of the strings, which are freed below. The secondary text may
      // be null, so it is read as empty in that case.
      gchar *primary = nullptr, *secondary = nullptr;
      g_object_get(alert, "message-type", &type, "text", &primary, "secondary-text", &secondary,
                   nullptr);
      EXPECT_EQ(type, GTK_MESSAGE_INFO);
      EXPECT_STREQ(primary, "首次云端设置");
      EXPECT_EQ(std::string(secondary != nullptr ? secondary : ""), text);
      g_free(primary);
      g_free(secondary);
      EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), kind.yes), nullptr);
      EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), kind.no), nullptr);

      if (how == How::yes) click(alert, kind.yes);
      if (how == How::no) click(alert, kind.no);
      if (how == How::close) gtk_window_close(alert);
      ASSERT_TRUE(serve_until([&] { return ready(answer); }));
      EXPECT_EQ(answer.get(), expected);
      EXPECT_TRUE(serve_until([] { return shown(GTK_TYPE_MESSAGE_DIALOG).empty(); }));
    }
  }
}

TEST_F(Dialogs, TheSaveDialogOffersItsDefaultNameAndFilterWithoutParent) {
  auto answer = ask([&] {
    // Cancelling the save dialog answers nullopt, just as cancelling the pickers does.
    return shell->save_file("保存 CSV 明文导出", "Quillet-导出.csv", {{"CSV", {"*.csv"}}});
  });
  GtkWindow* chooser = wait_shown(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr) << "no save dialog was shown";
  EXPECT_STREQ(gtk_window_get_title(chooser), "保存 CSV 明文导出");
  EXPECT_EQ(gtk_window_get_transient_for(chooser), nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(filters_of(chooser), (Filters{{"CSV", {"*.csv"}}}));
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(name, "Quillet-导出.csv");
  g_free(name);
  click(chooser, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(serve_until([&] { return ready(answer); }));
  EXPECT_EQ(answer.get(), std::nullopt);
}

TEST_F(Dialogs, WithoutTheWindowNothingIsShownAndEveryAnswerIsCancel) {
  // With the window already destroyed, each of the three questions returns its cancel answer
  // without showing anything. All three are waited on together because they run on separate
  // threads.
  destroy_window();
  auto folder = ask([&] { return shell->pick_folder("选择新云端设备的保存位置"); });
  auto alert = ask([&] { return shell->confirm("首次云端设置", "text"); });
  auto question = ask([&] { return shell->ask_yes_no("导出明文文件", "text"); });
  ASSERT_TRUE(serve_until([&] { return ready(folder) && ready(alert) && ready(question); }));
  EXPECT_EQ(folder.get(), std::nullopt);
  EXPECT_FALSE(alert.get());
  EXPECT_FALSE(question.get());
  EXPECT_TRUE(shown(GTK_TYPE_FILE_CHOOSER_DIALOG).empty());
  EXPECT_TRUE(shown(GTK_TYPE_MESSAGE_DIALOG).empty());
}

TEST_F(Dialogs, OpenDialogsEndCancelledWhenTheWindowIsDestroyed) {
  auto picker = ask([&] {
    return shell->pick_file("选择已登记的云端设备包（不选初次设置或应急包）",
                            {{"设备文件", {"*.json"}}});
  });
  auto alert = ask([&] { return shell->confirm("首次云端设置", "text"); });
  ASSERT_NE(wait_shown(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
  ASSERT_NE(wait_shown(GTK_TYPE_MESSAGE_DIALOG), nullptr);

  // Destroying the window ends both open dialogs, including the picker, even though the picker has
  // no parent.
  destroy_window();
  ASSERT_TRUE(serve_until([&] { return ready(picker) && ready(alert); }));
  EXPECT_EQ(picker.get(), std::nullopt);
  EXPECT_FALSE(alert.get());
  EXPECT_TRUE(serve_until([] {
    return shown(GTK_TYPE_FILE_CHOOSER_DIALOG).empty() && shown(GTK_TYPE_MESSAGE_DIALOG).empty();
  }));
}

TEST_F(Dialogs, ClosingTheShellWakesEveryWaitingCaller) {
  auto picker = ask([&] { return shell->pick_folder("选择新保险库的保存位置"); });
  ASSERT_NE(wait_shown(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
  // A caller whose work the main loop never takes.
  auto clipboard = ask([&] { return shell->write_clipboard_secret(core::SecretText("late")); });

  // The main loop has returned: nothing serves this thread from here on.
  shell->close();
  // wait_for is used here instead of serve_until, because after close the test no longer serves
  // the loop; the answers must arrive without it.
  EXPECT_EQ(picker.wait_for(bound), std::future_status::ready);
  EXPECT_EQ(picker.get(), std::nullopt);
  EXPECT_EQ(clipboard.wait_for(bound), std::future_status::ready);
  EXPECT_EQ(clipboard.get(), desktop::ClipboardWrite::unavailable);

  // Later requests answer at once.
  auto late = ask([&] {
    // After close, each call answers at once: confirm false, open_url not_asked, the clipboard
    // read returns variant alternative 0, and pick_file returns nullopt.
    return std::tuple(shell->confirm("首次云端设置", "text"),
                      shell->open_url("https://example.org/"), shell->read_clipboard_text().index(),
                      shell->pick_file("t", {}));
  });
  EXPECT_EQ(late.wait_for(bound), std::future_status::ready);
  EXPECT_EQ(late.get(), std::tuple(false, desktop::OpenUrl::not_asked, std::size_t{0},
                                   std::optional<fs::path>()));
}

TEST_F(Dialogs, OpenerWithoutAHandlerFailsAsAskedNotAsUnreachable) {
  auto opened = ask([&] { return shell->open_url("quillet-test-nohandler:callback"); });
  ASSERT_TRUE(serve_until([&] { return ready(opened); }));
  // An unknown scheme reports failed, which is a different answer from the not_asked given after
  // close.
  EXPECT_EQ(opened.get(), desktop::OpenUrl::failed);
}

// ------------------------------------------------------------ fingerprint prompt

class FingerprintPrompt : public Dialogs {
 protected:
  // Shows the prompt from another thread, as the reader's job does.
  GtkWindow* show(const std::string& reason, const std::string& cancel_title) {
    // The prompt is created on a background thread and stored in the fixture. The cancel callback
    // only increments the atomic counter, which the test thread reads.
    auto shown = ask([=, this] {
      prompt = shell->show_biometric_prompt(reason, cancel_title, [this] { ++cancels; });
      return prompt != nullptr;
    });
    // Returns nullptr if the background call did not finish within the bound or if no prompt
    // object was returned.
    if (!serve_until([&] { return ready(shown); }) || !shown.get()) return nullptr;
    return wait_shown(GTK_TYPE_MESSAGE_DIALOG);
  }
  static std::string secondary_text(GtkWindow* dialog) {
    gchar* text = nullptr;
    g_object_get(dialog, "secondary-text", &text, nullptr);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  }

  // Owned by the fixture. Resetting it closes the prompt, and the test expects that reset alone
  // never counts a cancel.
  std::unique_ptr<desktop::BiometricPromptWindow> prompt;
  std::atomic<int> cancels{0};
};

TEST_F(FingerprintPrompt, ShowsTheReasonTheHintsAndOneButtonWithTheCancelTitle) {
  GtkWindow* dialog = show("为浏览器解锁 Quillet", "使用主密码");
  ASSERT_NE(dialog, nullptr) << "no prompt was shown";
  EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(window));
  gchar* reason = nullptr;
  g_object_get(dialog, "text", &reason, nullptr);
  EXPECT_STREQ(reason, "为浏览器解锁 Quillet");
  g_free(reason);
  EXPECT_EQ(secondary_text(dialog), "");
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_NE(button, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "使用主密码");
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(button)));
  // The cancel button is expected to be the only child of its container.
  EXPECT_EQ(g_list_length(buttons), 1u);
  g_list_free(buttons);

  // Hints come from the reader's thread; each replaces the last.
  for (const std::string hint : {"请将手指重新放在读取器上", "指纹不匹配，请再试一次"}) {
    // Each hint is set from another thread, and the test serves the loop until the dialog's
    // secondary text shows that hint.
    ask([&] {
      prompt->hint(hint);
      return true;
    });
    EXPECT_TRUE(serve_until([&] { return secondary_text(dialog) == hint; })) << hint;
  }

  // Dropped once the reader has its answer: closed, and no cancel.
  prompt.reset();
  EXPECT_TRUE(serve_until([] { return shown(GTK_TYPE_MESSAGE_DIALOG).empty(); }));
  EXPECT_EQ(cancels, 0);
}

TEST_F(FingerprintPrompt, TheButtonEscapeAndClosingEachCancelOnce) {
  enum class How { button, escape, close };
  for (How how : {How::button, How::escape, How::close}) {
    SCOPED_TRACE(static_cast<int>(how));
    cancels = 0;
    GtkWindow* dialog = show("解锁 Quillet", "使用主密码");
    ASSERT_NE(dialog, nullptr);
    if (how == How::button) click(dialog, GTK_RESPONSE_CANCEL);
    if (how == How::escape)
      gtk_bindings_activate(G_OBJECT(dialog), GDK_KEY_Escape, GdkModifierType{});
    if (how == How::close) gtk_window_close(dialog);
    // Each way of closing must bring the count to exactly one.
    EXPECT_TRUE(serve_until([&] { return cancels == 1; }));
    EXPECT_TRUE(serve_until([] { return shown(GTK_TYPE_MESSAGE_DIALOG).empty(); }));
    prompt.reset();
    // Pending events are drained after the reset, so a late second cancel would show up in the
    // check below.
    serve_until([] { return !g_main_context_pending(nullptr); });
    EXPECT_EQ(cancels, 1);
  }
}

TEST_F(FingerprintPrompt, QuittingAnswersCancel) {
  // Quitting destroys the window "main".
  ASSERT_NE(show("解锁 Quillet", "使用主密码"), nullptr);
  // The cancel is counted as soon as the window is destroyed; the count is checked without serving
  // the loop first.
  destroy_window();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(serve_until([] { return shown(GTK_TYPE_MESSAGE_DIALOG).empty(); }));
  prompt.reset();

  // A prompt shown after that, with no window under it, still ends with the loop.
  cancels = 0;
  GtkWindow* dialog = show("开启生物识别解锁", "取消");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr);
  // close cancels a prompt that has no parent. The later reset leaves the count at 1.
  shell->close();
  EXPECT_EQ(cancels, 1);
  prompt.reset();
  EXPECT_EQ(cancels, 1);

  // Once the loop has returned, no prompt can be shown.
  auto late =
      ask([&] { return shell->show_biometric_prompt("解锁 Quillet", "使用主密码", [] {}); });
  ASSERT_EQ(late.wait_for(bound), std::future_status::ready);
  // After close, show_biometric_prompt returns null.
  EXPECT_EQ(late.get(), nullptr);
}

}  // namespace
