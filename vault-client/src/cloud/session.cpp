// The device session: the service check, a challenge whose message must
// carry this device's scope before it is signed, the login, and a closing
// logout that must be confirmed before the action's result counts.
#include <algorithm>
#include <string>

#include "request_body.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_core/signatures.hpp"
#include "vault_core/unlocked_vault.hpp"
#include "vault_core/uuid.hpp"

namespace cloud {
namespace {

// `check_service` requires this exact version text, so any other release is refused as
// incompatible.
constexpr std::string_view supported_version = "0.2.2";
constexpr std::uint32_t supported_format = 2;
// Example: a message is the prefix, the challenge id, ':' and then exactly 64 hex characters.
constexpr std::size_t challenge_tail_length = 64;
// A login token must be exactly this many hex characters.
constexpr std::size_t token_length = 64;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_hex);
}

}  // namespace

Result<Config> CloudClient::check_service(Deadline deadline) const {
  // Health and config share the caller's deadline. A format mismatch in either refuses the
  // service.
  auto health =
      request<Health>(Method::get, "health", deadline, nullptr, nullptr, small_reply_limit);
  if (!health) return std::unexpected(std::move(health.error()));
  if (health->status != "ok" || health->version != supported_version ||
      health->format != supported_format) {
    return fail(messages::incompatible_service);
  }
  auto config =
      request<Config>(Method::get, "config", deadline, nullptr, nullptr, small_reply_limit);
  if (!config) return std::unexpected(std::move(config.error()));
  if (config->format != supported_format) return fail(messages::incompatible_format);
  return config;
}

Result<Challenge> CloudClient::challenge(Deadline deadline, const record::Value& body) const {
  return request<Challenge>(Method::post, "challenge", deadline, nullptr, &body, small_reply_limit);
}

Result<Login> CloudClient::login(Deadline deadline, const record::Value& body) const {
  return request<Login>(Method::post, "login", deadline, nullptr, &body, small_reply_limit);
}

// The reply is parsed but not judged here; `close_session` decides whether it confirms the logout.
Result<record::Value> CloudClient::logout(Deadline deadline, const core::SecretText& token) const {
  const auto body = record::Value::object();
  auto bytes = request_bytes(Method::post, "logout", deadline, &token, &body, small_reply_limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto value = record::parse(bytes->span());
  if (!value) return fail(messages::failure);
  return std::move(*value);
}

Result<Session> CloudClient::open_session(const core::UnlockedVault& current) const {
  if (current.origin() != settings_.origin) return fail(messages::origin_mismatch);
  const Deadline deadline = operation_deadline();

  // Nothing is sent that names this device until the service is compatible, initialized and holds
  // this vault. A missing vault id counts as a mismatch.
  auto config = check_service(deadline);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!config->initialized) return fail(messages::not_initialized);
  if (!config->vault_id || *config->vault_id != current.vault_id()) {
    return fail(messages::vault_mismatch);
  }

  std::vector<record::Value::Member> challenge_body;
  challenge_body.push_back(member("device_id", record::Value::text(current.device_id())));
  auto issued = challenge(deadline, sorted_object(std::move(challenge_body)));
  if (!issued) return std::unexpected(std::move(issued.error()));

  // The scope first (this device, its origin and wrap revision, this
  // challenge), then the form of what the service made up.
  std::string prefix = core::challenge_prefix(current);
  // The id and ':' are appended after the device scope, so a message for another challenge fails
  // the prefix test.
  prefix += issued->id;
  prefix += ':';
  const std::string_view message = issued->message;
  if (!message.starts_with(prefix)) return fail(messages::challenge_scope);
  const std::string_view tail = message.substr(prefix.size());
  // The id's form and the tail's length and hex digits are checked before anything is signed.
  if (!core::is_uuid_text(issued->id) || tail.size() != challenge_tail_length || !all_hex(tail)) {
    return fail(messages::challenge_format);
  }

  auto signature = current.sign_challenge(message);
  if (!signature) return fail(messages::failure);

  std::vector<record::Value::Member> login_body;
  login_body.push_back(member("device_id", record::Value::text(current.device_id())));
  login_body.push_back(member("id", record::Value::text(issued->id)));
  login_body.push_back(member("signature", record::Value::text(*signature)));
  auto granted = login(deadline, sorted_object(std::move(login_body)));
  if (!granted) return std::unexpected(std::move(granted.error()));

  const std::string_view token = granted->token.view();
  // A malformed token is refused before a session exists. The session keeps the operation deadline
  // for its later requests.
  if (token.size() != token_length || !all_hex(token)) return fail(messages::failure);
  return Session{std::move(granted->token), deadline};
}

bool CloudClient::close_session(Closing closing, const core::SecretText& token) const {
  if (closing == Closing::rotated) return close_rotated_session(token);
  // Closing gets its own deadline counted from now, so a logout is still tried after a long
  // action.
  auto reply = logout(now() + settings_.closing_time, token);
  if (!reply || !reply->is_object()) return false;
  // Exactly one "ok", and it is the boolean true; other members may follow.
  const auto& members = reply->members();
  const auto is_ok = [](const record::Value::Member& m) {
    return std::string_view(m.key.data(), m.key.size()) == "ok";
  };
  // Zero or two "ok" members both fail.
  if (std::count_if(members.begin(), members.end(), is_ok) != 1) return false;
  // Exactly one "ok" was counted, so `find` returns a member here. A non-boolean value fails.
  const record::Value* ok = reply->find("ok");
  return ok->is_boolean() && ok->as_boolean();
}

}  // namespace cloud
