// Sign-in, identity, registration, sign-out, password change and vault
// reset of the account session.
#include <utility>

#include "vault_client/account_session.hpp"
#include "vault_core/password_hash.hpp"
#include "vault_core/secret_key.hpp"

namespace account_session {

namespace {

// Builds and tears down an account session. login and login_with_secrets both sign in through the
// AccountClient, then hand the grant and unlock secrets to ensure_identity. ensure_identity fills
// the session's ids, vault key and secrets, then finds or creates the sharing identity.
// register_account prepares and sends a new account, then proves it exists by signing in with the
// fresh Secret Key. close drops the key, identity, secrets and grant together, after which
// auth_grant, change_password and reset_vault report session_closed. journal and restore_journal
// carry the sync engine's state, guarded by email, vault id and origin.
std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

// The identity stored on the service, opened with the identity-wrap key.
std::optional<account::sharing::IdentityKeypair> open_identity(
    const account::IdentityInfo& stored, const account::UnlockSecrets& secrets) {
  // The stored private part is a record-encoded envelope. A parse failure and a failed unwrap both
  // give no identity rather than an error.
  auto envelope = record::read<core::Envelope>(std::string_view(stored.wrapped_private));
  if (!envelope) return std::nullopt;
  auto pair =
      account::sharing::unwrap_identity_with_material(secrets.identity_wrap_key(), *envelope);
  if (!pair) return std::nullopt;
  return std::move(*pair);
}

}  // namespace

Result<AccountSession> AccountSession::login(account::AccountClient client, std::string_view email,
                                             std::span<const unsigned char> master_password,
                                             std::span<const unsigned char> secret_key) {
  // Three derivations: the login key, then after the service's answer the
  // vault and identity-wrap keys.
  const core::DerivationRun run;
  // Filled by login_password as an out-parameter. An empty key after a successful call is treated
  // as a failed sign-in and is never passed on to UnlockSecrets::complete.
  core::SecretBytes login_key;
  auto auth = client.login_password(email, master_password, secret_key, login_key);
  if (!auth) return std::unexpected(std::move(auth.error()));
  if (login_key.size() == 0) return fail("login_failed");
  // Needs the salt from the service's answer, so these derivations can only run after
  // login_password has returned.
  auto secrets = account::UnlockSecrets::complete(auth->salt, std::move(login_key), master_password,
                                                  secret_key);
  if (!secrets) return std::unexpected(std::move(secrets.error().code));
  return ensure_identity(std::move(client), std::move(*auth), email, std::move(*secrets));
}

Result<AccountSession> AccountSession::login_with_secrets(account::AccountClient client,
                                                          std::string_view email,
                                                          account::UnlockSecrets secrets) {
  // The secrets are used as given, both for the sign-in and for the session, so no password
  // derivation runs here.
  auto auth = client.login_secrets(email, secrets);
  if (!auth) return std::unexpected(std::move(auth.error()));
  return ensure_identity(std::move(client), std::move(*auth), email, std::move(secrets));
}

AccountSession AccountSession::ensure_identity(account::AccountClient client,
                                               account::LoginResult auth, std::string_view email,
                                               account::UnlockSecrets secrets) {
  AccountSession session(std::move(client));
  // email_ holds the form returned by srp_identity, not the raw input, and restore_journal
  // compares journals against this form.
  session.email_ = account::srp_identity(email);
  session.account_id_ = auth.account_id;
  session.vault_id_ = auth.vault_id;
  session.auth_ = std::move(auth);
  // If from_bytes rejects the key, vault_key_ stays empty. personal() then yields a null key, so
  // sealing fails with session_closed and reads come back as sealed items.
  if (auto key = account::DerivedVaultKey::from_bytes(secrets.vault_key())) {
    session.vault_key_ = std::move(*key);
  }
  session.secrets_ = std::move(secrets);
  // Runs last because it reads auth_ and secrets_. Any failure inside it is silent and only leaves
  // identity_ empty.
  session.find_identity();
  return session;
}

void AccountSession::find_identity() {
  const auto& token = auth_->token;
  auto stored = client_.get_identity(token);
  // A failed lookup means the service's answer is unknown, so no identity is created.
  if (!stored) return;
  // The service returned a stored identity. It is opened and is not replaced here, even if opening
  // fails.
  if (*stored) {
    identity_ = open_identity(**stored, *secrets_);
    return;
  }
  // The service reported none, so a keypair is generated and wrapped with the identity-wrap key.
  // The public key is posted with the wrapped private part.
  auto fresh = account::sharing::IdentityKeypair::generate();
  auto wrapped =
      account::sharing::wrap_identity_with_material(secrets_->identity_wrap_key(), fresh);
  if (!wrapped) return;
  const auto text = record::write(*wrapped);
  // The fresh keypair becomes the session identity only if the post succeeds.
  if (client_.post_identity(token, fresh.public_key_text(), text.view())) {
    identity_ = std::move(fresh);
    return;
  }
  // Another device may have stored one meanwhile: take that one.
  auto again = client_.get_identity(token);
  // If this second read also fails or finds nothing, the session keeps no identity.
  if (again && *again) identity_ = open_identity(**again, *secrets_);
}

std::expected<Registered, RegisterFailure> AccountSession::register_account(
    account::AccountClient client, std::string_view email, std::string_view ticket,
    std::span<const unsigned char> master_password, std::string_view device_name) {
  // Failures before the account can exist carry neither a Secret Key display nor a device file.
  const auto failure = [](Code code) {
    return std::unexpected(RegisterFailure{std::move(code), std::nullopt, std::nullopt});
  };
  auto prepared = client.prepare_account(email, master_password, device_name);
  if (!prepared) return failure(std::move(prepared.error()));
  // The device file is built before anything is sent, so a failure here aborts with nothing on the
  // service.
  auto device_file = prepared->vault.device_file_json();
  if (!device_file) return failure(std::move(device_file.error().code));

  auto made = client.send_account_init(email, ticket, device_name, *prepared);
  // Only network_error is let through. Any other refusal means no account was made and ends
  // registration.
  if (!made && made.error() != account::AccountClient::network_error) {
    return failure(std::move(made.error()));
  }
  // Unanswered: the account may exist all the same. A sign-in with the new
  // Secret Key tells; if it does, the kit must not be lost.
  const bool unanswered = !made;
  const core::SecretBytes& key = prepared->secret_key;
  // The client is moved into login. The Secret Key is still read through key, which refers into
  // prepared.
  auto session = login(std::move(client), email, master_password, key.span());
  if (!session) {
    // Unanswered and the sign-in refused: no account was made. A sign-in
    // that went unanswered too cannot tell, so the kit is kept.
    if (unanswered && session.error() != account::AccountClient::network_error) {
      // Here made still holds the original network_error, and that is what the caller gets back.
      return failure(std::move(made.error()));
    }
    // This covers a sent account whose sign-in failed, or a sign-in that was also unanswered. The
    // failure carries the displayed Secret Key and the device file.
    return std::unexpected(RegisterFailure{std::move(session.error()),
                                           account::SecretKey::display(key.span()),
                                           std::move(*device_file)});
  }
  // A sign-in that lands in a different vault than the prepared one is reported as init_failed,
  // without the kit.
  if (session->vault_id() != prepared->vault.vault_id()) return failure("init_failed");
  return Registered{std::move(*session), account::SecretKey::display(key.span()),
                    std::move(*device_file)};
}

// Clears all secret material and hands back the grant, leaving auth_ empty. On an already closed
// session it returns nullopt.
std::optional<account::LoginResult> AccountSession::close() {
  vault_key_.reset();
  identity_.reset();
  secrets_.reset();
  return std::exchange(auth_, std::nullopt);
}

Result<void> AccountSession::logout() {
  auto auth = close();
  // Already closed: there is nothing to tell the service, so logout succeeds.
  if (!auth) return {};
  // Local state is cleared before the service call, so even a failed logout leaves the session
  // closed.
  return client_.logout(auth->token);
}

// The pointer refers into auth_ and stays valid only until close runs.
Result<const account::LoginResult*> AccountSession::auth_grant() const {
  if (!auth_) return fail(session_closed);
  return &*auth_;
}

Result<void> AccountSession::change_password(std::span<const unsigned char> current_password,
                                             std::span<const unsigned char> new_password,
                                             std::span<const unsigned char> secret_key) {
  if (!auth_) return fail(session_closed);
  const account::AccountIds ids{account_id_, vault_id_};
  // With an identity, the identity-aware call is used and given the keypair; without one, the
  // plain call is used.
  auto changed =
      identity_ ? client_.change_password_with_identity(ids, email_, current_password, new_password,
                                                        secret_key, *identity_)
                : client_.change_password(ids, email_, current_password, new_password, secret_key);
  if (!changed) return changed;
  // After a successful change the session is closed and its engine replaced, so the caller must
  // sign in again with the new password.
  close();
  engine_ = vault_sync::SyncEngine();
  return {};
}

Result<std::uint64_t> AccountSession::reset_vault() {
  if (!auth_) return fail(session_closed);
  auto deleted = client_.reset_vault(auth_->token, email_);
  if (!deleted) return deleted;
  // The grant stays. Only the sync engine is replaced with a fresh one, and the service's count is
  // returned unchanged.
  engine_ = vault_sync::SyncEngine();
  return deleted;
}

AccountJournal AccountSession::journal() const {
  // Ties the engine state to the stored email form, the vault id and the service origin.
  return {email_, vault_id_, client_.origin(), engine_.export_state()};
}

Result<void> AccountSession::restore_journal(AccountJournal journal) {
  // All three must match, so a journal from another account, vault or origin is refused before the
  // engine is touched.
  if (journal.email != email_ || journal.vault_id != vault_id_ ||
      journal.origin != client_.origin()) {
    return fail("journal_account_mismatch");
  }
  engine_.restore_state(std::move(journal.state));
  return {};
}

}  // namespace account_session
