// Master-password change: a second sign-in, prepare, the personal vault's
// items moved one by one to the new vault key, a check that nothing else
// changed, and commit; any failure after the first move brings the moved
// items back under the old key and aborts. Also the recovery rotation.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "vault_client/account_client.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_client/vault_key_move.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/srp.hpp"

namespace account {

namespace {

using client::member;

// Wraps an error code into the failed result used throughout the change.
std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

Result<DerivedVaultKey> vault_key(std::span<const unsigned char> password,
                                  std::span<const unsigned char> secret_key,
                                  std::span<const unsigned char> salt) {
  // This uses the vault label, not the login label that sign_in uses, so the vault key and the
  // login key differ for the same password and salt. Errors from either step are passed on as
  // their codes.
  auto key = derive_account_key(core::labels::kAccountVault, password, secret_key, salt);
  if (!key) return std::unexpected(std::move(key.error().code));
  auto made = DerivedVaultKey::from_bytes(key->span());
  if (!made) return std::unexpected(std::move(made.error().code));
  return std::move(*made);
}

// The identity private key wrapped under the new password and salt, as the
// JSON text the service stores.
Result<core::SecretText> wrapped_identity(std::span<const unsigned char> new_password,
                                          std::span<const unsigned char> secret_key,
                                          std::string_view new_salt,
                                          const sharing::IdentityKeypair& identity) {
  // The salt arrives as the text rotation_values produced and is decoded before the wrap.
  auto salt = core::base64url_decode(new_salt);
  if (!salt) return fail("invalid_salt");
  auto wrapped = sharing::wrap_identity_private(new_password, secret_key, salt->span(),
                                                identity.private_key());
  if (!wrapped) return std::unexpected(std::move(wrapped.error().code));
  auto text = record::write(*wrapped);
  // An empty serialisation is treated as a failed encoding.
  if (text.empty()) return fail("wrap_encode_failed");
  return text;
}

// The change's steps, with the temporary sign-in's token.
class PasswordChange {
 public:
  // Holds references only, so the client and the sign-in result must outlive the change;
  // login_.token authorises every step.
  PasswordChange(const AccountClient& client, const LoginResult& login, std::string_view email)
      : client_(client), login_(login), email_(email) {}

  Result<void> run(std::span<const unsigned char> old_password,
                   std::span<const unsigned char> new_password,
                   std::span<const unsigned char> secret_key,
                   const sharing::IdentityKeypair* identity);

