/*
 * Builds a GTK 3 panel that shows an AutoFillModel and keeps it up to date. The panel has a header
 * with an origin caption, a content area whose widgets depend on the model's phase, a wrapped
 * message line, and a footer with a cancel button. The model's observer calls update, which shows
 * or hides the caption and message and asks content_for which kind of content fits. update tears
 * down and rebuilds the content area only when that kind, or the data it shows, has changed.
 * Buttons and entries write back into the model and call its methods or changed(), which loops
 * back into update. Click and observer callbacks hold weak copies of anchor_ and do nothing once
 * the view is gone.
 */
#include "autofill/autofill_view.hpp"

#include <variant>

namespace autofill {
namespace {

using Phase = AutoFillModel::Phase;

void set_margins(GtkWidget* widget, int left, int right, int top, int bottom) {
  gtk_widget_set_margin_start(widget, left);
  gtk_widget_set_margin_end(widget, right);
  gtk_widget_set_margin_top(widget, top);
  gtk_widget_set_margin_bottom(widget, bottom);
}

// Dimmed text: the theme's secondary foreground.
void secondary(GtkWidget* widget) {
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), "dim-label");
}

// Left-aligned label; font_class, when given, is added as a style class name.
GtkWidget* label(const std::string& text, const char* font_class = nullptr) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  if (font_class != nullptr)
    gtk_style_context_add_class(gtk_widget_get_style_context(l), font_class);
  return l;
}

// A label in a smaller font (captions).
GtkWidget* caption(const std::string& text) {
  GtkWidget* l = label("");
  // The text goes through escaped markup, so characters such as < or & show as written instead of
  // breaking the <small> markup.
  char* markup = g_markup_printf_escaped("<small>%s</small>", text.c_str());
  gtk_label_set_markup(GTK_LABEL(l), markup);
  g_free(markup);
  secondary(l);
  // A long caption is cut with an ellipsis on one line rather than growing.
  gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(l), TRUE);
  return l;
}

GtkWidget* prominent_button(const char* text) {
  GtkWidget* b = gtk_button_new_with_label(text);
  gtk_style_context_add_class(gtk_widget_get_style_context(b), "suggested-action");
  gtk_widget_set_halign(b, GTK_ALIGN_CENTER);
  return b;
}

// Connects an action to a button's clicked signal. The Closure is heap-allocated and deleted by
// the destroy notify when the handler goes away with the button, so destroying rebuilt content
// frees its old actions. The action runs only while the anchor can still be locked, so a click
// that arrives after the view is destroyed does nothing.
template <class F>
void on_clicked(GtkWidget* button, std::weak_ptr<AutoFillView*> anchor, F action) {
  struct Closure {
    std::weak_ptr<AutoFillView*> anchor;
    F action;
  };
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* c = static_cast<Closure*>(data);
        if (c->anchor.lock()) c->action();
      }),
      new Closure{std::move(anchor), std::move(action)},
      +[](gpointer data, GClosure*) { delete static_cast<Closure*>(data); }, GConnectFlags{});
}

// True only when a passkey job exists and holds a Registration; an assertion job, or no job, gives
// false.
bool registration_job(const AutoFillModel& model) {
  return model.passkeyJob && std::holds_alternative<AutoFillModel::Registration>(*model.passkeyJob);
}

}  // namespace

