// The confirmation sheet on a real GTK message dialog (virtual display): it is
// modal and transient for the main window, its buttons answer 1000, 1001, …,
// Escape cancels, Return presses nothing, and it never opens over another
// modal dialog of ours.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtk_shell.hpp"
#include "skip_missing.hpp"

namespace {

// Runs the main loop a while (a button pressed by key clicks after 250 ms).
void pump(int rounds = 50) {
  // Each round drains pending events then sleeps 2 ms, so 50 rounds last at least 100 ms and 300
  // rounds at least 600 ms, past the 250 ms above.
  for (int i = 0; i < rounds; ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
}

// Returns the last visible message dialog transient for parent, or null; the confirm alert matches
// as well as the sheet, so the tests use it for both.
GtkWidget* open_sheet_dialog(GtkWindow* parent) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        gtk_window_get_transient_for(GTK_WINDOW(l->data)) == parent) {
      found = GTK_WIDGET(l->data);
    }
  }
  // Frees the list only; the windows stay with GTK.
  g_list_free(toplevels);
  return found;
}

// Delivers a key press to the dialog as the window system would.
void press(GtkWidget* dialog, guint keyval) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // The event holds its own reference to the window, dropped by gdk_event_free.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // The hardware keycode comes from the first keymap entry for the keyval; with no entry it stays
  // unset.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  // The event is tied to the default seat's keyboard device.
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
  // Pumps long enough for a delayed click to happen before the test checks answers.
  pump(300);
}

// Looks only at responses 1000 to 1002, enough for the three-button sheets here; null when no
// button has the label.
GtkWidget* button_labelled(GtkWidget* dialog, const char* label) {
  GtkWidget* found = nullptr;
  for (int response = 1000; response < 1003; ++response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (b != nullptr && std::string(gtk_button_get_label(GTK_BUTTON(b))) == label) found = b;
  }
  return found;
}

class Sheet : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without DISPLAY or a working GTK init the test is skipped and window stays null.
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
      SKIP_MISSING("a display (xvfb-run)");
    }
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_show(GTK_WIDGET(window));
    shell.attach(window, nullptr);
    pump();
  }
  void TearDown() override {
    // window is null when SetUp stopped before creating it; then there is nothing to detach.
    if (window == nullptr) return;
    shell.detach();
    gtk_widget_destroy(GTK_WIDGET(window));
    pump();
  }

  // Each answer is appended, so answers lists responses in the order they arrived.
  std::optional<desktop::Shell::SheetId> begin(std::vector<std::string_view> buttons) {
    return shell.begin_sheet("填入这个账号？", "「Mail」 · bob", buttons,
                             [this](int response) { answers.push_back(response); });
  }

  desktop::GtkShell shell;
  GtkWindow* window = nullptr;
  std::vector<int> answers;
};

TEST_F(Sheet, EscapeCancelsAndReturnPressesNothing) {
  ASSERT_TRUE(begin({"取消", "填入"}));
  pump();
  GtkWidget* dialog = open_sheet_dialog(window);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  // Even with the allowing button focused, Return does nothing.
  GtkWidget* allow = button_labelled(dialog, "填入");
  ASSERT_NE(allow, nullptr);
  gtk_widget_grab_focus(allow);
  // Return and keypad Enter are both tried on the focused allowing button.
  press(dialog, GDK_KEY_Return);
  press(dialog, GDK_KEY_KP_Enter);
  EXPECT_TRUE(answers.empty());
  // The same dialog is still open after both keys.
  EXPECT_EQ(open_sheet_dialog(window), dialog);

  press(dialog, GDK_KEY_Escape);
  // Escape answers 1000, the response of the first button.
  EXPECT_EQ(answers, std::vector<int>{1000});
  EXPECT_EQ(open_sheet_dialog(window), nullptr);
}

TEST_F(Sheet, ButtonsAnswerInTheirOrderAndADismissalCancels) {
  ASSERT_TRUE(begin({"取消", "另存为新条目", "更新已有"}));
  pump();
  GtkWidget* dialog = open_sheet_dialog(window);
  ASSERT_NE(dialog, nullptr);
  // The third button answers 1002; the next sheet's second button answers 1001.
  gtk_button_clicked(GTK_BUTTON(button_labelled(dialog, "更新已有")));
  pump();
  ASSERT_TRUE(begin({"取消", "另存为新条目", "更新已有"}));
  pump();
  gtk_button_clicked(GTK_BUTTON(button_labelled(open_sheet_dialog(window), "另存为新条目")));
  pump();
  auto sheet = begin({"取消", "填入"});
  ASSERT_TRUE(sheet);
  shell.end_sheet(*sheet, 1000);
  pump();
  // A second end_sheet for an ended sheet adds no answer.
  shell.end_sheet(*sheet, 1001);  // already gone: nothing
  EXPECT_EQ(answers, (std::vector<int>{1002, 1001, 1000}));
}

TEST_F(Sheet, NoSheetOverAnotherModalDialogOrOffTheMainThread) {
  auto first = begin({"取消", "填入"});
  ASSERT_TRUE(first);
  // A second sheet while the first is open is refused.
  EXPECT_FALSE(begin({"取消", "填入"}));  // one sheet at a time
  shell.end_sheet(*first, 1000);
  pump();
  ASSERT_EQ(open_sheet_dialog(window), nullptr);

  // An alert of ours (as a file chooser would be) is open on the window.
  bool confirmed = true;
  // confirm blocks until its alert is answered, so it runs on another thread while this one pumps.
  std::thread asking([&] { confirmed = shell.confirm("导入", "继续？"); });
  GtkWidget* alert = nullptr;
  // Polls up to 500 single rounds, at least 1 s, for the alert to appear.
  for (int i = 0; i < 500 && alert == nullptr; ++i) {
    pump(1);
    alert = open_sheet_dialog(window);
  }
  ASSERT_NE(alert, nullptr);
  EXPECT_FALSE(begin({"取消", "填入"}));
  // Cancelling the alert makes confirm return false.
  gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_CANCEL);
  pump();
  asking.join();
  EXPECT_FALSE(confirmed);

  std::optional<desktop::Shell::SheetId> elsewhere;
  // begin_sheet from another thread is refused.
  std::thread([&] { elsewhere = begin({"取消", "填入"}); }).join();
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(begin({"取消", "填入"}));
  // Only the first sheet's 1000: the alert's answer went to confirm and the last sheet is still
  // open.
  EXPECT_EQ(answers, std::vector<int>{1000});
}

}  // namespace
