// Sync pull and push of one account vault; only ciphertext moves.
#include <string>

#include "vault_client/account_client.hpp"
#include "vault_client/generic_json.hpp"

namespace account {

namespace {

using client::member;

// Picks the wire form by sign; for example -3 becomes negative_integer(-3) and 7 becomes
// unsigned_integer(7).
record::Value integer(std::int64_t value) {
  return value < 0 ? record::Value::negative_integer(value)
                   : record::Value::unsigned_integer(static_cast<std::uint64_t>(value));
}

// An envelope makes the change an upsert that claims a new revision, while no envelope makes it a
// deletion flagged "deleted": true with no revision.
record::Value change_value(const PushChange& change) {
  std::vector<record::Value::Member> members;
  members.push_back(member("base_revision", integer(change.base_revision)));
  if (change.envelope) {
    members.push_back(member("envelope", client::to_generic(*change.envelope)));
  } else {
    members.push_back(member("deleted", record::Value::boolean(true)));
  }
  members.push_back(member("id", record::Value::text(change.id)));
  if (change.envelope) {
    // The change claims the revision one past its base, computed as a 64-bit value; for example
    // base 4 gives revision 5.
    const std::int64_t revision = std::int64_t{change.base_revision} + 1;
    members.push_back(member("revision", integer(revision)));
  }
  return record::Value::object(std::move(members));
}

}  // namespace

Result<vault_sync::PullWire> AccountClient::sync_pull_vault(
    const core::SecretText& token, std::int64_t since,
    std::optional<std::string_view> vault_id) const {
  // since is the sync cursor, where 0 asks from the start; a given vault id is escaped by
  // path_segment before it is added to the query.
  std::string path = "sync/changes?since=" + std::to_string(since);
  if (vault_id) path += "&vault=" + path_segment(*vault_id);
  return request_json<vault_sync::PullWire>(Method::get, path, &token, nullptr, sync_reply_limit);
}

Result<vault_sync::PushWire> AccountClient::sync_push_vault(
    const core::SecretText& token, std::span<const PushChange> changes,
    std::optional<std::string_view> vault_id) const {
  std::vector<record::Value> list;
  list.reserve(changes.size());
  // Every change goes into one request, so an empty span still posts an empty "changes" list.
  for (const auto& change : changes) list.push_back(change_value(change));
  std::vector<record::Value::Member> members;
  members.push_back(member("changes", record::Value::array(std::move(list))));
  if (vault_id) members.push_back(member("vault_id", record::Value::text(*vault_id)));
  const auto body = record::Value::object(std::move(members));
  // The reply size is capped by sync_reply_limit, as on pull.
  return request_json<vault_sync::PushWire>(Method::post, "sync/push", &token, &body,
                                            sync_reply_limit);
}

}  // namespace account
