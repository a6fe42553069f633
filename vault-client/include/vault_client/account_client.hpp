// The client of the account service: one origin, one shared HTTP transport,
// and the single request frame every account call goes through (URL under
// "<origin>/api/", bearer token, sorted JSON body, one deadline for the whole
// exchange, a reply limit per call, status handling). On top of it: sign-up
// and recovery codes, the SRP sign-in, identity keys, vaults, members, wraps,
// devices, sync pull and push, and the OAuth calls.
//
// Every failure is one snake_case code; the service's own "error" codes pass
// through unchanged. Nothing is retried and the client keeps no sign-in
// state: calls that need it take the token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_client/account_records.hpp"
#include "vault_client/http_exchange.hpp"
#include "vault_client/sync_records.hpp"
#include "vault_core/account.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"
#include "vault_core/sharing.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace account {

using Code = std::string;
template <class T>
using Result = std::expected<T, Code>;

using http::Method;

// A master password's length in bytes.
inline constexpr std::size_t min_password_bytes = 12;
inline constexpr std::size_t max_password_bytes = 1024;

// Reply limits in bytes.
inline constexpr std::size_t reply_limit = 65'536;
inline constexpr std::size_t list_reply_limit = 262'144;
inline constexpr std::size_t sync_reply_limit = 8'388'608;

// The time limits of every request. Production uses the defaults; tests hand
// in short ones.
struct Settings {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds request_time{20000};  // the whole exchange
};

// The answer of a sign-in.
struct LoginResult {
  core::SecretText token;
  std::string account_id;
  std::string vault_id;             // the personal vault
  std::vector<unsigned char> salt;  // as the service sent it, decoded
};

// The answer of creating an account.
struct Registration {
  std::string account_id;
  std::string vault_id;
  std::string srp_salt;
  core::UnlockedVault vault;     // the new device vault whose package was registered
  core::SecretBytes secret_key;  // 16 bytes, shown once and never stored here
};

// What account/init sends, made before it is sent: a caller whose request
// went unanswered still holds the Secret Key to find out whether the account
// was made.
struct PreparedAccount {
  std::string srp_salt;
  std::string srp_verifier;
  std::string proof;
  core::UnlockedVault vault;
  core::SecretBytes secret_key;  // 16 bytes
};

struct AccountIds {
  std::string account_id;
  std::string vault_id;
};

// One local change sent by a sync push: an upsert with its new envelope, or
// a deletion without one.
struct PushChange {
  std::string id;
  std::int32_t base_revision = 0;  // 0 for a new item
  std::optional<core::Envelope> envelope;
};

// The one percent-encoded path segment of an id: every byte other than ASCII
// letters, digits, '-', '.', '_' and '~' as %XX (upper-case hex).
std::string path_segment(std::string_view value);
// A query value by the form rules: letters, digits, '*', '-', '.', '_' stay,
// a space becomes '+', every other byte %XX.
std::string form_value(std::string_view value);

class AccountClient {
 public:
  // Checks the origin (absolute URL; https, or http to a loopback host) and
  // builds the client: "invalid_origin", "https_required",
  // "account_network_error".
  static Result<AccountClient> with_origin(std::string_view origin, Settings settings = {});
  // Builds the client with no check of the origin (the built-in one).
  static Result<AccountClient> new_for_origin(std::string origin, bool https_only,
                                              Settings settings = {});

  const std::string& origin() const noexcept { return origin_; }

