// The AutoFill window's content in GTK 3: a view of the model that rebuilds
// what it shows whenever the model changes, and whose controls change the
// model or start its operations.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "autofill/autofill_model.hpp"

namespace autofill {

class AutoFillView {
 public:
  // The model outlives the view.
  explicit AutoFillView(AutoFillModel& model);
  AutoFillView(const AutoFillView&) = delete;
  AutoFillView& operator=(const AutoFillView&) = delete;
  ~AutoFillView();

  // The root widget (at least 420 × 360), to put in a window.
  GtkWidget* widget() const noexcept { return root_; }
  // Binds Escape in `window` to the footer's "取消".
  void install_cancel_key(GtkWindow* window);

 private:
  enum class Content : std::uint8_t {
    none,
    progress,
    locked,
    registration,
    saveForm,
    list,
    codeNotice,
    empty
  };
  Content content_for() const;
  void update();
  void rebuild(Content content);
  GtkWidget* centred_frame() const;
  GtkWidget* build_save_form();
  GtkWidget* build_list();
  void cancel();

  AutoFillModel& model_;
  GtkWidget* root_ = nullptr;
  GtkWidget* origin_label_ = nullptr;
  GtkWidget* content_box_ = nullptr;
  GtkWidget* message_label_ = nullptr;
  GtkWidget* cancel_button_ = nullptr;
  // Widgets of the current content that follow the model without a rebuild.
  GtkWidget* action_button_ = nullptr;
  GtkWidget* user_entry_ = nullptr;
  GtkWidget* password_entry_ = nullptr;
  Content shown_ = Content::none;
  bool built_ = false;
  // The lists the current list was built from.
  std::vector<Candidate> shown_rows_;
  std::vector<PasskeyCandidate> shown_passkeys_;
  bool shown_code_job_ = false;
  std::string shown_user_name_;
  // Set while the view writes an entry itself, so that its own write does
  // not echo back into the model.
  bool updating_ = false;
  std::shared_ptr<AutoFillView*> anchor_;
};

}  // namespace autofill
