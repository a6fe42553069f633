// The confirmation sheet: what it asks, the one-shot channel that carries the
// answer to the request's thread, and the slot of the one open sheet.
#include "desktop/browser_link.hpp"

namespace desktop {

// Each button pairs a title with a number, and 0 goes with the cancel button. An unknown kind gets
// an empty title and only a cancel button.
Prompt confirm_prompt(PromptKind kind) {
  switch (kind) {
    case PromptKind::listing:
      return {"允许查看本站账号？", {{"取消", 0}, {"允许", 1}}};
    case PromptKind::filling:
      return {"填入这个账号？", {{"取消", 0}, {"填入", 1}}};
    case PromptKind::saving:
      return {"保存这个登录？", {{"取消", 0}, {"保存", 2}}};
    case PromptKind::saving_over:
      return {"更新已保存的登录？", {{"取消", 0}, {"另存为新条目", 2}, {"更新已有", 3}}};
    case PromptKind::passkey_sign_in:
      return {"用通行密钥登录？", {{"取消", 0}, {"登录", 1}}};
    case PromptKind::passkey_creation:
      return {"创建通行密钥？", {{"取消", 0}, {"创建", 1}}};
    case PromptKind::one_time_code:
      return {"填入验证码？", {{"取消", 0}, {"填入", 1}}};
  }
  return {"", {{"取消", 0}}};
}

// For the saving kinds, 1001 maps to decision_new and 1002 to decision_update. For other kinds,
// 1001 maps to decision_allow and 1002 to decision_cancel. Any other response, including the 1000
// used by dismiss_on_main, means cancel.
int decision_for_response(PromptKind kind, int response) {
  bool save = kind == PromptKind::saving || kind == PromptKind::saving_over;
  if (response == 1001) return save ? decision_new : decision_allow;
  if (response == 1002) return save ? decision_update : decision_cancel;
  return decision_cancel;
}

// ------------------------------------------------------------------ channel

std::pair<DecisionChannel::Sender, DecisionChannel::Receiver> DecisionChannel::make() {
  auto cell = std::make_shared<Cell>();
  return {Sender(cell), Receiver(cell)};
}

// Marking sender_gone wakes a waiting receiver, which returns closed instead of sitting out its
// timeout. A moved-from sender has no cell and does nothing.
DecisionChannel::Sender::~Sender() {
  if (!cell_) return;
  {
    std::lock_guard lock(cell_->mutex);
    cell_->sender_gone = true;
  }
  cell_->ready.notify_all();
}

void DecisionChannel::Sender::send(int decision) {
  {
    std::lock_guard lock(cell_->mutex);
    // The first decision wins, and any later send is ignored.
    if (cell_->value || cell_->sender_gone) return;
    cell_->value = decision;
  }
  cell_->ready.notify_all();
}

std::expected<int, DecisionChannel::Receiver::End> DecisionChannel::Receiver::receive_for(
    std::chrono::milliseconds wait) {
  std::unique_lock lock(cell_->mutex);
  // The predicate guards against spurious wakeups. The value is tested first, so a decision sent
  // before the sender was destroyed is still delivered.
  cell_->ready.wait_for(lock, wait, [&] { return cell_->value || cell_->sender_gone; });
  if (cell_->value) return *cell_->value;
  if (cell_->sender_gone) return std::unexpected(End::closed);
  return std::unexpected(End::timeout);
}

// ------------------------------------------------------------------- sheets

std::expected<DecisionChannel::Receiver, std::string> ConfirmSheets::ask(
    const AppHandle& window, const StopToken& token, PromptKind kind,
    core::SecretText description) {
  // Without a window, no channel is made and the caller gets the sheet_failed text.
  if (!window) return std::unexpected(std::string(link_texts::sheet_failed));
  auto [sender, receiver] = DecisionChannel::make();
  // The closure must be copyable; the sender and the text travel shared.
  auto shared_sender = std::make_shared<DecisionChannel::Sender>(std::move(sender));
  auto text = std::make_shared<core::SecretText>(std::move(description));
  // show runs later on the main thread; ask returns the receiver at once.
  window->run_on_main([this, shell = window, shared_sender, kind, text, token] {
    show(*shell, shared_sender, kind, *text, token);
  });
  return std::move(receiver);
}

void ConfirmSheets::show(Shell& shell, const std::shared_ptr<DecisionChannel::Sender>& sender,
                         PromptKind kind, const core::SecretText& description,
                         const StopToken& token) {
  {
    std::lock_guard lock(mutex_);
    // Only one sheet is open at a time: a second request, or one with a cancelled token, is
    // answered with cancel at once.
    if (token.cancelled() || slot_) return sender->send(decision_cancel);
    // The slot is reserved before the sheet exists, with no id yet, so a dismiss in the meantime
    // can still clear it.
    slot_ = Entry{token, std::nullopt};
  }
  Prompt prompt = confirm_prompt(kind);
  std::vector<std::string_view> buttons;
  for (const auto& button : prompt.buttons) buttons.push_back(button.title);
  auto sheet = shell.begin_sheet(
      prompt.title, description.view(), buttons,
      [this, sender, kind, token](int response) { done(token, kind, *sender, response); });
  std::lock_guard lock(mutex_);
  if (!sheet) {
    // Not shown: not on the main thread, no window, or another dialog open.
    if (slot_ && slot_->token == token) slot_.reset();
    return sender->send(decision_cancel);
  }
  // The id is recorded only if the slot still belongs to this token, since done or dismiss may
  // have cleared it while begin_sheet ran.
  if (slot_ && slot_->token == token) slot_->sheet = *sheet;
}

void ConfirmSheets::done(const StopToken& token, PromptKind kind, DecisionChannel::Sender& sender,
                         int response) {
  {
    std::lock_guard lock(mutex_);
    // The slot is freed only when it is this request's own.
    if (slot_ && slot_->token == token) slot_.reset();
  }
  int decision = decision_for_response(kind, response);
  // An answer that comes after the request was cancelled counts as cancel.
  if (token.cancelled()) decision = decision_cancel;
  sender.send(decision);
}

void ConfirmSheets::dismiss(const AppHandle& window, const StopToken& token) {
  if (!window) return;
  window->run_on_main([this, shell = window, token] { dismiss_on_main(*shell, token); });
}

// Ends the open sheet with response 1000, which decision_for_response turns into cancel. If no id
// was recorded yet, the slot is cleared but no sheet is ended.
void ConfirmSheets::dismiss_on_main(Shell& shell, const StopToken& token) {
  std::optional<Shell::SheetId> sheet;
  {
    std::lock_guard lock(mutex_);
    if (!slot_ || !(slot_->token == token)) return;
    sheet = slot_->sheet;
    slot_.reset();
  }
  if (sheet) shell.end_sheet(*sheet, 1000);
}

}  // namespace desktop
