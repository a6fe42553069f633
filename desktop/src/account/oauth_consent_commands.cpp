// The consent card of an outside client's authorisation and its neighbours:
// what the service says about the client, the consent itself, the account's
// vaults as save destinations, copying a client id or secret, and the
// approval key's fingerprint when the page cannot compute it.
#include "desktop/account_road.hpp"
#include "desktop/local_commands.hpp"
#include "desktop/lock_sweep.hpp"
#include "oauth_calls.hpp"
#include "vault_core/sealed_box.hpp"

namespace desktop {

namespace {

inline constexpr std::string_view sign_in_first_text = "请先登录账号。";
inline constexpr std::string_view nothing_to_copy_text = "没有可复制的内容。";
inline constexpr std::size_t copy_limit = 4096;  // bytes of UTF-8
// The page shows the first 8 bytes of the key's SHA-256, as hex.
inline constexpr std::size_t fingerprint_digits = 16;

Answer account_oauth_authorize_info_command(const AccountCall& call, const Args& args) {
  auto client_id = args.text("clientId");
  if (!client_id) return std::unexpected(client_id.error());
  return answer_outcome(call.job<record::Value>([&](AccountJob& job) -> Outcome<record::Value> {
    auto grant = job.session->auth_grant();
    if (!grant) return std::unexpected(std::move(grant.error()));
    return job.session->client().oauth_authorize_info((*grant)->token, *client_id);
  }));
}

Answer account_oauth_authorize_command(const AccountCall& call, const Args& args) {
  auto body = args.value("body");
  if (!body) return std::unexpected(body.error());
  return answer_outcome(call.job<record::Value>(
      [&](AccountJob& job) { return with_activity(job, job.session->oauth_authorize(**body)); }));
}

Answer account_oauth_vaults_command(const AccountCall& call, const Args&) {
  return answer_outcome(
      call.job<account::VaultsBody>([](AccountJob& job) -> Outcome<account::VaultsBody> {
        auto grant = job.session->auth_grant();
        if (!grant) return std::unexpected(std::move(grant.error()));
        auto vaults = job.session->client().list_vaults((*grant)->token);
        if (!vaults) return std::unexpected(std::move(vaults.error()));
        return account::VaultsBody{std::move(*vaults)};
      }));
}

Answer account_oauth_copy_command(const AccountCall& call, const Args& args) {
  auto text = args.secret("text");
  if (!text) return std::unexpected(text.error());
  return answer_outcome(call.job<void>(
      [&](AccountJob& job) -> Outcome<void> {
        if (job.state.unlocked() == nullptr)
          return std::unexpected(std::string(sign_in_first_text));
        if (text->empty() || text->size() > copy_limit) {
          return std::unexpected(std::string(nothing_to_copy_text));
        }
        // Concealed from clipboard managers, cleared by the ticker after 30 s.
        return copy_secret(job.native, *text);
      },
      {&*text}));
}

// Answered in the dispatcher: no job, no state lock, no session.
Answer account_oauth_fingerprint_command(const CommandContext&, const Args& args) {
  auto key = args.text("key");
  if (!key) return std::unexpected(key.error());
  auto digest = account::oauth::approval_key_fingerprint(*key);
  if (!digest) return std::unexpected(std::move(digest.error().code));
  return answer_record(digest->substr(0, fingerprint_digits));
}

constexpr AccountCommand rows[] = {
    {"account_oauth_authorize_info",
     {AccountIdle::answer_ignored, true},
     account_oauth_authorize_info_command},
    {"account_oauth_authorize", {AccountIdle::not_run, true}, account_oauth_authorize_command},
    {"account_oauth_vaults", {AccountIdle::not_run, true}, account_oauth_vaults_command},
    // Its own sign-in check and sentence.
    {"account_oauth_copy", {AccountIdle::not_run, false}, account_oauth_copy_command},
};

}  // namespace

std::vector<Command> oauth_consent_commands() {
  auto commands = account_commands(rows);
  commands.push_back({"account_oauth_fingerprint", true, account_oauth_fingerprint_command});
  return commands;
}

}  // namespace desktop
