// The window in process on a real (virtual) display: what each state of the
// model shows, and what its controls do.
#include "autofill/autofill_view.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "../model/scripted_autofill_link.hpp"
#include "skip_missing.hpp"
#include "waiting.hpp"

// Leaks inside the system's GTK stack (font matching) that showing real
// widgets brings; our own code's leaks still show.
extern "C" const char* __lsan_default_suppressions() {
  // Tests the real AutoFillView over an AutoFillModel fed by ScriptedLink and FakeSleeper, inside
  // a GTK toplevel on the display DISPLAY names, and skips when there is none. Each test sets
  // model fields directly and calls changed() to redraw, then inspects the widget tree. walk
  // visits the tree depth first, and texts, button and entries keep only widgets that are visible
  // all the way up to the view's root. Controls are driven by clicking buttons, setting entry text
  // and activating Escape through the window's accelerators, while cancelContext is replaced by a
  // counter.
  return "leak:libfontconfig.so\nleak:libgtk-3.so\n";
}

namespace autofill {
namespace {

using Phase = AutoFillModel::Phase;
using testing_autofill::FakeSleeper;
using testing_autofill::key;
using testing_autofill::login;
using testing_autofill::ScriptedLink;

// Shown: visible itself and in every parent up to `top`.
bool shown(GtkWidget* widget, GtkWidget* top) {
  // Climbs parents and stops at top, so the window above the view is never checked. A widget
  // outside top counts as shown when its whole chain is visible.
  for (GtkWidget* w = widget; w != nullptr; w = gtk_widget_get_parent(w)) {
    if (!gtk_widget_get_visible(w)) return false;
    if (w == top) return true;
  }
  return true;
}

void walk(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
  // Pre-order, with each container's children in container order; RowsReadTheirEntries relies on
  // this order to compare positions.
  visit(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l != nullptr; l = l->next) walk(GTK_WIDGET(l->data), visit);
    // Frees only the list nodes; the widgets stay with their container.
    g_list_free(children);
  }
}

std::vector<std::string> texts(GtkWidget* top) {
  std::vector<std::string> out;
  walk(top, [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w) && shown(w, top)) out.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
  });
  return out;
}

bool has_text(GtkWidget* top, const std::string& text) {
  const auto all = texts(top);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// The shown button with this label, or null.
GtkWidget* button(GtkWidget* top, const std::string& text) {
  GtkWidget* found = nullptr;
  walk(top, [&](GtkWidget* w) {
    // Buttons without a label string are skipped, and the first match in walk order wins.
    if (found == nullptr && GTK_IS_BUTTON(w) && shown(w, top)) {
      const char* label = gtk_button_get_label(GTK_BUTTON(w));
      if (label != nullptr && text == label) found = w;
    }
  });
  return found;
}

std::vector<GtkWidget*> entries(GtkWidget* top) {
  std::vector<GtkWidget*> out;
  walk(top, [&](GtkWidget* w) {
    if (GTK_IS_ENTRY(w) && shown(w, top)) out.push_back(w);
  });
  return out;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips instead of failing when DISPLAY is unset or GTK cannot open it.
    REQUIRE_OR_SKIP(std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr),
                    "a display (xvfb-run)");
    // The model runs on the default main context, which the tests iterate by passing a null
    // context.
    model_ = std::make_unique<AutoFillModel>(g_main_context_default(), link_,
                                             std::make_shared<FakeSleeper>());
    model_->cancelContext = [this] { ++cancelled_; };
    view_ = std::make_unique<AutoFillView>(*model_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    // The Escape binding goes on the window, which is where press_escape activates it.
    view_->install_cancel_key(GTK_WINDOW(window_));
    gtk_widget_show_all(window_);
    root_ = view_->widget();
  }
  void TearDown() override {
    if (window_ != nullptr) {
      // The view's widget is taken out first, so destroying the window does not destroy it while
      // view_ still refers to it.
      gtk_container_remove(GTK_CONTAINER(window_), view_->widget());
      gtk_widget_destroy(window_);
    }
    // The view goes before the model it was built over; the loop then runs whatever teardown
    // queued on the default context.
    view_.reset();
    model_.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void set(Phase phase) {
    // Writing phase alone changes nothing on screen until changed() is called.
    model_->phase = phase;
    model_->changed();
  }
  void press_escape() {
    // gtk_accel_groups_activate is true only when an accelerator took the key, so this also checks
    // that the Escape binding exists.
    ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(window_), GDK_KEY_Escape, GdkModifierType{}));
  }

  std::shared_ptr<ScriptedLink> link_ = std::make_shared<ScriptedLink>();
  std::unique_ptr<AutoFillModel> model_;
  std::unique_ptr<AutoFillView> view_;
  GtkWidget* window_ = nullptr;
  GtkWidget* root_ = nullptr;
  int cancelled_ = 0;
};

