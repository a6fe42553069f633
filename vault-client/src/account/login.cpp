// The SRP-6a sign-in (with the master password, or with stored unlock
// secrets) and the account's identity key record.
#include "vault_client/account_client.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/srp.hpp"

namespace account {

namespace {

using client::member;

// Wraps an error code into the failed result that the sign-in methods return.
std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

}  // namespace

// The start request always goes out first: a wrong password is the service's
// to find, and stale secrets show only once the account's salt is known.
template <class Derive>
Result<LoginResult> AccountClient::sign_in(std::string_view email, Derive&& derive) const {
  // Each sign-in makes a fresh SRP attempt; its public value goes out base64url-encoded next to
  // the email.
  auto attempt = SrpClientAttempt::start();
  const auto start_body = record::Value::object(
      {member("a_pub", record::Value::text(core::base64url_encode(attempt.public_value()))),
       member("email", record::Value::text(email))});
  auto start = post_json<SrpStartBody>("login/srp/start", start_body);
  if (!start) return std::unexpected(std::move(start.error()));
  auto salt = core::base64url_decode(start->salt);
  // A salt that is not valid base64url stops the sign-in before any key is derived.
  if (!salt) return fail("invalid_salt");
  // derive receives the decoded salt and returns the login key; its error codes, such as
  // "unlock_secrets_stale", are passed on unchanged.
  Result<core::SecretBytes> login_key = derive(salt->span());
  if (!login_key) return std::unexpected(std::move(login_key.error()));

  // The attempt is moved into finish, so it cannot be reused; the salt and server value go in as
  // the text the service sent.
  auto session =
      std::move(attempt).finish_with_material(email, login_key->span(), start->salt, start->b_pub);
  if (!session) return std::unexpected(std::move(session.error().code));
  const auto finish_body = record::Value::object(
      {member("id", record::Value::text(start->id)),
       member("proof", record::Value::text(core::base64url_encode(session->client_proof())))});
  auto finish = post_json<SrpFinishBody>("login/srp/finish", finish_body);
  if (!finish) return std::unexpected(std::move(finish.error()));
  // A token that comes with a wrong proof is dropped with the reply.
  if (auto verified = session->verify_server(finish->proof); !verified) {
    return std::unexpected(std::move(verified.error().code));
  }
  // The decoded salt bytes are copied into the result next to the token and the ids.
  return LoginResult{std::move(finish->token), std::move(finish->account_id),
                     std::move(finish->vault_id),
                     std::vector<unsigned char>(salt->data(), salt->data() + salt->size())};
}

Result<LoginResult> AccountClient::srp_login(std::string_view email,
                                             std::span<const unsigned char> master_password,
                                             std::span<const unsigned char> secret_key) const {
  // The derived login key is discarded with this local.
  core::SecretBytes unused;
  return login_password(email, master_password, secret_key, unused);
}

Result<LoginResult> AccountClient::login_password(std::string_view email,
                                                  std::span<const unsigned char> master_password,
                                                  std::span<const unsigned char> secret_key,
                                                  core::SecretBytes& login_key) const {
  return sign_in(email, [&](std::span<const unsigned char> salt) -> Result<core::SecretBytes> {
    auto key = derive_account_key(core::labels::kAccountLogin, master_password, secret_key, salt);
    if (!key) return std::unexpected(std::move(key.error().code));
    // The key is cloned into the caller's login_key before the original is moved to sign_in, so
    // the caller holds a copy even if the SRP steps fail later.
    login_key = key->clone();
    return std::move(*key);
  });
}

Result<LoginResult> AccountClient::login_secrets(std::string_view email,
                                                 const UnlockSecrets& secrets) const {
  return sign_in(email, [&](std::span<const unsigned char> salt) -> Result<core::SecretBytes> {
    const auto stored = secrets.salt();
    // The service's salt must be kSaltBytes long and equal the stored salt byte for byte;
    // otherwise the stored login key belongs to a different salt and is not used.
    if (salt.size() != kSaltBytes ||
        !std::equal(salt.begin(), salt.end(), stored.begin(), stored.end())) {
      return fail("unlock_secrets_stale");
    }
    const auto key = secrets.login_key();
    // The stored login key is copied into a new SecretBytes for sign_in to consume.
    return core::SecretBytes(key.data(), key.size());
  });
}

Result<std::optional<IdentityInfo>> AccountClient::get_identity(
    const core::SecretText& token) const {
  auto reply =
      request_json<IdentityBody>(Method::get, "account/identity", &token, nullptr, reply_limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An absent identity comes back as none, not as an error.
  return std::move(reply->identity);
}

Result<void> AccountClient::post_identity(const core::SecretText& token,
                                          std::string_view public_key,
                                          std::string_view wrapped_private) const {
  // Both values are sent as the text the caller gives; this method does not read them.
  const auto body =
      record::Value::object({member("public_key", record::Value::text(public_key)),
                             member("wrapped_private", record::Value::text(wrapped_private))});
  return acknowledged(Method::post, "account/identity", &token, &body);
}

}  // namespace account