AutoFillView::AutoFillView(AutoFillModel& model)
    : model_(model), anchor_(std::make_shared<AutoFillView*>(this)) {
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The floating reference is sunk, so the view owns root_ until the destructor releases it.
  g_object_ref_sink(root_);
  // Minimum size is 420 by 360 pixels.
  gtk_widget_set_size_request(root_, 420, 360);

  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  set_margins(header, 18, 18, 12, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DND);
  secondary(icon);
  gtk_box_pack_start(GTK_BOX(header), icon, FALSE, FALSE, 0);
  GtkWidget* titles = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* name = label("");
  gtk_label_set_markup(GTK_LABEL(name), "<b>Quillet</b>");
  gtk_box_pack_start(GTK_BOX(titles), name, FALSE, FALSE, 0);
  origin_label_ = caption("");
  // no_show_all keeps the show_all below from revealing the caption; update alone decides whether
  // it is visible.
  gtk_widget_set_no_show_all(origin_label_, TRUE);
  gtk_box_pack_start(GTK_BOX(titles), origin_label_, FALSE, FALSE, 0);
  gtk_widget_set_valign(titles, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(header), titles, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(root_), header, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE,
                     0);

  content_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(content_box_, GTK_ALIGN_FILL);
  gtk_box_pack_start(GTK_BOX(root_), content_box_, TRUE, TRUE, 0);

  message_label_ = label("");
  secondary(message_label_);
  gtk_label_set_line_wrap(GTK_LABEL(message_label_), TRUE);
  set_margins(message_label_, 18, 18, 8, 8);
  // Like the origin caption, this label is made visible only by update, when the model has a
  // message.
  gtk_widget_set_no_show_all(message_label_, TRUE);
  gtk_box_pack_start(GTK_BOX(root_), message_label_, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE,
                     0);
  GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  set_margins(footer, 18, 18, 10, 10);
  cancel_button_ = gtk_button_new_with_label("取消");
  gtk_box_pack_end(GTK_BOX(footer), cancel_button_, FALSE, FALSE, 0);
  // A cancel click goes through cancel(), the same path the Escape key takes once
  // install_cancel_key has run.
  on_clicked(cancel_button_, anchor_, [this] { cancel(); });
  gtk_box_pack_start(GTK_BOX(root_), footer, FALSE, FALSE, 0);

  // The observer captures only a weak anchor, so a model change after the view is gone reaches no
  // freed object.
  model_.observe([anchor = std::weak_ptr(anchor_)] {
    if (auto view = anchor.lock()) (*view)->update();
  });
  gtk_widget_show_all(root_);
  // Runs once by hand, so the first frame reflects the model without waiting for a change.
  update();
}

AutoFillView::~AutoFillView() {
  // The anchor is dropped first, so any observer or click callback that fires during destruction
  // finds it expired.
  anchor_.reset();
  gtk_widget_destroy(root_);
  // Releases the reference sunk in the constructor.
  g_object_unref(root_);
}

void AutoFillView::install_cancel_key(GtkWindow* window) {
  // After being added, the group is held by the window, so the local reference can be dropped.
  // Escape then emits clicked on the cancel button.
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_window_add_accel_group(window, keys);
  gtk_widget_add_accelerator(cancel_button_, "clicked", keys, GDK_KEY_Escape,
                             static_cast<GdkModifierType>(0), GTK_ACCEL_VISIBLE);
  g_object_unref(keys);
}

void AutoFillView::cancel() {
  // The model is reset before the host's cancel callback runs. The callback is optional and is
  // skipped when unset.
  model_.reset();
  if (model_.cancelContext) model_.cancelContext();
}

// Maps the phase to one content kind. In the rows phase the checks go in priority order: a
// registration job, then an open save form, then any password or passkey rows, then a code request
// with no rows. For example, no rows with codeJob true gives codeNotice, and with codeJob false
// gives empty.
AutoFillView::Content AutoFillView::content_for() const {
  switch (model_.phase) {
    case Phase::idle:
    case Phase::done:
      return Content::none;
    case Phase::checking:
    case Phase::listing:
    case Phase::filling:
      return Content::progress;
    case Phase::locked:
      return Content::locked;
    case Phase::saving:
      // While saving, the same content kind stays on screen, so update only disables its button
      // rather than rebuilding.
      return registration_job(model_) ? Content::registration : Content::saveForm;
    case Phase::rows:
      if (registration_job(model_)) return Content::registration;
      if (model_.showSaveForm) return Content::saveForm;
      if (!model_.rows.empty() || !model_.passkeyRows.empty()) return Content::list;
      if (model_.codeJob) return Content::codeNotice;
      return Content::empty;
  }
  // Reached only for a phase value outside the listed cases.
  return Content::none;
}

