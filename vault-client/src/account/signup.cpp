// Sign-up, verification and recovery codes, and creating the account.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vault_client/account_client.hpp"
#include "vault_client/generic_json.hpp"

namespace account {

namespace {

using client::member;

// Wraps a text error code as the failure side of a Result, so each method below can return it
// directly.
std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

// A limit in bytes, not characters; prepare_account rejects a longer device name before any key
// work starts.
constexpr std::size_t max_device_name_bytes = 100;

// True when every code point is Unicode white space (an empty text too); a
// text that is not UTF-8 is not blank.
bool blank(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves i past one whole code point and gives a negative c for an ill-formed sequence,
    // which ends the check as not blank; for example "\t " is blank, while a lone 0xFF byte is
    // not.
    U8_NEXT(text.data(), i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// The JSON body {"email": ...} shared by the sign-up and recovery code requests.
record::Value email_body(std::string_view email) {
  return record::Value::object({member("email", record::Value::text(email))});
}

// The same email-and-code body serves both the sign-up and the recovery verify endpoints.
record::Value code_body(std::string_view email, std::string_view code) {
  return record::Value::object(
      {member("code", record::Value::text(code)), member("email", record::Value::text(email))});
}

}  // namespace

// No token is sent, since no account exists yet; success means only that the server acknowledged
// the request.
Result<void> AccountClient::request_code(std::string_view email) const {
  const auto body = email_body(email);
  return acknowledged(Method::post, "register", nullptr, &body);
}

Result<core::SecretText> AccountClient::verify_code(std::string_view email,
                                                    std::string_view code) const {
  // Transport or parse failures pass through unchanged, while a reply that parses but has ok false
  // becomes "invalid_code"; the ticket returned on success is what init_account later sends to
  // account/init.
  auto reply = post_json<VerifyBody>("verify", code_body(email, code));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok) return fail("invalid_code");
  return std::move(reply->ticket);
}

// The recovery counterpart of request_code, posting the same body to "recover".
Result<void> AccountClient::request_recovery_code(std::string_view email) const {
  const auto body = email_body(email);
  return acknowledged(Method::post, "recover", nullptr, &body);
}

Result<core::SecretText> AccountClient::verify_recovery_code(std::string_view email,
                                                             std::string_view code) const {
  // Mirrors verify_code on "recover/verify", with the same mapping of ok false to "invalid_code".
  auto reply = post_json<VerifyBody>("recover/verify", code_body(email, code));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok) return fail("invalid_code");
  return std::move(reply->ticket);
}

Result<PreparedAccount> AccountClient::prepare_account(
    std::string_view email, std::span<const unsigned char> master_password,
    std::string_view device_name) const {
  // All checks run before any key derivation: the password must be within the byte bounds, and the
  // device name must be at most 100 bytes and not blank, so an empty name fails too because
  // blank("") is true.
  if (master_password.size() < min_password_bytes || master_password.size() > max_password_bytes ||
      device_name.size() > max_device_name_bytes || blank(device_name)) {
    return fail("invalid_input");
  }
  auto prepared = prepare_registration(email, master_password);
  // prepare_registration fails with an error object, and only its code is passed on.
  if (!prepared) return std::unexpected(std::move(prepared.error().code));
  // The new vault is built locally from the master password and bound to origin_; nothing is sent
  // to the server until send_account_init.
  auto vault = core::UnlockedVault::create(master_password, origin_);
  if (!vault) return std::unexpected(std::move(vault.error().code));
  // A new vault must have an id and be at wrap revision 1; anything else is reported as a failed
  // generation and is never sent.
  if (vault->vault_id().empty() || vault->wrap_revision() != 1) {
    return fail("device_generation_failed");
  }
  auto proof = vault->registration_proof();
  if (!proof) return fail("device_generation_failed");
  return PreparedAccount{std::move(prepared->srp_salt), std::move(prepared->srp_verifier),
                         std::move(*proof), std::move(*vault), std::move(prepared->secret_key)};
}

Result<AccountIds> AccountClient::send_account_init(std::string_view email, std::string_view ticket,
                                                    std::string_view device_name,
                                                    const PreparedAccount& account) const {
  const auto body = record::Value::object({
      member("email", record::Value::text(email)),
      member("name", record::Value::text(device_name)),
      member("package", client::to_generic(account.vault.package())),
      member("proof", record::Value::text(account.proof)),
      member("srp_salt", record::Value::text(account.srp_salt)),
      member("srp_verifier", record::Value::text(account.srp_verifier)),
      member("ticket", record::Value::text(ticket)),
  });
  auto reply = post_json<InitBody>("account/init", body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The server must echo the locally generated vault id, so a reply naming another vault fails
  // with "init_failed" even when ok is true.
  if (!reply->ok || reply->vault_id != account.vault.vault_id()) return fail("init_failed");
  return AccountIds{std::move(reply->account_id), std::move(reply->vault_id)};
}

Result<Registration> AccountClient::init_account(std::string_view email, std::string_view ticket,
                                                 std::span<const unsigned char> master_password,
                                                 std::string_view device_name) const {
  // Preparation runs first, so nothing reaches the server when input or key generation fails; the
  // verifier and proof are used only for the request and are left out of the Registration.
  auto prepared = prepare_account(email, master_password, device_name);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto ids = send_account_init(email, ticket, device_name, *prepared);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return Registration{std::move(ids->account_id), std::move(ids->vault_id),
                      std::move(prepared->srp_salt), std::move(prepared->vault),
                      std::move(prepared->secret_key)};
}

}  // namespace account