 private:
  // The account's salt as text, read from a sign-in start that is never finished.
  Result<std::string> current_salt() const;
  Result<std::string> prepare(std::span<const unsigned char> new_password,
                              std::span<const unsigned char> secret_key,
                              const sharing::IdentityKeypair* identity) const;
  const AccountClient& client_;
  const LoginResult& login_;
  std::string_view email_;
};

Result<std::string> PasswordChange::current_salt() const {
  // The attempt is dropped on return, so nothing is finished on the service side.
  auto attempt = SrpClientAttempt::start();
  const auto body = record::Value::object(
      {member("a_pub", record::Value::text(core::base64url_encode(attempt.public_value()))),
       member("email", record::Value::text(email_))});
  auto start = client_.post_json<SrpStartBody>("login/srp/start", body);
  if (!start) return std::unexpected(std::move(start.error()));
  return std::move(start->salt);
}

Result<std::string> PasswordChange::prepare(std::span<const unsigned char> new_password,
                                            std::span<const unsigned char> secret_key,
                                            const sharing::IdentityKeypair* identity) const {
  // Makes the new salt and verifier for the new password; they are sent to the service and are not
  // yet in force.
  auto values = rotation_values(email_, new_password, secret_key);
  if (!values) return std::unexpected(std::move(values.error().code));
  std::vector<record::Value::Member> members;
  // The identity is wrapped under the new salt only when a keypair is given; otherwise no identity
  // member is sent.
  if (identity != nullptr) {
    auto wrapped = wrapped_identity(new_password, secret_key, values->srp_salt, *identity);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    members.push_back(member("identity_wrapped", record::Value::text(wrapped->view())));
  }
  members.push_back(member("srp_salt", record::Value::text(values->srp_salt)));
  members.push_back(member("srp_verifier", record::Value::text(values->srp_verifier)));
  const auto body = record::Value::object(std::move(members));
  auto ok =
      client_.request_ok(http::Method::post, "account/password/prepare", &login_.token, &body);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return fail(AccountClient::request_failed);
  // The new salt text is returned so that run can derive the new vault key from it.
  return std::move(values->srp_salt);
}

Result<void> PasswordChange::run(std::span<const unsigned char> old_password,
                                 std::span<const unsigned char> new_password,
                                 std::span<const unsigned char> secret_key,
                                 const sharing::IdentityKeypair* identity) {
  // The salt in force is read before prepare, so the old vault key comes from it; the text is kept
  // for the comparison after a failed commit.
  auto salt_text = current_salt();
  if (!salt_text) return std::unexpected(std::move(salt_text.error()));
  auto salt = core::base64url_decode(*salt_text);
  if (!salt) return fail("invalid_salt");
  auto old_key = vault_key(old_password, secret_key, salt->span());
  if (!old_key) return std::unexpected(std::move(old_key.error()));

  // Prepare runs only after the old key derives, so a bad old password or salt stages nothing.
  auto new_salt_text = prepare(new_password, secret_key, identity);
  if (!new_salt_text) return std::unexpected(std::move(new_salt_text.error()));
  auto new_salt = core::base64url_decode(*new_salt_text);
  if (!new_salt) return fail("invalid_salt");
  auto new_key = vault_key(new_password, secret_key, new_salt->span());
  if (!new_key) return std::unexpected(std::move(new_key.error()));

  // The personal vault has no selector, and a conflict ends the move with
  // "change_password_conflict".
  VaultKeyMove move(client_, login_.token, login_.vault_id, std::nullopt, *old_key, *new_key,
                    "change_password_conflict");
  if (auto moved = move.run(); !moved) {
    (void)client_.password_abort(login_.token);
    return moved;
  }

  auto committed = client_.password_commit(login_.token);
  if (committed) return {};
  // Refused or unanswered: the salt the service now gives tells which
  // password signs in.
  auto now = current_salt();
  // The service already gives the new salt, so the commit took effect although its reply failed,
  // and the change counts as done.
  if (now && *now == *new_salt_text) return {};
  // The old salt is still in force, so the items go back under the old key and the prepare is
  // dropped. If the salt cannot be read or matches neither, nothing is undone and the commit's
  // error is returned.
  if (now && *now == *salt_text) {
    move.roll_back();
    (void)client_.password_abort(login_.token);
  }
  return committed;
}

}  // namespace

Result<void> AccountClient::recover_rotate(std::string_view email, std::string_view ticket,
                                           std::span<const unsigned char> new_password,
                                           std::span<const unsigned char> secret_key,
                                           const sharing::IdentityKeypair* identity) const {
  // No token is sent; the ticket in the body is what the service checks.
  auto values = rotation_values(email, new_password, secret_key);
  if (!values) return std::unexpected(std::move(values.error().code));
  std::vector<record::Value::Member> members;
  members.push_back(member("email", record::Value::text(email)));
  if (identity != nullptr) {
    auto wrapped = wrapped_identity(new_password, secret_key, values->srp_salt, *identity);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    // The public key is sent next to its wrapped private key only when a keypair is given.
    members.push_back(member("identity_public", record::Value::text(identity->public_key_text())));
    members.push_back(member("identity_wrapped", record::Value::text(wrapped->view())));
  }
  members.push_back(member("srp_salt", record::Value::text(values->srp_salt)));
  members.push_back(member("srp_verifier", record::Value::text(values->srp_verifier)));
  members.push_back(member("ticket", record::Value::text(ticket)));
  const auto body = record::Value::object(std::move(members));
  return acknowledged(Method::post, "recover/rotate", nullptr, &body);
}

Result<void> AccountClient::password_commit(const core::SecretText& token) const {
  // Commit and abort both send an empty JSON object as the body.
  const auto body = record::Value::object({});
  return acknowledged(Method::post, "account/password/commit", &token, &body);
}

Result<void> AccountClient::password_abort(const core::SecretText& token) const {
  const auto body = record::Value::object({});
  return acknowledged(Method::post, "account/password/abort", &token, &body);
}

namespace {

Result<void> change_flow(const AccountClient& client, const AccountIds& signed_in,
                         std::string_view email, std::span<const unsigned char> old_password,
                         std::span<const unsigned char> new_password,
                         std::span<const unsigned char> secret_key,
                         const sharing::IdentityKeypair* identity) {
  // The new password is checked before any request: it must fit the byte bounds and differ from
  // the old one, otherwise the result is "invalid_input".
  if (new_password.size() < min_password_bytes || new_password.size() > max_password_bytes ||
      std::ranges::equal(new_password, old_password)) {
    return fail("invalid_input");
  }
  // A second sign-in with the old password checks that password and yields the token the change
  // uses.
  auto login = client.srp_login(email, old_password, secret_key);
  if (!login) return std::unexpected(std::move(login.error()));
  // The sign-in must reach the same account and vault that are signed in; otherwise its token is
  // logged out and the result is "account_mismatch".
  if (login->account_id != signed_in.account_id || login->vault_id != signed_in.vault_id) {
    (void)client.logout(login->token);
    return fail("account_mismatch");
  }
  PasswordChange change(client, *login, email);
  auto changed = change.run(old_password, new_password, secret_key, identity);
  // The temporary token is logged out only when the change fails.
  if (!changed) (void)client.logout(login->token);
  return changed;
}

}  // namespace

Result<void> AccountClient::change_password(const AccountIds& signed_in, std::string_view email,
                                            std::span<const unsigned char> old_password,
                                            std::span<const unsigned char> new_password,
                                            std::span<const unsigned char> secret_key) const {
  // Without an identity keypair, no identity is re-wrapped under the new password.
  return change_flow(*this, signed_in, email, old_password, new_password, secret_key, nullptr);
}

Result<void> AccountClient::change_password_with_identity(
    const AccountIds& signed_in, std::string_view email,
    std::span<const unsigned char> old_password, std::span<const unsigned char> new_password,
    std::span<const unsigned char> secret_key, const sharing::IdentityKeypair& identity) const {
  // The given identity keypair is wrapped under the new password and salt during prepare.
  return change_flow(*this, signed_in, email, old_password, new_password, secret_key, &identity);
}

}  // namespace account
