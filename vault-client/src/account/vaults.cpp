// Vaults, members, wraps, the personal-vault reset and devices.
#include "vault_client/account_client.hpp"
#include "vault_client/generic_json.hpp"

namespace account {

namespace {

using client::member;

std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

// Vault ids go through path_segment before being joined into a request path.
std::string vault_path(std::string_view vault_id) {
  return "vaults/" + path_segment(vault_id);
}

// Builds vaults/<vault>/<what>/<account>, where `what` is inserted as given and only the two ids
// are escaped.
std::string vault_path(std::string_view vault_id, std::string_view what,
                       std::string_view account_id) {
  return vault_path(vault_id) + "/" + std::string(what) + "/" + path_segment(account_id);
}

}  // namespace

Result<std::vector<VaultSummary>> AccountClient::list_vaults(const core::SecretText& token) const {
  // Only the vaults array of the reply is kept, and the reply size is capped by list_reply_limit.
  auto reply = request_json<VaultsBody>(Method::get, "vaults", &token, nullptr, list_reply_limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->vaults);
}

Result<VaultDetail> AccountClient::vault_detail(const core::SecretText& token,
                                                std::string_view vault_id) const {
  return request_json<VaultDetail>(Method::get, vault_path(vault_id), &token, nullptr,
                                   list_reply_limit);
}

Result<std::string> AccountClient::create_vault(const core::SecretText& token,
                                                std::string_view name) const {
  const auto body = record::Value::object({member("name", record::Value::text(name))});
  // Returns the id the server assigned to the new vault.
  auto reply = request_json<CreateVaultBody>(Method::post, "vaults", &token, &body, reply_limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->vault_id);
}

Result<void> AccountClient::delete_vault(const core::SecretText& token,
                                         std::string_view vault_id) const {
  return acknowledged(Method::del, vault_path(vault_id), &token, nullptr);
}

Result<void> AccountClient::leave_vault(const core::SecretText& token,
                                        std::string_view vault_id) const {
  // The request carries an empty JSON object as its body rather than no body at all.
  const auto body = record::Value::object();
  return acknowledged(Method::post, vault_path(vault_id) + "/leave", &token, &body);
}

Result<InviteResult> AccountClient::invite_member(const core::SecretText& token,
                                                  std::string_view vault_id, std::string_view email,
                                                  std::string_view access) const {
  const auto body = record::Value::object(
      {member("access", record::Value::text(access)), member("email", record::Value::text(email))});
  // The parsed InviteResult is returned as the server sent it, with no checks here.
  return request_json<InviteResult>(Method::post, vault_path(vault_id) + "/invite", &token, &body,
                                    reply_limit);
}

Result<void> AccountClient::set_member_access(const core::SecretText& token,
                                              std::string_view vault_id,
                                              std::string_view account_id,
                                              std::string_view access) const {
  const auto body = record::Value::object({member("access", record::Value::text(access))});
  // PATCH sends only the new access value for that one member.
  return acknowledged(Method::patch, vault_path(vault_id, "members", account_id), &token, &body);
}

Result<void> AccountClient::remove_member(const core::SecretText& token, std::string_view vault_id,
                                          std::string_view account_id) const {
  return acknowledged(Method::del, vault_path(vault_id, "members", account_id), &token, nullptr);
}

Result<void> AccountClient::put_wrap(const core::SecretText& token, std::string_view vault_id,
                                     std::string_view account_id, std::string_view wrapped_key,
                                     std::string_view key_fp) const {
  const auto body =
      record::Value::object({member("key_fp", record::Value::text(key_fp)),
                             member("wrapped_key", record::Value::text(wrapped_key))});
  // PUT sends the wrapped key with its fingerprint to the wraps path for one account in the vault.
  return acknowledged(Method::put, vault_path(vault_id, "wraps", account_id), &token, &body);
}

Result<std::uint64_t> AccountClient::reset_vault(const core::SecretText& token,
                                                 std::string_view confirm_email) const {
  const auto body =
      record::Value::object({member("confirm_email", record::Value::text(confirm_email))});
  // The server must also see the confirming email; a reply with ok false becomes request_failed,
  // otherwise the reply's count of deleted items is returned.
  auto reply = request_json<ResetBody>(Method::post, "vault/reset", &token, &body, reply_limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok) return fail(request_failed);
  return reply->items_deleted;
}

Result<std::vector<AccountDevice>> AccountClient::list_devices(
    const core::SecretText& token) const {
  auto reply = request_json<DevicesBody>(Method::get, "devices", &token, nullptr, reply_limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->devices);
}

Result<void> AccountClient::revoke_device(const core::SecretText& token,
                                          std::string_view device_id) const {
  // The device id is escaped as one path segment under "devices/".
  return acknowledged(Method::del, "devices/" + path_segment(device_id), &token, nullptr);
}

}  // namespace account
