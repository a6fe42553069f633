// Outside clients' device requests carried out in the session: fetching and
// deciding them, the grant they come under, list, get and pick results sealed
// to the client, items created for a client, and the candidates of a pick.
// The service sees only sealed results and a little clear metadata.
#include "vault_client/oauth_requests.hpp"

#include <algorithm>
#include <map>

#include "vault_client/account_session.hpp"
#include "vault_client/create_form.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_client/item_types.hpp"
#include "vault_client/pick_candidates.hpp"
#include "vault_core/sealed_box.hpp"

namespace account_session {

namespace {

using client::member;
using client::text_member;
using record::Value;

Value revision_value(std::int64_t revision) {
  return revision < 0 ? Value::negative_integer(revision)
                      : Value::unsigned_integer(static_cast<std::uint64_t>(revision));
}

// Looks up the kind definition for the record's stored kind text and returns that definition's id,
// so summaries, payloads and metadata all report the same id rather than the raw text.
std::string_view kind_id(const AccountRecord& record) {
  return item_types::kind_def(record.kind.view()).id;
}

// The payload's JSON text sealed to the client for this grant and request.
Result<std::string> seal_payload(const Value& payload, std::string_view client_key,
                                 std::string_view grant_id, std::string_view request_id) {
  // The payload is written as generic JSON into secret text and then sealed to the client key,
  // bound to this grant and request; when sealing fails, only its error code is passed on.
  const core::SecretText text = client::write_generic(payload);
  auto sealed = account::oauth::seal_oauth_result(client_key, grant_id, request_id, text.bytes());
  if (!sealed) return std::unexpected(std::move(sealed.error().code));
  return std::move(*sealed);
}

// A linear search that returns the first item with a matching id, or null. The pointer points into
// the vector, so it is valid only while that vector lives unchanged.
const AccountItem* find_item(const std::vector<AccountItem>& items, std::string_view id) {
  const auto found =
      std::find_if(items.begin(), items.end(), [id](const AccountItem& i) { return i.id == id; });
  return found == items.end() ? nullptr : &*found;
}

}  // namespace

// ---------------------------------------------------------------- request pieces

std::vector<std::string> request_fields(const Value& request) {
  // Collects the text elements of the request's "fields" array in their order. A request that is
  // not an object, or a missing or non-array "fields", gives an empty list. Elements that are not
  // text are skipped, and duplicates are kept.
  std::vector<std::string> fields;
  const Value* list = request.is_object() ? request.find("fields") : nullptr;
  if (list == nullptr || !list->is_array()) return fields;
  for (const Value& element : list->elements())
    if (element.is_text()) fields.emplace_back(element.text_view());
  return fields;
}

// The plaintext must parse to an object whose "patch" member is an object with between one and
// max_patch_members members, each holding text. Every failure gives the same patch_invalid reason.
// The values are kept as secret text.
std::expected<Patch, std::string> read_patch(std::span<const unsigned char> plaintext) {
  const auto invalid = std::unexpected(std::string(patch_invalid));
  auto parsed = record::parse(plaintext);
  if (!parsed || !parsed->is_object()) return invalid;
  const Value* patch = parsed->find("patch");
  if (patch == nullptr || !patch->is_object()) return invalid;
  const auto& members = patch->members();
  if (members.empty() || members.size() > max_patch_members) return invalid;
  Patch out;
  for (const Value::Member& m : members) {
    if (!m.value.is_text()) return invalid;
    // A field named twice would leave the change to whichever reader wins.
    const auto [_, fresh] = out.try_emplace(std::string(m.key.data(), m.key.size()),
                                            core::SecretText(m.value.text_view()));
    if (!fresh) return invalid;
  }
  return out;
}

// An item without a decoded record gives nothing, so a list leaves it out. The summary carries
// only id, kind, title, updated_at, url and username: no password or notes.
std::optional<Value> oauth_item_summary(const AccountItem& item) {
  if (!item.record) return std::nullopt;
  const AccountRecord& r = *item.record;
  return Value::object(
      {member("id", Value::text(item.id)),
       member("meta", Value::object({member("kind", Value::text(kind_id(r))),
                                     member("title", Value::text(r.title.view())),
                                     member("updated_at", Value::text(r.updated_at.view())),
                                     member("url", Value::text(r.url.view())),
                                     member("username", Value::text(r.username.view()))}))});
}

// This is the small object posted unsealed beside a sealed result, as the picked item of a pick
// and the created item of a create.
Value oauth_item_metadata(std::string_view id, const AccountRecord& record) {
  return Value::object({member("id", Value::text(id)), member("kind", Value::text(kind_id(record))),
                        member("title", Value::text(record.title.view())),
                        member("url", Value::text(record.url.view()))});
}

// Carries the whole record as generic JSON, in the shape {"item":{"id","record","revision"}}. When
// the record does not convert to an object, nothing is returned.
std::optional<Value> oauth_item_payload(std::string_view id, std::int64_t revision,
                                        const AccountRecord& record) {
  Value as_json = client::to_generic(record);
  if (!as_json.is_object()) return std::nullopt;
  return Value::object({member(
      "item", Value::object({member("id", Value::text(id)), member("record", std::move(as_json)),
                             member("revision", revision_value(revision))}))});
}

// The list result is versioned with "v": 2 beside its items.
Value oauth_list_payload(std::vector<Value> summaries) {
  return Value::object({member("items", Value::array(std::move(summaries))),
                        member("v", Value::unsigned_integer(2))});
}

// ---------------------------------------------------------------- service calls

Result<Value> AccountSession::oauth_request(std::string_view request_id) {
  // Every service call here starts from auth_grant, so a missing sign-in fails before any request
  // is sent.
  auto auth = auth_grant();
  if (!auth) return std::unexpected(std::move(auth.error()));
  // The request id is escaped as a single path segment before being appended to the path.
  auto reply = client_.request_value(account::Method::get,
                                     "oauth/device/requests/" + account::path_segment(request_id),
                                     &(*auth)->token, nullptr, account::list_reply_limit);
  if (!reply) return reply;
  // A reply that wraps the request in a "request" object is unwrapped. Any other reply is returned
  // whole.
  const Value* inner = reply->is_object() ? reply->find("request") : nullptr;
  if (inner != nullptr && inner->is_object()) return *inner;
  return reply;
}

Result<Value> AccountSession::oauth_decide(std::string_view request_id, std::string_view decision) {
  auto auth = auth_grant();
  if (!auth) return std::unexpected(std::move(auth.error()));
  // The decision text is passed through as given, with no reason attached.
  return client_.oauth_device_decide_reason((*auth)->token, request_id, decision, std::nullopt);
}

Result<Value> AccountSession::oauth_authorize(const Value& body) {
  auto auth = auth_grant();
  if (!auth) return std::unexpected(std::move(auth.error()));
  // The caller's body is forwarded unchanged, with the ordinary reply bound rather than the list
  // bound.
  return client_.request_value(account::Method::post, "oauth/authorize", &(*auth)->token, &body,
                               account::reply_limit);
}

Result<Value> AccountSession::oauth_register_client(const Value& body) {
  auto auth = auth_grant();
  if (!auth) return std::unexpected(std::move(auth.error()));
  return client_.request_value(account::Method::post, "oauth/clients", &(*auth)->token, &body,
                               account::reply_limit);
}

// ---------------------------------------------------------------- grants

Result<std::optional<Value>> AccountSession::find_grant(std::string_view grant_id) {
  // Fetches every grant of the account and scans for the id. A missing or malformed "grants" array
  // counts as not found, not as an error. Only a failed request is an error.
  auto auth = auth_grant();
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto reply = client_.request_value(account::Method::get, "oauth/grants", &(*auth)->token, nullptr,
                                     account::list_reply_limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const Value* grants = reply->is_object() ? reply->find("grants") : nullptr;
  if (grants == nullptr || !grants->is_array()) return std::nullopt;
  for (const Value& grant : grants->elements()) {
    if (!grant.is_object()) continue;
    const Value* id = grant.find("grant_id");
    // Entries that are not objects, or whose grant_id is missing, not text or different, are
    // skipped. The first match ends the scan.
    if (id == nullptr || !id->is_text() || id->text_view() != grant_id) continue;
    // A revoked grant lets its client reach nothing.
    const Value* revoked = grant.find("revoked_at");
    // A present, non-null revoked_at reads exactly like a grant that does not exist.
    if (revoked != nullptr && !revoked->is_null()) return std::nullopt;
    return grant;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> AccountSession::grant_vault_ids(std::string_view grant_id) {
  auto grant = find_grant(grant_id);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // A grant that is not found or is revoked becomes grant_not_found. A grant without a "vaults"
  // array gives an empty, successful list.
  if (!*grant) return failure(grant_not_found);
  std::vector<std::string> ids;
  const Value* vaults = (*grant)->find("vaults");
  if (vaults == nullptr || !vaults->is_array()) return ids;
  for (const Value& entry : vaults->elements()) {
    if (!entry.is_object()) continue;
    const Value* mode = entry.find("mode");
    const Value* id = entry.find("vault_id");
    // Device mode: this program carries the requests out.
    if (mode == nullptr || mode->type() != Value::Type::unsigned_integer ||
        mode->as_unsigned() != 1)
      continue;
    // A device-mode entry without a text vault_id adds nothing.
    if (id != nullptr && id->is_text()) ids.emplace_back(id->text_view());
  }
  return ids;
}

Result<void> AccountSession::require_vault_in_grant(std::string_view grant_id,
                                                    std::string_view vault_id) {
  // Empty ids are refused before any network call is made.
  if (grant_id.empty() || vault_id.empty()) return failure(request_incomplete);
  auto ids = grant_vault_ids(grant_id);
  if (!ids) {
    // A missing or revoked grant is reported as vault_not_in_grant, so the caller sees it as out
    // of scope. Other failures, such as a failed fetch, pass through unchanged.
    if (ids.error() == grant_not_found) return failure(vault_not_in_grant);
    return std::unexpected(std::move(ids.error()));
  }
  // The vault id must match one granted id exactly.
  if (std::find(ids->begin(), ids->end(), vault_id) == ids->end())
    return failure(vault_not_in_grant);
  return {};
}

// The request's own seal key wins. Otherwise the grant's key is used. A missing grant id, a grant
// that is not found, or a grant without a key all end in client_seal_key_missing. Only a failed
// grant fetch returns its own error.
Result<std::string> AccountSession::client_seal_key(const Value& request) {
  if (const auto own = text_member(request, "seal_public_key"); !own.empty())
    return std::string(own);
  if (const auto grant_id = text_member(request, "grant_id"); !grant_id.empty()) {
    auto grant = find_grant(grant_id);
    if (!grant) return std::unexpected(std::move(grant.error()));
    if (*grant) {
      if (const auto key = text_member(**grant, "seal_public_key"); !key.empty())
        return std::string(key);
    }
  }
  return failure(client_seal_key_missing);
}

// ---------------------------------------------------------------- list, get, pick

Result<void> AccountSession::oauth_execute_with(const Value& request,
                                                std::optional<std::string_view> picked_item_id) {
  auto auth = auth_grant();
  if (!auth) return std::unexpected(std::move(auth.error()));
  const std::string request_id(text_member(request, "request_id"));
  const std::string grant_id(text_member(request, "grant_id"));
  // These two ids bind the sealed result, so neither may be empty.
  if (request_id.empty() || grant_id.empty()) return failure(request_incomplete);
  const std::string op(text_member(request, "op"));
  const std::string vault_id(text_member(request, "vault_id"));

  // Out of scope is refused before anything is approved, decrypted or posted.
  const bool reads_one_vault = op == "list_items" || op == "get_item";
  if (reads_one_vault || (op == "pick_item" && !vault_id.empty())) {
    if (auto scoped = require_vault_in_grant(grant_id, vault_id); !scoped) return scoped;
  }
  // Only list and get requests still in the "pending" state are approved here, and only after the
  // scope check has passed. A pick is not approved by this method.
  if (reads_one_vault && text_member(request, "state") == "pending") {
    if (auto approved = oauth_decide(request_id, "approve"); !approved)
      return std::unexpected(std::move(approved.error()));
  }
  // The seal key is found before any vault is opened, so a request without a key reads no items.
  auto key = client_seal_key(request);
  if (!key) return std::unexpected(std::move(key.error()));

  Value payload;
  std::optional<Value> picked;
  if (op == "list_items") {
    // Items without a decoded record are dropped from the list by oauth_item_summary.
    auto listed = vault_items(vault_id);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<Value> summaries;
    summaries.reserve(listed->items.size());
    for (const AccountItem& item : listed->items)
      if (auto summary = oauth_item_summary(item)) summaries.push_back(std::move(*summary));
    payload = oauth_list_payload(std::move(summaries));
  } else if (op == "get_item") {
    const std::string_view item_id = text_member(request, "item_id");
    if (item_id.empty()) return failure("item_id_required");
    auto listed = vault_items(vault_id);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const AccountItem* item = find_item(listed->items, item_id);
    if (item == nullptr) return item_not_found_error();
    // Both a missing record and a record that does not convert to an object report
    // item_unavailable.
    if (!item->record) return failure("item_unavailable");
    auto one = oauth_item_payload(item->id, item->revision, *item->record);
    if (!one) return failure("item_unavailable");
    payload = std::move(*one);
  } else if (op == "pick_item") {
    // The item of a pick comes from the caller's choice, not from the request.
    if (!picked_item_id || picked_item_id->empty()) return failure("picked_item_required");
    // A named vault is searched alone. An empty vault_id searches the grant's device-mode vaults
    // in the order the grant lists them.
    std::vector<std::string> vaults{vault_id};
    if (vault_id.empty()) {
      auto granted = grant_vault_ids(grant_id);
      if (!granted) return std::unexpected(std::move(granted.error()));
      vaults = std::move(*granted);
    }
    // The holder keeps the current listing alive while the item pointer points into it. Each new
    // listing replaces it, which is why the loop stops as soon as the item is found.
    std::optional<VaultItems> holder;
    const AccountItem* item = nullptr;
    for (const std::string& id : vaults) {
      // A vault that cannot be opened is passed over.
      auto listed = vault_items(id);
      // When every vault fails to open, the result is item_not_found.
      if (!listed) continue;
      holder = std::move(*listed);
      item = find_item(holder->items, *picked_item_id);
      if (item != nullptr) break;
    }
    if (item == nullptr) return item_not_found_error();
    if (!item->record) return failure("item_unavailable");
    auto one = oauth_item_payload(item->id, item->revision, *item->record);
    if (!one) return failure("encode_failed");
    payload = std::move(*one);
    // The picked item's clear metadata goes out with the sealed result.
    picked = oauth_item_metadata(item->id, *item->record);
  } else {
    // An unknown op is rejected only after the seal key has been resolved.
    return failure("invalid_op");
  }

  auto sealed = seal_payload(payload, *key, grant_id, request_id);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const core::SecretText& token = (*auth)->token;
  // A pick is posted together with its metadata. A list or a get posts the sealed text alone.
  if (picked) return client_.oauth_device_result_pick(token, request_id, *sealed, *picked);
  return client_.oauth_device_result(token, request_id, *sealed);
}

// ---------------------------------------------------------------- create

Result<OAuthCreated> AccountSession::oauth_create_save(const Value& request,
                                                       const CreateCardForm& form) {
  auto auth = auth_grant();
  if (!auth) return std::unexpected(std::move(auth.error()));
  const std::string request_id(text_member(request, "request_id"));
  const std::string grant_id(text_member(request, "grant_id"));
  // The op must be exactly "create_item".
  if (request_id.empty() || grant_id.empty() || text_member(request, "op") != "create_item")
    return failure(request_incomplete);
  auto key = client_seal_key(request);
  if (!key) return std::unexpected(std::move(key.error()));
  auto record = form.to_record();
  if (!record) return std::unexpected(std::move(record.error()));

  // A lookup that fails counts as out of scope: the client then gets no item.
  const auto granted = grant_vault_ids(grant_id);
  const bool in_scope =
      granted && std::find(granted->begin(), granted->end(), form.vault_id) != granted->end();

  // The item is saved before anything is posted. When a later step fails, the created item is left
  // in place.
  auto id = create_item_in_vault(form.vault_id, *record);
  if (!id) return std::unexpected(std::move(id.error()));
  // A newly created item is reported with revision 1.
  auto payload = oauth_item_payload(*id, 1, *record);
  if (!payload) return failure("encode_failed");
  auto sealed = seal_payload(*payload, *key, grant_id, request_id);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  // In scope, the client gets the metadata and the sealed item. Out of scope, it gets only a flag
  // and the vault id, and the sealed text is not sent.
  const Value body = in_scope
                         ? Value::object({member("created_item", oauth_item_metadata(*id, *record)),
                                          member("result_enc", Value::text(*sealed))})
                         : Value::object({member("saved_out_of_scope", Value::boolean(true)),
                                          member("vault_id", Value::text(form.vault_id))});
  if (auto posted = client_.oauth_device_result_body((*auth)->token, request_id, body); !posted)
    return std::unexpected(std::move(posted.error()));
  return OAuthCreated{std::move(*id), in_scope};
}

// ---------------------------------------------------------------- pick candidates

Result<std::vector<Value>> AccountSession::oauth_pick_candidates(const Value& request) {
  const std::string grant_id(text_member(request, "grant_id"));
  const std::string vault_id(text_member(request, "vault_id"));
  std::vector<std::string> vaults;
  // A named vault must be in the grant. An empty grant_id then fails inside
  // require_vault_in_grant.
  if (!vault_id.empty()) {
    if (auto scoped = require_vault_in_grant(grant_id, vault_id); !scoped)
      return std::unexpected(std::move(scoped.error()));
    vaults.push_back(vault_id);
  } else {
    if (grant_id.empty()) return failure(request_incomplete);
    auto granted = grant_vault_ids(grant_id);
    if (!granted) return std::unexpected(std::move(granted.error()));
    vaults = std::move(*granted);
  }

  // Names are a courtesy: without the list every name is empty.
  std::map<std::string, std::string, std::less<>> names;
  // This reads auth_ directly instead of calling auth_grant. With no sign-in, or when the vault
  // list fails, every vault name stays empty.
  if (auth_) {
    if (auto listed = client_.list_vaults(auth_->token)) {
      for (const account::VaultSummary& v : *listed) names[v.vault_id] = v.name.value_or("");
    }
  }
  const Value* hint = request.is_object() ? request.find("hint") : nullptr;
  // An absent hint, or a request that is not an object, is read as a null value.
  const PickHint pick_hint = PickHint::from_value(hint != nullptr ? *hint : Value::null());

  std::vector<Value> candidates;
  for (const std::string& id : vaults) {
    auto listed = vault_items(id);
    // Vaults that cannot be opened contribute no candidates, and items without a decoded record
    // are skipped.
    if (!listed) continue;
    const auto name = names.find(id);
    const std::string_view vault_name = name == names.end() ? std::string_view() : name->second;
    for (const AccountItem& item : listed->items)
      if (item.record) candidates.push_back(pick_candidate(item.id, id, vault_name, *item.record));
  }
  return rank_candidates(pick_hint, std::move(candidates));
}

}  // namespace account_session
