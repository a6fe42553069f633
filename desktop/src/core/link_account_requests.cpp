// The link requests that the signed-in account answers: its fills, listings
// and saves (planned, asked, confirmed), save checks and save targets,
// one-time codes, passkeys, and the pending list. The state lock is held
// only in short sections and never while the user or the client is awaited;
// what may have changed meanwhile is tested again after each new lock.
#include <nlohmann/json.hpp>

#include "desktop/account_state.hpp"
#include "link_request_steps.hpp"
#include "vault_client/account_fill.hpp"
#include "vault_client/link_passkeys.hpp"
#include "vault_client/link_reply.hpp"
#include "vault_client/otp.hpp"

namespace desktop::link_steps {

namespace {

using browser_account_fill::AccountVault;
using native_transport::account::PendingAccountBrowser;

// Given when the stored item is gone or its revision differs from the one in the request.
inline constexpr std::string_view entry_changed = "这个条目不存在或已改变；请重新选择。";

// The account's view for one locked section; none once the session ended.
struct AccountView {
  // Null when there is no account; callers test it, or have tested the session in the same locked
  // section.
  std::unique_ptr<AccountVault> vault;
  // Computed from the account's idle time and the clock when the view is taken, so it is current
  // only for that locked section.
  browser_account_fill::TimeLeft left;
};
// Without an account the view is empty, which callers read as a closed session.
AccountView account_view(Native& native) {
  if (!native.account) return {};
  return {native.account->link_vault(), account_idle_remaining(*native.account, *native.clock)};
}

// Without a window nothing is sent; otherwise the page learns whether the write went through.
void announce_vault_changed(const AppHandle& window, bool changed) {
  if (window) window->emit("vault-changed", changed ? "true" : "false");
}

// Builds 「title」 · username; an item without a record still gives the frame with both parts empty.
core::SecretText item_line(const account_session::AccountItem& item) {
  core::SecretText text("「");
  if (item.record) text.append(item.record->title.view());
  text.append("」 · ");
  if (item.record) text.append(item.record->username.view());
  return text;
}

// The sheet's answer for a request that asks once and then releases: the
// decision, or the outcome that ends the request (cancel replies denied).
std::optional<LinkOutcome> ask_and_wait(ConfirmSheets& sheets, const AppHandle& window,
                                        const StopToken& token, PromptKind kind,
                                        core::SecretText text, LocalRequest& request) {
  // If the sheet cannot be shown, the request fails without a reply.
  auto receiver = sheets.ask(window, token, kind, std::move(text));
  if (!receiver) return failed(std::move(receiver.error()));
  // The wait either ends early (cancelled or unavailable, answered ok without replying to the
  // request) or brings the user's decision.
  auto [waited, decision] = wait_for_decision(*receiver, token, [] { return true; });
  if (waited == Waited::cancelled) return ok("cancelled");
  if (waited == Waited::unavailable) return ok("unavailable");
  // Only an explicit cancel replies denied; any other decision returns nullopt and the caller goes
  // on to release.
  if (decision == decision_cancel) {
    return deny(std::move(request), DenyReason::cancelled, "cancelled");
  }
  return std::nullopt;
}

// After the decision: the lock again, the token, and the account. The
// session idling out just now answers signed out; one that ended otherwise
// closes the connection.
std::expected<SharedNative::Guard, LinkOutcome> relock_for_release(SharedNative& shared,
                                                                   const StopToken& token,
                                                                   TokenSlot slot,
                                                                   LocalRequest& request) {
  // Called after the state lock was released for the wait, so everything is tested again under the
  // new lock.
  auto guard = shared.lock();
  if (!guard) return std::unexpected(failed(link_texts::state_unavailable));
  Native& native = **guard;
  // A token that is no longer current for its slot means another request or a cancel took over
  // while the user decided.
  if (!token_current(native, token, slot)) return std::unexpected(ok("cancelled"));
  // Expiry is tested before the account checks so an idle timeout during the prompt answers signed
  // out instead of closing the connection.
  if (expire_idle_account_session(native)) {
    LinkOutcome replied = deny(std::move(request), DenyReason::signed_out, "unavailable");
    return std::unexpected(std::move(replied));
  }
  // Any other end of the session, including a vault view that can no longer be made, closes the
  // connection.
  if (!native.account || !native.account->session_unlocked() || !account_view(native).vault)
    return std::unexpected(failed(link_texts::session_closed));
  return std::move(*guard);
}

// The passkey part the operation needs is there.
bool passkey_part_present(const native_transport::Query& query) {
  // Each passkey operation needs its own alternative in query.passkey; any operation without a
  // passkey part answers false.
  switch (query.operation) {
    case Operation::passkey_candidates:
      return std::holds_alternative<native_transport::Query::PasskeyCandidates>(query.passkey);
    case Operation::passkey_assert:
      return std::holds_alternative<native_transport::Query::PasskeyAssert>(query.passkey);
    case Operation::passkey_register:
      return std::holds_alternative<native_transport::PasskeyRegistration>(query.passkey);
    default:
      return false;
  }
}

// ------------------------------------------------------- one-time codes

LinkOutcome handle_otp_code(ConfirmSheets& sheets, const AppHandle& window, SharedNative& shared,
                            const StopToken& token, TokenSlot slot, LocalRequest request,
                            SharedNative::Guard guard) {
  const native_transport::Query& query = request.query();
  // Copied out: request is moved into reply_with before origin is used for the last time.
  const std::string origin = query.target.top_origin;
  const std::string id = query.id.value_or("");
  // Set from confirmation_mode; mode 2 skips the sheet, and mode 1 also remembers the site once a
  // reply is delivered.
  int mode = 0;
  core::SecretText text;
  {
    Native& native = *guard;
    auto view = account_view(native);
    auto item = view.vault->get_item(id);
    // A negative revision or any mismatch, e.g. stored 4 against requested 3, fails before any
    // prompt is shown.
    if (!item || item->revision < 0 || static_cast<std::uint64_t>(item->revision) != query.revision)
      return failed(entry_changed);
    text = item_line(*item);
    text.append("\n");
    text.append(origin);
    mode = confirmation_mode(native, origin, false);
  }
  { auto released = std::move(guard); }

  if (mode != 2) {
    if (auto ended = ask_and_wait(sheets, window, token, PromptKind::one_time_code, std::move(text),
                                  request))
      return std::move(*ended);
  }

  auto relocked = relock_for_release(shared, token, slot, request);
  if (!relocked) return std::move(relocked.error());
  Native& native = **relocked;
  auto view = account_view(native);
  // The code is made from the view taken after relocking, with the request's revision passed
  // again.
  auto code = otp::code(*view.vault, id, query.revision, origin);
  if (!code) return failed(std::move(code.error()));
  auto reply = Reply::otp_code(query, std::move(code->code), code->period, code->remaining);
  LinkOutcome outcome = reply_with(std::move(request), std::move(reply), "otp_code_provided");
  // The site is remembered and activity recorded only when the reply was actually delivered.
  if (outcome.success) {
    if (mode == 1) native.confirmed_sites.insert(origin);
    native.account->record_activity(*native.clock);
  }
  return outcome;
}

// ------------------------------------------------------------- passkeys

LinkOutcome handle_passkey_use(ConfirmSheets& sheets, const AppHandle& window, SharedNative& shared,
                               const StopToken& token, TokenSlot slot, LocalRequest request,
                               SharedNative::Guard guard) {
  const native_transport::Query& query = request.query();
  const std::string origin = query.target.top_origin;
  // Any other operation routed here is an assertion, whose alternative in query.passkey was
  // checked before routing.
  const bool registering = query.operation == Operation::passkey_register;
  int mode = 0;
  core::SecretText text;
  {
    Native& native = *guard;
    if (registering) {
      const auto& registration = std::get<native_transport::PasskeyRegistration>(query.passkey);
      // Registration never consults confirmed_sites: it asks only at the strict fill level and
      // otherwise proceeds without a sheet.
      mode = native.browser_settings.fill_level == browser_settings::FillLevel::strict ? 0 : 2;
      text = core::SecretText("「");
      text.append(passkey::relying_party_label(registration));
      text.append("」 · ");
      text.append(registration.user_name);
    } else {
      const auto& asked = std::get<native_transport::Query::PasskeyAssert>(query.passkey);
      auto view = account_view(native);
      // The item is looked up under the lock of the caller's section, before that lock is released
      // for the prompt.
      auto item = view.vault->get_item(asked.id);
      // Only a passkey of the page's own relying party is ever offered for
      // signing: another site's would sign client data of this page's choice.
      auto row = item ? passkey::passkey_row(*item) : std::nullopt;
      if (!item || item->revision < 0 ||
          static_cast<std::uint64_t>(item->revision) != asked.revision || !row ||
          !native_transport::rp_id_matches_target(origin, row->rp_id))
        return failed(passkey::passkey_changed);
      text = item_line(*item);
      mode = confirmation_mode(native, origin, false);
    }
    text.append("\n");
    text.append(origin);
  }
  { auto released = std::move(guard); }

  // Registration and sign-in show different sheets, but both wait the same way through
  // ask_and_wait.
  if (mode != 2) {
    const PromptKind kind =
        registering ? PromptKind::passkey_creation : PromptKind::passkey_sign_in;
    if (auto ended = ask_and_wait(sheets, window, token, kind, std::move(text), request))
      return std::move(*ended);
  }

  auto relocked = relock_for_release(shared, token, slot, request);
  if (!relocked) return std::move(relocked.error());
  Native& native = **relocked;
  auto view = account_view(native);

  if (registering) {
    const auto& registration = std::get<native_transport::PasskeyRegistration>(query.passkey);
    // The journal is saved and vault-changed announced whether or not registration succeeded,
    // before a failure returns.
    auto made = passkey::register_passkey(*view.vault, registration, *native.clock);
    native.account->save_journal();
    announce_vault_changed(window, made.has_value());
    if (!made) return failed(std::move(made.error()));
    // Activity is recorded only after a successful registration; a failed one has already
    // returned.
    native.account->record_activity(*native.clock);
    auto reply =
        Reply::passkey_registered(query, std::move(made->id), std::move(made->credential_id),
                                  std::move(made->attestation_object), made->revision);
    return reply_with(std::move(request), std::move(reply), "passkey_registered");
  }

  const auto& asked = std::get<native_transport::Query::PasskeyAssert>(query.passkey);
  // The assertion again receives the revision and origin, so the vault can check them after the
  // unlocked wait.
  auto assertion = passkey::assert_passkey(*view.vault, asked.id, asked.revision,
                                           asked.client_data_hash, origin);
  if (!assertion) return failed(std::move(assertion.error()));
  auto reply = Reply::passkey_assertion(
      query, std::move(assertion->credential_id), std::move(assertion->user_handle),
      std::move(assertion->authenticator_data), std::move(assertion->signature));
  LinkOutcome outcome = reply_with(std::move(request), std::move(reply), "passkey_asserted");
  // As with one-time codes, the site is remembered only in mode 1 and only when the reply was
  // delivered.
  if (outcome.success) {
    if (mode == 1) native.confirmed_sites.insert(origin);
    native.account->record_activity(*native.clock);
  }
  return outcome;
}

// ------------------------------------------------- fills, lists and saves

LinkOutcome handle_account_browser(ConfirmSheets& sheets, const AppHandle& window,
                                   SharedNative& shared, const StopToken& token, TokenSlot slot,
                                   LocalRequest request) {
  // Only candidates, fill and save_login come here; listing and saving pick the prompt, the mode
  // rules and the final label.
  const Operation op = request.query().operation;
  const bool listing = op == Operation::candidates;
  const bool saving = op == Operation::save_login;
  const std::optional<native_transport::OnExisting> on_existing = request.query().on_existing;

  // Prepared in the first locked section; the request itself is moved into it, so later steps act
  // through pending.
  std::optional<PendingAccountBrowser> pending;
  {
    auto guard = shared.lock();
    if (!guard) return failed(link_texts::state_unavailable);
    Native& native = **guard;
    if (!token_current(native, token, slot)) return ok("cancelled");
    auto view = account_view(native);
    if (!view.vault) return failed(link_texts::session_closed);
    auto prepared = PendingAccountBrowser::prepare(std::move(request), *view.vault, view.left);
    if (!prepared) return failed(std::move(prepared.error()));
    pending.emplace(std::move(*prepared));
  }
  // Copied out so the sections below, and the unlocked prompt between them, do not need the first
  // view again.
  const browser_fill::BrowserTarget target = pending->target();
  const std::optional<core::SecretText> duplicate = pending->save_duplicate_title();

  // Starts at 2, no prompt; for a save it becomes 0 when the fill level is strict, when a
  // duplicate title exists without on_existing, or when the login belongs to another site.
  int mode = 2;
  {
    auto guard = shared.lock();
    if (!guard) return failed(link_texts::state_unavailable);
    Native& native = **guard;
    if (saving) {
      if (native.browser_settings.fill_level == browser_settings::FillLevel::strict ||
          (duplicate && !on_existing))
        mode = 0;
      // A login for another site than the page asking is never saved (or
      // overwritten) without the user seeing that site.
      if (pending->save_of_other_origin()) mode = 0;
    } else {
      mode = confirmation_mode(native, target.top_origin, listing);
    }
  }

  // Without a prompt, update follows the request's on_existing; with one, the user's decision
  // replaces it.
  bool update = on_existing == native_transport::OnExisting::update;
  if (mode != 2) {
    // A save over an existing title uses the saving_over sheet, so the user sees that an item will
    // be overwritten.
    const PromptKind kind = saving    ? (duplicate ? PromptKind::saving_over : PromptKind::saving)
                            : listing ? PromptKind::listing
                                      : PromptKind::filling;
    auto decided = ask_for_pending(sheets, window, token, kind, *pending);
    if (!decided) return std::move(decided.error());
    update = *decided == decision_update;
  }

  // Obtained before the final lock, and waited on only after that lock is released.
  auto closer = pending->receiver_close();
  if (!closer) return failed(std::move(closer.error()));
  {
    auto guard = shared.lock();
    if (!guard) return failed(link_texts::state_unavailable);
    Native& native = **guard;
    if (!token_current(native, token, slot)) return ok("cancelled");
    // An idle timeout during the prompt cancels the pending request and answers unavailable.
    if (expire_idle_account_session(native)) {
      (void)std::move(*pending).cancel();
      return ok("unavailable");
    }
    auto view = account_view(native);
    if (!view.vault) return failed(link_texts::session_closed);
    if (saving) {
      // As with passkeys, the journal is saved and the change announced even when the save failed.
      auto saved = std::move(*pending).confirm_save(*view.vault, target, view.left, update);
      native.account->save_journal();
      announce_vault_changed(window, saved.has_value());
      if (!saved) return failed(std::move(saved.error()));
      native.account->record_activity(*native.clock);
    } else {
      auto confirmed = std::move(*pending).confirm(*view.vault, target, view.left);
      if (!confirmed) return failed(std::move(confirmed.error()));
      // Listings never remember the site; only a confirmed fill in mode 1 does.
      if (!listing && mode == 1) native.confirmed_sites.insert(target.top_origin);
    }
  }
  // Waited on outside the lock, so the state stays free while the reply is delivered.
  if (auto closed = std::move(*closer).wait(); !closed) return failed(std::move(closed.error()));
  // The label follows the operation: saved, allowed for a listing, credentials_provided for a
  // fill.
  return ok(saving ? "saved" : listing ? "allowed" : "credentials_provided");
}

}  // namespace

LinkOutcome handle_account_request(ConfirmSheets& sheets, const AppHandle& window,
                                   SharedNative& shared, const StopToken& token, TokenSlot slot,
                                   LocalRequest request) {
  const Operation op = request.query().operation;
  // Browser operations are routed before the token and passkey tests; their handler takes and
  // tests its own locks.
  if (op == Operation::candidates || op == Operation::fill || op == Operation::save_login)
    return handle_account_browser(sheets, window, shared, token, slot, std::move(request));

  // A cancelled token answers before the state lock is taken.
  if (token.cancelled()) return ok("cancelled");
  const bool passkey_op = op == Operation::passkey_candidates || op == Operation::passkey_assert ||
                          op == Operation::passkey_register;
  // A passkey request without its matching part fails before the state lock is taken.
  if (passkey_op && !passkey_part_present(request.query()))
    return failed(link_texts::passkey_incomplete);

  auto guard = shared.lock();
  if (!guard) return failed(link_texts::state_unavailable);
  Native& native = **guard;
  const bool otp_op = op == Operation::otp_candidates || op == Operation::otp_code;
  // Only one-time-code and passkey operations test the token here; the other operations answer
  // without that test.
  if ((otp_op || passkey_op) && !token_current(native, token, slot)) return ok("cancelled");
  // The views below are all taken in this locked section, or after the
  // session was tested again.
  if (!account_unlocked(native) || !account_view(native).vault) {
    { auto released = std::move(guard); }
    // The guard is released first, so the denial is written without holding the state lock.
    return deny(std::move(request), DenyReason::signed_out, "signed_out");
  }

  const native_transport::Query& query = request.query();
  const std::string& origin = query.target.top_origin;
  switch (op) {
    case Operation::mode1_pending: {
      // Nothing ever fills this list.
      auto reply = Reply::mode1_pending(query, {});
      return reply_with(std::move(request), std::move(reply), "mode1_pending_listed");
    }
    case Operation::otp_candidates: {
      auto view = account_view(native);
      auto rows = otp::candidates(*view.vault, origin);
      if (!rows) return failed(std::move(rows.error()));
      std::vector<native_transport::OtpRow> input;
      for (const auto& row : *rows)
        input.push_back({row.id, static_cast<std::int32_t>(static_cast<std::int64_t>(row.revision)),
                         row.title.view(), row.username.view(), row.origin});
      auto reply = Reply::otp_candidates(query, input);
      return reply_with(std::move(request), std::move(reply), "otp_candidates");
    }
    case Operation::otp_code:
      // The guard moves into the handler, which drops it before asking the user.
      return handle_otp_code(sheets, window, shared, token, slot, std::move(request),
                             std::move(*guard));
    case Operation::passkey_candidates: {
      const auto& asked = std::get<native_transport::Query::PasskeyCandidates>(query.passkey);
      auto view = account_view(native);
      auto rows = passkey::candidates(*view.vault, asked.rp_id, asked.allow_credential_ids);
      if (!rows) return failed(std::move(rows.error()));
      std::vector<native_transport::PasskeyRowInput> input;
      for (const auto& row : *rows) input.push_back(row.input());
      auto reply = Reply::passkey_candidates(query, input);
      return reply_with(std::move(request), std::move(reply), "passkey_candidates");
    }
    case Operation::passkey_assert:
    case Operation::passkey_register:
      return handle_passkey_use(sheets, window, shared, token, slot, std::move(request),
                                std::move(*guard));
    case Operation::save_check: {
      // The check tells whether a guessed password is the stored one: only
      // where releasing that password would not ask either.
      if (confirmation_mode(native, origin, false) != 2)
        return deny(std::move(request), DenyReason::rejected, "save_check_refused");
      // A save check without an entry is malformed and fails outright.
      if (!query.entry) return failed(native_transport::format_text);
      auto view = account_view(native);
      auto entry = browser_account_fill::SaveEntry::from_wire(*query.entry);
      auto check = browser_account_fill::check_account_save(*view.vault, query.target, entry,
                                                            view.left, *native.clock);
      // A failed check is denied rather than failed, so the request still gets a reply.
      if (!check) return deny(std::move(request), DenyReason::unavailable, "save_check_refused");
      std::optional<std::string_view> title;
      // A title is sent only when an existing item matched; otherwise the reply carries none.
      if (check->existing) title = check->existing->view();
      auto reply = Reply::save_check(query, title, check->same_password);
      return reply_with(std::move(request), std::move(reply), "save_checked");
    }
    case Operation::save_targets: {
      auto view = account_view(native);
      auto destinations = view.vault->save_destinations();
      // Without destinations the request is denied, and the reply says targets are unavailable.
      if (!destinations)
        return deny(std::move(request), DenyReason::unavailable, "save_targets_unavailable");
      std::vector<native_transport::SaveTarget> targets;
      for (auto& d : *destinations)
        targets.push_back({std::move(d.vault_id), std::move(d.name), d.personal});
      auto reply = Reply::save_targets(query, targets);
      return reply_with(std::move(request), std::move(reply), "save_targets_listed");
    }
    default:
      // Any other operation is refused as malformed without a reply.
      return failed(native_transport::format_text);
  }
}

}  // namespace desktop::link_steps
