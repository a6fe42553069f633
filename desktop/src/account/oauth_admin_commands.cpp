// The account's side of outside clients, administered from the page: the
// clients registered as a developer, and the grants given to clients with
// their approval policy. Every command makes one request and passes the
// service's JSON, and the page's registration form, through unread.
#include "desktop/account_road.hpp"
#include "desktop/local_commands.hpp"
#include "oauth_calls.hpp"

namespace desktop {

namespace {

Answer account_oauth_clients_command(const AccountCall& call, const Args&) {
  return answer_outcome(call.job<record::Value>(
      [](AccountJob& job) { return service_value(job, "oauth/clients", account::reply_limit); }));
}

Answer account_oauth_grants_command(const AccountCall& call, const Args&) {
  return answer_outcome(call.job<record::Value>([](AccountJob& job) {
    return service_value(job, "oauth/grants", account::list_reply_limit);
  }));
}

Answer account_oauth_register_client_command(const AccountCall& call, const Args& args) {
  auto body = args.value("body");
  if (!body) return std::unexpected(body.error());
  return answer_outcome(call.job<record::Value>([&](AccountJob& job) {
    return with_activity(job, job.session->oauth_register_client(**body));
  }));
}

// A DELETE or policy change on the session's client, with the token.
template <class Call>
Outcome<void> acknowledged(AccountJob& job, Call&& request) {
  auto grant = job.session->auth_grant();
  if (!grant) return std::unexpected(std::move(grant.error()));
  return with_activity(job, request(job.session->client(), (*grant)->token));
}

Answer account_oauth_delete_client_command(const AccountCall& call, const Args& args) {
  auto client_id = args.text("clientId");
  if (!client_id) return std::unexpected(client_id.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) {
    return acknowledged(job, [&](const account::AccountClient& client, const auto& token) {
      return client.oauth_delete_client(token, *client_id);
    });
  }));
}

Answer account_oauth_revoke_grant_command(const AccountCall& call, const Args& args) {
  auto grant_id = args.text("grantId");
  if (!grant_id) return std::unexpected(grant_id.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) {
    return acknowledged(job, [&](const account::AccountClient& client, const auto& token) {
      return client.oauth_revoke_grant(token, *grant_id);
    });
  }));
}

Answer account_oauth_set_policy_command(const AccountCall& call, const Args& args) {
  auto grant_id = args.text("grantId");
  if (!grant_id) return std::unexpected(grant_id.error());
  auto policy = args.text("policy");
  if (!policy) return std::unexpected(policy.error());
  // The policy is the service's to judge.
  return answer_outcome(call.job<void>([&](AccountJob& job) {
    return acknowledged(job, [&](const account::AccountClient& client, const auto& token) {
      return client.oauth_set_grant_policy(token, *grant_id, *policy);
    });
  }));
}

// Reading the lists runs the idle rule but never keeps a session alive.
constexpr AccountRoad listing{AccountIdle::answer_ignored, true};
constexpr AccountRoad changing{AccountIdle::not_run, true};

constexpr AccountCommand rows[] = {
    {"account_oauth_clients", listing, account_oauth_clients_command},
    {"account_oauth_grants", listing, account_oauth_grants_command},
    {"account_oauth_register_client", changing, account_oauth_register_client_command},
    {"account_oauth_delete_client", changing, account_oauth_delete_client_command},
    {"account_oauth_revoke_grant", changing, account_oauth_revoke_grant_command},
    {"account_oauth_set_policy", changing, account_oauth_set_policy_command},
};

}  // namespace

std::vector<Command> oauth_admin_commands() {
  return account_commands(rows);
}

}  // namespace desktop