  // ---- the frame
  // One request; a 2xx body decoded as the record R.
  template <class R>
  Result<R> request_json(Method method, std::string_view path, const core::SecretText* token,
                         const record::Value* body, std::size_t limit) const {
    auto bytes = request_bytes(method, path, token, body, limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto reply = record::read<R>(bytes->span());
    if (!reply) return std::unexpected(Code(network_error));
    return std::move(*reply);
  }
  // POST without a token under the 64 KiB limit.
  template <class R>
  Result<R> post_json(std::string_view path, const record::Value& body) const {
    return request_json<R>(Method::post, path, nullptr, &body, reply_limit);
  }
  // An acknowledgement: the ok member of an OkBody (64 KiB).
  Result<bool> request_ok(Method method, std::string_view path, const core::SecretText* token,
                          const record::Value* body) const;
  // A 2xx body kept as any JSON value.
  Result<record::Value> request_value(Method method, std::string_view path,
                                      const core::SecretText* token, const record::Value* body,
                                      std::size_t limit) const;

  // POST logout with the token and no body.
  Result<void> logout(const core::SecretText& token) const;

  // ---- sign-up, verification and recovery codes
  Result<void> request_code(std::string_view email) const;
  Result<core::SecretText> verify_code(std::string_view email, std::string_view code) const;
  Result<void> request_recovery_code(std::string_view email) const;
  Result<core::SecretText> verify_recovery_code(std::string_view email,
                                                std::string_view code) const;
  Result<Registration> init_account(std::string_view email, std::string_view ticket,
                                    std::span<const unsigned char> master_password,
                                    std::string_view device_name) const;
  // init_account in its two steps.
  Result<PreparedAccount> prepare_account(std::string_view email,
                                          std::span<const unsigned char> master_password,
                                          std::string_view device_name) const;
  Result<AccountIds> send_account_init(std::string_view email, std::string_view ticket,
                                       std::string_view device_name,
                                       const PreparedAccount& account) const;

  // ---- sign-in and identity keys
  Result<LoginResult> srp_login(std::string_view email,
                                std::span<const unsigned char> master_password,
                                std::span<const unsigned char> secret_key) const;
  // As srp_login; the login key goes into `login_key` as soon as it is derived.
  Result<LoginResult> login_password(std::string_view email,
                                     std::span<const unsigned char> master_password,
                                     std::span<const unsigned char> secret_key,
                                     core::SecretBytes& login_key) const;
  // With stored unlock secrets; "unlock_secrets_stale" when the account's
  // salt is no longer theirs.
  Result<LoginResult> login_secrets(std::string_view email, const UnlockSecrets& secrets) const;
  Result<std::optional<IdentityInfo>> get_identity(const core::SecretText& token) const;
  Result<void> post_identity(const core::SecretText& token, std::string_view public_key,
                             std::string_view wrapped_private) const;

  // ---- password change and recovery rotation
  // The master password changed with the personal vault's items moved to
  // the new vault key: a second sign-in, prepare, re-encryption item by item,
  // commit; any failure after the first move rolls the moved items back and
  // aborts. `signed_in` is the session's account.
  Result<void> change_password(const AccountIds& signed_in, std::string_view email,
                               std::span<const unsigned char> old_password,
                               std::span<const unsigned char> new_password,
                               std::span<const unsigned char> secret_key) const;
  Result<void> change_password_with_identity(const AccountIds& signed_in, std::string_view email,
                                             std::span<const unsigned char> old_password,
                                             std::span<const unsigned char> new_password,
                                             std::span<const unsigned char> secret_key,
                                             const sharing::IdentityKeypair& identity) const;
  // After e-mail recovery: new sign-in values for a forgotten password (and
  // the identity re-wrapped when a key pair is given). No vault item moves.
  Result<void> recover_rotate(std::string_view email, std::string_view ticket,
                              std::span<const unsigned char> new_password,
                              std::span<const unsigned char> secret_key,
                              const sharing::IdentityKeypair* identity = nullptr) const;
  Result<void> password_commit(const core::SecretText& token) const;
  Result<void> password_abort(const core::SecretText& token) const;

  // ---- vaults, members, wraps, reset, devices
  Result<std::vector<VaultSummary>> list_vaults(const core::SecretText& token) const;
  Result<VaultDetail> vault_detail(const core::SecretText& token, std::string_view vault_id) const;
  Result<std::string> create_vault(const core::SecretText& token, std::string_view name) const;
  Result<void> delete_vault(const core::SecretText& token, std::string_view vault_id) const;
  Result<void> leave_vault(const core::SecretText& token, std::string_view vault_id) const;
  Result<InviteResult> invite_member(const core::SecretText& token, std::string_view vault_id,
                                     std::string_view email, std::string_view access) const;
  Result<void> set_member_access(const core::SecretText& token, std::string_view vault_id,
                                 std::string_view account_id, std::string_view access) const;
  Result<void> remove_member(const core::SecretText& token, std::string_view vault_id,
                             std::string_view account_id) const;
  Result<void> put_wrap(const core::SecretText& token, std::string_view vault_id,
                        std::string_view account_id, std::string_view wrapped_key,
                        std::string_view key_fp) const;
  Result<std::uint64_t> reset_vault(const core::SecretText& token,
                                    std::string_view confirm_email) const;
  Result<std::vector<AccountDevice>> list_devices(const core::SecretText& token) const;
  Result<void> revoke_device(const core::SecretText& token, std::string_view device_id) const;

  // ---- sync (no vault id: the personal vault)
  Result<vault_sync::PullWire> sync_pull_vault(const core::SecretText& token, std::int64_t since,
                                               std::optional<std::string_view> vault_id) const;
  Result<vault_sync::PushWire> sync_push_vault(const core::SecretText& token,
                                               std::span<const PushChange> changes,
                                               std::optional<std::string_view> vault_id) const;

  // ---- OAuth
  Result<record::Value> oauth_authorize_info(const core::SecretText& token,
                                             std::string_view client_id) const;
  Result<void> oauth_delete_client(const core::SecretText& token, std::string_view client_id) const;
  Result<void> oauth_revoke_grant(const core::SecretText& token, std::string_view grant_id) const;
  Result<void> oauth_set_grant_policy(const core::SecretText& token, std::string_view grant_id,
                                      std::string_view policy) const;
  Result<record::Value> oauth_device_decide_reason(const core::SecretText& token,
                                                   std::string_view request_id,
                                                   std::string_view decision,
                                                   std::optional<std::string_view> reason) const;
  Result<void> oauth_device_result_body(const core::SecretText& token, std::string_view request_id,
                                        const record::Value& result) const;
  Result<void> oauth_device_result(const core::SecretText& token, std::string_view request_id,
                                   std::string_view sealed_result) const;
  Result<void> oauth_device_result_pick(const core::SecretText& token, std::string_view request_id,
                                        std::string_view sealed_result,
                                        const record::Value& picked_item) const;
  Result<void> oauth_device_result_updated(const core::SecretText& token,
                                           std::string_view request_id,
                                           const record::Value& updated_item) const;

  static constexpr std::string_view network_error = "account_network_error";
  static constexpr std::string_view request_failed = "request_failed";

 private:
  AccountClient(std::string origin, Settings settings, http::Transport transport)
      : origin_(std::move(origin)), settings_(settings), transport_(std::move(transport)) {}

  // The frame up to a 2xx body: URL, headers, body, deadline, limit, status.
  Result<core::SecretBytes> request_bytes(Method method, std::string_view path,
                                          const core::SecretText* token, const record::Value* body,
                                          std::size_t limit) const;
  // request_ok turned into success or "request_failed".
  Result<void> acknowledged(Method method, std::string_view path, const core::SecretText* token,
                            const record::Value* body) const;
  // The three sign-ins; `derive` gives the login key from the decoded salt.
  template <class Derive>
  Result<LoginResult> sign_in(std::string_view email, Derive&& derive) const;

  std::string origin_;
  Settings settings_;
  http::Transport transport_;
};

}  // namespace account