TEST_F(ViewTest, HeaderAndMessageLineShowOnlyWhatIsSet) {
  int width = 0;
  int height = 0;
  gtk_widget_get_size_request(root_, &width, &height);
  EXPECT_EQ(width, 420);
  EXPECT_EQ(height, 360);
  // Before anything is set, only the title and the footer button's label are shown; the origin and
  // message lines stay hidden.
  EXPECT_EQ(texts(root_), (std::vector<std::string>{"Quillet", "取消"}));

  // A 300-letter host gives the origin label something to ellipsize.
  model_->origin = "https://" + std::string(300, 'a') + ".com";
  model_->message = "请在 Quillet 里解锁…";
  model_->changed();
  EXPECT_TRUE(has_text(root_, *model_->origin));
  EXPECT_TRUE(has_text(root_, "请在 Quillet 里解锁…"));
  // A long origin stays on one line, cut at its end.
  GtkWidget* origin_label = nullptr;
  walk(root_, [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w) && gtk_label_get_text(GTK_LABEL(w)) == *model_->origin) origin_label = w;
  });
  ASSERT_NE(origin_label, nullptr);
  EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(origin_label)), PANGO_ELLIPSIZE_END);
  EXPECT_TRUE(gtk_label_get_single_line_mode(GTK_LABEL(origin_label)));
}

TEST_F(ViewTest, PhasesChooseTheirContent) {
  struct Case {
    std::string name;
    std::function<void(AutoFillModel&)> arrange;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const auto registration = [](std::string user) {
    return AutoFillModel::Registration{"example.com", "example.com", user, {}, {}, {}};
  };
  // Each case starts from reset(), sets its fields and redraws; present texts must be shown and
  // absent ones hidden.
  const Case cases[] = {
      {"locked", [](auto& m) { m.phase = Phase::locked; }, {"Quillet 已锁定", "解锁 Quillet"}, {}},
      {"registration over form and lists",
       [&](auto& m) {
         // A registration takes over the content: rows and the save form are both set, yet neither
         // the row title nor the save action shows.
         m.phase = Phase::rows;
         m.passkeyJob = registration("ann");
         m.showSaveForm = true;
         m.rows = {login};
       },
       {"为 ann 创建通行密钥", "创建通行密钥"},
       {"Example", "保存并填入"}},
      {"registration without a user name",
       [&](auto& m) {
         m.phase = Phase::rows;
         // An empty user name goes into the heading as is, leaving two spaces.
         m.passkeyJob = registration("");
       },
       {"为  创建通行密钥"},
       {}},
      {"code request without entries",
       [](auto& m) {
         m.phase = Phase::rows;
         // A code request with no rows shows its own empty message and no save button.
         m.codeJob = true;
       },
       {"本网站的条目里没有验证码密钥。"},
       {"保存到 Quillet"}},
      {"passkey assertion without entries",
       [](auto& m) {
         m.phase = Phase::rows;
         // A passkey assertion with no rows shows the general empty message and still offers
         // saving.
         m.passkeyJob = AutoFillModel::Assertion{"example.com", {}, {}};
       },
       {"本网站暂无保存的条目。", "保存到 Quillet"},
       {}},
      {"saving without a registration",
       [](auto& m) { m.phase = Phase::saving; },
       {"保存并填入"},
       {}},
      {"done", [](auto& m) { m.phase = Phase::done; }, {}, {"保存并填入", "Quillet 已锁定"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->reset();
    c.arrange(*model_);
    model_->changed();
    for (const std::string& text : c.present) EXPECT_TRUE(has_text(root_, text)) << text;
    for (const std::string& text : c.absent) EXPECT_FALSE(has_text(root_, text)) << text;
  }
  // The saving form's action waits for the exchange.
  model_->reset();
  // Even with a password present, the save action stays insensitive while saving, and so does the
  // create action once a registration is set.
  model_->savePassword = core::SecretText("pw");
  set(Phase::saving);
  EXPECT_FALSE(gtk_widget_get_sensitive(button(root_, "保存并填入")));
  model_->passkeyJob = registration("ann");
  model_->changed();
  EXPECT_FALSE(gtk_widget_get_sensitive(button(root_, "创建通行密钥")));
}

TEST_F(ViewTest, SaveFormKeepsWhatWasTyped) {
  model_->origin = "https://example.com";
  set(Phase::rows);
  // Clicking the save button opens the form. Its two entries come in tree order: the user first,
  // then the hidden password.
  gtk_button_clicked(GTK_BUTTON(button(root_, "保存到 Quillet")));
  ASSERT_TRUE(model_->showSaveForm);
  auto fields = entries(root_);
  ASSERT_EQ(fields.size(), 2U);
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(fields[1])));
  gtk_entry_set_text(GTK_ENTRY(fields[0]), "ann");
  EXPECT_EQ(model_->saveUsername, "ann");
  EXPECT_FALSE(gtk_widget_get_sensitive(button(root_, "保存并填入")));
  // Each edit reaches the model at once. A password of one space is enough to enable the action,
  // so it is not trimmed.
  gtk_entry_set_text(GTK_ENTRY(fields[1]), " ");
  EXPECT_EQ(model_->savePassword.view(), " ");
  EXPECT_TRUE(gtk_widget_get_sensitive(button(root_, "保存并填入")));
  // Return in a field does nothing.
  g_signal_emit_by_name(fields[1], "activate");
  EXPECT_EQ(model_->phase, Phase::rows);

  model_->message = "请输入密码。";
  model_->changed();
  GtkWidget* form_cancel = nullptr;
  // The form's own cancel is the button with the same label whose grandparent is not the footer
  // cancel's parent.
  walk(root_, [&](GtkWidget* w) {
    if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) != nullptr &&
        std::string(gtk_button_get_label(GTK_BUTTON(w))) == "取消" && form_cancel == nullptr &&
        gtk_widget_is_ancestor(w, root_) &&
        gtk_widget_get_parent(gtk_widget_get_parent(w)) !=
            gtk_widget_get_parent(button(root_, "取消")))
      form_cancel = w;
  });
  ASSERT_NE(form_cancel, nullptr);
  // Closing the form clears the message but keeps both fields, which the reopened form shows
  // again; the request is not cancelled.
  gtk_button_clicked(GTK_BUTTON(form_cancel));
  EXPECT_FALSE(model_->showSaveForm);
  EXPECT_FALSE(model_->message);
  EXPECT_EQ(model_->saveUsername, "ann");
  gtk_button_clicked(GTK_BUTTON(button(root_, "保存到 Quillet")));
  fields = entries(root_);
  ASSERT_EQ(fields.size(), 2U);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(fields[0])), "ann");
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(fields[1])), " ");
  EXPECT_EQ(cancelled_, 0);

  // The footer's cancel clears everything and cancels the request.
  press_escape();
  EXPECT_EQ(cancelled_, 1);
  EXPECT_EQ(model_->saveUsername, "");
  EXPECT_TRUE(model_->savePassword.empty());
  EXPECT_EQ(model_->phase, Phase::idle);
}