void AutoFillView::update() {
  // The origin caption is visible exactly when the model has an origin, and its text is escaped
  // like any caption.
  gtk_widget_set_visible(origin_label_, model_.origin.has_value());
  if (model_.origin) {
    char* markup = g_markup_printf_escaped("<small>%s</small>", model_.origin->c_str());
    gtk_label_set_markup(GTK_LABEL(origin_label_), markup);
    g_free(markup);
  }
  gtk_widget_set_visible(message_label_, model_.message.has_value());
  gtk_label_set_text(GTK_LABEL(message_label_), model_.message ? model_.message->c_str() : "");

  const Content content = content_for();
  // Only a registration job carries a user name. Otherwise the name is empty, and it is not
  // compared because the content is then not registration.
  const std::string user_name =
      registration_job(model_) ? std::get<AutoFillModel::Registration>(*model_.passkeyJob).userName
                               : std::string();
  // A list counts as stale when the rows, the passkey rows or the code flag differ from the
  // snapshot build_list took; the code flag matters because row subtitles depend on it.
  const bool stale_list = content == Content::list &&
                          (model_.rows != shown_rows_ || model_.passkeyRows != shown_passkeys_ ||
                           model_.codeJob != shown_code_job_);
  // Rebuilding is skipped when nothing shown has changed. This lets widgets such as the save form
  // entries survive each model change caused by typing into them.
  if (!built_ || content != shown_ || stale_list ||
      (content == Content::registration && user_name != shown_user_name_))
    rebuild(content);

  const bool saving = model_.phase == Phase::saving;
  if (content == Content::registration) gtk_widget_set_sensitive(action_button_, !saving);
  if (content == Content::saveForm) {
    // updating_ makes the entries' changed handlers ignore the text set here. Without it, writing
    // the model's value into an entry would write it straight back and notify again.
    updating_ = true;
    // Text is set only when it differs from the entry, which leaves an entry that already matches
    // the model untouched.
    if (model_.saveUsername != gtk_entry_get_text(GTK_ENTRY(user_entry_)))
      gtk_entry_set_text(GTK_ENTRY(user_entry_), model_.saveUsername.c_str());
    if (model_.savePassword.view() != gtk_entry_get_text(GTK_ENTRY(password_entry_))) {
      // Terminated in zeroing memory: the password never sits in a plain string.
      core::SecretText terminated = model_.savePassword.clone();
      terminated.push_back('\0');
      gtk_entry_set_text(GTK_ENTRY(password_entry_), terminated.data());
    }
    updating_ = false;
    // Saving is possible only with a non-empty password and not while a save is running.
    gtk_widget_set_sensitive(action_button_, !saving && !model_.savePassword.empty());
  }
}

// A vertical box with 12-pixel spacing and 24-pixel margins, spanning the width and anchored to
// the top.
GtkWidget* AutoFillView::centred_frame() const {
  GtkWidget* frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  set_margins(frame, 24, 24, 24, 24);
  gtk_widget_set_halign(frame, GTK_ALIGN_FILL);
  gtk_widget_set_valign(frame, GTK_ALIGN_START);
  return frame;
}

