// An outside client's update request: the change arrives sealed to the
// account's identity key, the user reviews it beside the item, and saving it
// checks that the item is still the one reviewed before anything is staged.
// Whenever the save ends in "conflict" the request is refused with that
// reason, so the client learns why.
#include <algorithm>

#include "vault_client/account_session.hpp"
#include "vault_client/create_form.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_client/oauth_requests.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/sealed_box.hpp"

namespace account_session {

namespace {

using client::member;
using client::text_member;
using record::Value;

// A validated update request and the item it changes, as it stands now.
struct UpdatePlan {
  std::string request_id;
  std::string grant_id;
  std::string vault_id;
  std::string item_id;
  AccountRecord record;
  // This is the revision seen when the plan was built. A save compares it against the item as it
  // stands after a sync.
  std::int32_t revision = 0;
  Patch patch;
  // These are the fields the request declares. Every key of the patch must be among them.
  std::vector<std::string> fields;
  std::optional<SharedVault> shared;  // the vault the item lives in, when not the personal one
};

// Both review and save build the plan afresh, so each save re-checks scope, re-opens the patch and
// re-reads the item.
Result<UpdatePlan> update_plan(AccountSession& session, const Value& request) {
  UpdatePlan plan;
  plan.request_id = text_member(request, "request_id");
  plan.grant_id = text_member(request, "grant_id");
  plan.vault_id = text_member(request, "vault_id");
  plan.item_id = text_member(request, "item_id");
  plan.fields = request_fields(request);
  const std::string_view sealed_patch = text_member(request, "patch_enc");
  // Every id, the op, the sealed patch and a non-empty field list are required.
  if (plan.request_id.empty() || plan.grant_id.empty() || plan.vault_id.empty() ||
      plan.item_id.empty() || text_member(request, "op") != "update_item" || sealed_patch.empty() ||
      plan.fields.empty()) {
    return failure(request_incomplete);
  }
  // Out of scope is refused before the change is opened or the vault read.
  if (auto scoped = session.require_vault_in_grant(plan.grant_id, plan.vault_id); !scoped)
    return std::unexpected(std::move(scoped.error()));
  if (!session.identity()) return failure("identity_unavailable");

  // The opening context is the patch label followed by the grant id, a slash and the request id.
  // For grant "g1" and request "r7", it is the label followed by "g1/r7". A patch sealed for any
  // other grant or request does not open and reads as patch_invalid.
  std::string context(core::labels::kOauthPatch);
  context.append(plan.grant_id);
  context.push_back('/');
  context.append(plan.request_id);
  auto opened =
      account::oauth::open_sealed(session.identity()->private_key(), context, sealed_patch);
  if (!opened) return failure(patch_invalid);
  auto patch = read_patch(opened->span());
  if (!patch) return std::unexpected(std::move(patch.error()));
  plan.patch = std::move(*patch);

  auto listed = session.vault_items(plan.vault_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto item = std::find_if(listed->items.begin(), listed->items.end(),
                                 [&](const AccountItem& i) { return i.id == plan.item_id; });
  if (item == listed->items.end()) return item_not_found_error();
  if (!item->record) return failure("item_unavailable");

  const std::string_view kind = item->record->kind.view();
  const auto allowed = [kind](std::string_view field) { return is_patchable_field(kind, field); };
  // Every declared field must be patchable for this item's kind. Below, every patch key must be
  // both patchable and declared, although a declared field may be absent from the patch.
  if (!std::all_of(plan.fields.begin(), plan.fields.end(), allowed))
    return failure("patch_field_not_allowed");
  for (const auto& [field, _] : plan.patch) {
    if (!allowed(field) ||
        std::find(plan.fields.begin(), plan.fields.end(), field) == plan.fields.end())
      return failure("patch_field_not_allowed");
  }
  // The record is moved out of the local listing, so the plan owns it.
  plan.record = std::move(*item->record);
  plan.revision = item->revision;
  // shared is set only when the listing came from a shared vault, and it selects the save path
  // later.
  plan.shared = std::move(listed->shared);
  return plan;
}

}  // namespace

// The five named fields are overwritten, so an empty text clears them. Any other name with empty
// text removes that extra entry, and with non-empty text adds or replaces it. updated_at is always
// replaced.
AccountRecord apply_patch(AccountRecord record, const Patch& patch, std::string_view updated_at) {
  for (const auto& [field, text] : patch) {
    if (field == "title") {
      record.title = text.clone();
    } else if (field == "username") {
      record.username = text.clone();
    } else if (field == "password") {
      record.password = text.clone();
    } else if (field == "url") {
      record.url = text.clone();
    } else if (field == "notes") {
      record.notes = text.clone();
    } else if (text.empty()) {
      record.extra.erase(field);
    } else {
      record.extra.insert_or_assign(field, text.clone());
    }
  }
  record.updated_at = core::SecretText(updated_at);
  return record;
}

// Builds the plan and records the request, item and revision being shown, replacing any earlier
// review. A later save compares its fresh revision against this one.
Result<Value> AccountSession::oauth_update_review(const Value& request) {
  auto plan = update_plan(*this, request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  replace_review(OAuthReview{plan->request_id, plan->item_id, plan->revision});

  std::vector<Value> fields;
  for (const std::string& field : plan->fields) fields.push_back(Value::text(field));
  std::vector<Value::Member> patch;
  for (const auto& [field, text] : plan->patch)
    patch.push_back(member(field, Value::text(text.view())));
  return Value::object(
      {member("fields", Value::array(std::move(fields))),
       member("item",
              Value::object({member("id", Value::text(plan->item_id)),
                             member("record", client::to_generic(plan->record)),
                             member("revision", Value::unsigned_integer(
                                                    static_cast<std::uint64_t>(plan->revision))),
                             member("vault_id", Value::text(plan->vault_id))})),
       member("patch", Value::object(std::move(patch)))});
}

Result<Value> AccountSession::oauth_update_save(const Value& request) {
  auto saved = save_update(request);
  // Only a conflict denies the request. Any other failure leaves the request undecided and the
  // review kept.
  if (!saved && saved.error() == oauth_conflict) {
    // The client is told the change was refused and why; that post's own
    // outcome changes nothing here.
    const Value* id = request.is_object() ? request.find("request_id") : nullptr;
    // Denying needs a text request_id and an open sign-in. Without them, only the review is
    // cleared.
    if (id != nullptr && id->is_text() && auth_) {
      (void)client_.oauth_device_decide_reason(auth_->token, id->text_view(), "deny",
                                               oauth_conflict);
    }
    // With the review cleared, a later save skips the review comparison and relies on the revision
    // checks alone.
    review_.reset();
  }
  return saved;
}

Result<Value> AccountSession::save_update(const Value& request) {
  auto plan = update_plan(*this, request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const std::int32_t expected = plan->revision;
  // This check applies only when the stored review is for this same request and item. For example,
  // a review at revision 3 and a plan at revision 4 means the item changed after review.
  if (review_ && review_->request_id == plan->request_id && review_->item_id == plan->item_id &&
      review_->revision != expected) {
    return failure(oauth_conflict);
  }
  const std::string& id = plan->item_id;
  const AccountRecord updated =
      apply_patch(std::move(plan->record), plan->patch, current_timestamp());

  std::int32_t revision = 0;
  // The personal vault path. Its engine state can be saved and restored around the push.
  if (!plan->shared) {
    // Synced and checked first: offline nothing is staged, and the user's
    // own pending edit has left before this change could conflict with it.
    if (auto synced = sync(); !synced) return std::unexpected(std::move(synced.error()));
    if (engine_.conflict(id) != nullptr) return failure(oauth_conflict);
    const auto current = item(id);
    if (!current) return item_not_found_error();
    if (current->revision != expected) return failure(oauth_conflict);
    // This snapshot is taken before staging, so that a failed push can restore the engine exactly.
    const vault_sync::SyncState before = engine_.export_state();
    if (auto staged = update_item_pending(id, updated); !staged)
      return std::unexpected(std::move(staged.error()));
    if (auto pushed = sync(); !pushed) {
      // Not saved: nothing of it stays to be pushed by a later sync.
      engine_.restore_state(before);
      return std::unexpected(std::move(pushed.error()));
    }
    // When the push produces a conflict, resolve_conflict is called with false, its outcome is
    // ignored, and the request reports a conflict.
    if (engine_.conflict(id) != nullptr) {
      (void)resolve_conflict(id, false);
      return failure(oauth_conflict);
    }
    const auto after = item(id);
    if (!after) return item_not_found_error();
    revision = after->revision;
  } else {
    // The shared path has no snapshot: shared_update both stages and pushes the change.
    SharedVault& vault = *plan->shared;
    if (auto synced = shared_sync(vault); !synced)
      return std::unexpected(std::move(synced.error()));
    if (vault.engine.conflict(id) != nullptr) return failure(oauth_conflict);
    const auto current = shared_item(vault, id);
    if (!current) return item_not_found_error();
    if (current->revision != expected) return failure(oauth_conflict);
    if (auto pushed = shared_update(vault, id, updated); !pushed)
      return std::unexpected(std::move(pushed.error()));
    if (vault.engine.conflict(id) != nullptr) {
      (void)shared_resolve(vault, id, false);
      return failure(oauth_conflict);
    }
    const auto after = shared_item(vault, id);
    if (!after) return item_not_found_error();
    revision = after->revision;
  }
  // The review is cleared only once the change is saved.
  review_.reset();

  // If this fails, the change stays saved but the client receives no result.
  auto auth = auth_grant();
  if (!auth) return std::unexpected(std::move(auth.error()));
  // The revision posted is the one read back after the push, not the planned one.
  const Value updated_item = Value::object(
      {member("id", Value::text(id)),
       member("revision", Value::unsigned_integer(static_cast<std::uint64_t>(revision)))});
  if (auto posted =
          client_.oauth_device_result_updated((*auth)->token, plan->request_id, updated_item);
      !posted) {
    return std::unexpected(std::move(posted.error()));
  }
  return Value::object({member("updated_item", updated_item)});
}

}  // namespace account_session