TEST_F(ViewTest, RowsReadTheirEntries) {
  model_->origin = "https://example.com";
  PasskeyCandidate nameless = key;
  nameless.id = "k2";
  nameless.user_name = "";
  Candidate anonymous = login;
  anonymous.id = "b";
  anonymous.username = "";
  // Passkey rows come before login rows. A nameless passkey reads as the bare passkey label, and a
  // nameless login shows the placeholder.
  model_->passkeyRows = {key, nameless};
  model_->rows = {login, anonymous};
  set(Phase::rows);
  std::vector<std::string> shown_texts = texts(root_);
  const auto at = [&](const std::string& t) {
    return std::find(shown_texts.begin(), shown_texts.end(), t) - shown_texts.begin();
  };
  EXPECT_LT(at("ann · 通行密钥"), at("通行密钥"));
  EXPECT_LT(at("通行密钥"), at("ann"));
  EXPECT_LT(at("ann"), at("未填写账号"));

  // In a code request every login row gains the code suffix, including the one without a user
  // name.
  model_->codeJob = true;
  model_->changed();
  EXPECT_TRUE(has_text(root_, "ann · 验证码"));
  EXPECT_TRUE(has_text(root_, "未填写账号 · 验证码"));

  // A row's button spans the row: a click anywhere in its width picks it.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The loop above lets GTK allocate sizes before widths are compared; the row button is found by
  // its widget name, the candidate id a.
  GtkWidget* row_button = nullptr;
  walk(root_, [&](GtkWidget* w) {
    if (row_button == nullptr && GTK_IS_BUTTON(w) && std::string(gtk_widget_get_name(w)) == "a")
      row_button = w;
  });
  ASSERT_NE(row_button, nullptr);
  GtkAllocation row{};
  GtkAllocation list_row{};
  gtk_widget_get_allocation(row_button, &row);
  gtk_widget_get_allocation(gtk_widget_get_parent(row_button), &list_row);
  EXPECT_EQ(row.width, list_row.width);

  // Picked while a code request: the code is asked for.
  gtk_button_clicked(GTK_BUTTON(row_button));
  // The click moves straight to filling; the link's answer only lands as the context is iterated,
  // so the loop runs until done.
  EXPECT_EQ(model_->phase, Phase::filling);
  ASSERT_TRUE(testing_support::wait_until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return model_->phase == Phase::done;
  }));
  // otp_code, not fill, shows that codeJob decides which link call a pick makes.
  EXPECT_EQ(link_->log.back(), "otp_code");
}

TEST_F(ViewTest, EscapeCancelsInEveryPhase) {
  // Idle and done are included: each press raises generation by one, returns to idle and calls
  // cancelContext, seven times in all.
  for (const Phase phase : {Phase::idle, Phase::checking, Phase::locked, Phase::rows, Phase::saving,
                            Phase::filling, Phase::done}) {
    model_->origin = "https://example.com";
    set(phase);
    const auto before = model_->generation;
    press_escape();
    EXPECT_EQ(model_->generation, before + 1);
    EXPECT_EQ(model_->phase, Phase::idle);
  }
  EXPECT_EQ(cancelled_, 7);
}

}  // namespace
}  // namespace autofill