void AutoFillView::rebuild(Content content) {
  built_ = true;
  shown_ = content;
  // The pointers are cleared before the old children are destroyed. The new content sets again
  // only the ones it builds, and update touches action_button_ only for the kinds that set it.
  action_button_ = user_entry_ = password_entry_ = nullptr;
  // Destroying the old children also drops their click closures.
  gtk_container_foreach(
      GTK_CONTAINER(content_box_), +[](GtkWidget* child, gpointer) { gtk_widget_destroy(child); },
      nullptr);

  GtkWidget* built = nullptr;
  const std::weak_ptr<AutoFillView*> anchor = anchor_;
  switch (content) {
    // none leaves the content area empty.
    case Content::none:
      break;
    case Content::progress: {
      built = gtk_spinner_new();
      gtk_spinner_start(GTK_SPINNER(built));
      set_margins(built, 24, 24, 24, 24);
      gtk_widget_set_halign(built, GTK_ALIGN_CENTER);
      gtk_widget_set_valign(built, GTK_ALIGN_START);
      break;
    }
    case Content::locked: {
      built = centred_frame();
      GtkWidget* text = gtk_label_new("Quillet 已锁定");
      gtk_box_pack_start(GTK_BOX(built), text, FALSE, FALSE, 0);
      action_button_ = prominent_button("解锁 Quillet");
      on_clicked(action_button_, anchor, [this] { model_.unlockAndWait(); });
      gtk_box_pack_start(GTK_BOX(built), action_button_, FALSE, FALSE, 0);
      break;
    }
    case Content::registration: {
      // The name is recorded so that update can tell when the job's user has changed and the text
      // needs rebuilding.
      shown_user_name_ = std::get<AutoFillModel::Registration>(*model_.passkeyJob).userName;
      built = centred_frame();
      GtkWidget* text = gtk_label_new(("为 " + shown_user_name_ + " 创建通行密钥").c_str());
      gtk_box_pack_start(GTK_BOX(built), text, FALSE, FALSE, 0);
      action_button_ = prominent_button("创建通行密钥");
      on_clicked(action_button_, anchor, [this] { model_.createPasskey(); });
      gtk_box_pack_start(GTK_BOX(built), action_button_, FALSE, FALSE, 0);
      break;
    }
    case Content::codeNotice: {
      built = gtk_label_new("本网站的条目里没有验证码密钥。");
      secondary(built);
      set_margins(built, 24, 24, 24, 24);
      gtk_widget_set_valign(built, GTK_ALIGN_START);
      break;
    }
    case Content::empty: {
      built = centred_frame();
      GtkWidget* text = gtk_label_new("本网站暂无保存的条目。");
      secondary(text);
      gtk_box_pack_start(GTK_BOX(built), text, FALSE, FALSE, 0);
      action_button_ = prominent_button("保存到 Quillet");
      // Opening the form only sets the flag and notifies. update then gets saveForm from
      // content_for and rebuilds into the form.
      on_clicked(action_button_, anchor, [this] {
        model_.showSaveForm = true;
        model_.changed();
      });
      gtk_box_pack_start(GTK_BOX(built), action_button_, FALSE, FALSE, 0);
      break;
    }
    case Content::saveForm:
      built = build_save_form();
      break;
    case Content::list:
      built = build_list();
      break;
  }
  // show_all is applied to the new content only; root_'s own show_all ran in the constructor.
  if (built != nullptr) {
    gtk_box_pack_start(GTK_BOX(content_box_), built, TRUE, TRUE, 0);
    gtk_widget_show_all(built);
  }
}

GtkWidget* AutoFillView::build_save_form() {
  const std::weak_ptr<AutoFillView*> anchor = anchor_;
  GtkWidget* form = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  set_margins(form, 18, 18, 18, 18);
  gtk_widget_set_valign(form, GTK_ALIGN_START);

  user_entry_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(user_entry_), "账号");
  gtk_entry_set_input_hints(GTK_ENTRY(user_entry_), GTK_INPUT_HINT_NO_SPELLCHECK);
  password_entry_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(password_entry_), "密码");
  gtk_entry_set_visibility(GTK_ENTRY(password_entry_), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password_entry_), GTK_INPUT_PURPOSE_PASSWORD);
  // Typing copies the entry into the model and notifies, except while update itself is setting the
  // text.
  g_signal_connect(user_entry_, "changed", G_CALLBACK(+[](GtkEntry* entry, gpointer data) {
                     auto* view = static_cast<AutoFillView*>(data);
                     if (view->updating_) return;
                     view->model_.saveUsername = gtk_entry_get_text(entry);
                     view->model_.changed();
                   }),
                   this);
  g_signal_connect(password_entry_, "changed", G_CALLBACK(+[](GtkEntry* entry, gpointer data) {
                     auto* view = static_cast<AutoFillView*>(data);
                     if (view->updating_) return;
                     // The password is read straight into a SecretText rather than kept in a
                     // std::string.
                     view->model_.savePassword = core::SecretText(gtk_entry_get_text(entry));
                     view->model_.changed();
                   }),
                   this);
  gtk_box_pack_start(GTK_BOX(form), user_entry_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(form), password_entry_, FALSE, FALSE, 0);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* back = gtk_button_new_with_label("取消");
  // Back hides the form and clears any message, so content_for picks what it would without the
  // form.
  on_clicked(back, anchor, [this] {
    model_.showSaveForm = false;
    model_.message.reset();
    model_.changed();
  });
  gtk_box_pack_start(GTK_BOX(buttons), back, FALSE, FALSE, 0);
  action_button_ = gtk_button_new_with_label("保存并填入");
  gtk_style_context_add_class(gtk_widget_get_style_context(action_button_), "suggested-action");
  on_clicked(action_button_, anchor, [this] { model_.save(); });
  gtk_box_pack_end(GTK_BOX(buttons), action_button_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(form), buttons, FALSE, FALSE, 0);
  return form;
}

GtkWidget* AutoFillView::build_list() {
  // The snapshot is what update compares against to decide whether the list is stale. The rows
  // below are built from the snapshot, not from the model.
  shown_rows_ = model_.rows;
  shown_passkeys_ = model_.passkeyRows;
  shown_code_job_ = model_.codeJob;
  const std::weak_ptr<AutoFillView*> anchor = anchor_;

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // Scrolls vertically only; rows never scroll sideways.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  GtkWidget* list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  gtk_style_context_add_class(gtk_widget_get_style_context(list), "frame");
  set_margins(list, 12, 12, 12, 12);
  gtk_container_add(GTK_CONTAINER(scroller), list);

  // A row is a plain button over the whole width: a click anywhere picks it.
  const auto add_row = [list](GtkWidget* content, const std::string& id) {
    GtkWidget* button = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_hexpand(button, TRUE);
    gtk_widget_set_halign(content, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(button), content);
    // The row's id is stored as the button's widget name.
    gtk_widget_set_name(button, id.c_str());
    gtk_list_box_insert(GTK_LIST_BOX(list), button, -1);
    // No padding around the button: it takes the row's whole width.
    static GtkCssProvider* flush = [] {
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider, "row { padding: 0; }", -1, nullptr);
      return provider;
    }();
    // gtk_list_box_insert wraps the button in a GtkListBoxRow, so the parent is that row, and the
    // padding rule goes on its style context.
    gtk_style_context_add_provider(gtk_widget_get_style_context(gtk_widget_get_parent(button)),
                                   GTK_STYLE_PROVIDER(flush),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return button;
  };
  const auto texts = [](const std::string& title, const std::string& second) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_box_pack_start(GTK_BOX(box), label(title), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), caption(second), FALSE, FALSE, 0);
    return box;
  };

  // Passkey rows are listed before password rows.
  for (const PasskeyCandidate& row : shown_passkeys_) {
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* icon = gtk_image_new_from_icon_name("avatar-default", GTK_ICON_SIZE_BUTTON);
    secondary(icon);
    gtk_box_pack_start(GTK_BOX(line), icon, FALSE, FALSE, 0);
    // The subtitle is the user name followed by a passkey tag, or the tag alone when there is no
    // user name.
    const std::string second = row.user_name.empty() ? "通行密钥" : row.user_name + " · 通行密钥";
    gtk_box_pack_start(GTK_BOX(line), texts(row.title, second), TRUE, TRUE, 0);
    GtkWidget* button = add_row(line, row.id);
    // The row is copied into the action, so it stays valid after the list is rebuilt.
    on_clicked(button, anchor, [this, row] { model_.assertPasskey(row); });
  }
  for (const Candidate& row : shown_rows_) {
    std::string second = row.username.empty() ? "未填写账号" : row.username;
    // In a code request, every password row gets a code tag appended to its subtitle.
    if (shown_code_job_) second += " · 验证码";
    GtkWidget* button = add_row(texts(row.title, second), row.id);
    // Whether this is a code request is read when the row is picked.
    on_clicked(button, anchor, [this, row] {
      if (model_.codeJob) {
        model_.fillCode(row);
      } else {
        model_.fill(row);
      }
    });
  }
  return scroller;
}

}  // namespace autofill
