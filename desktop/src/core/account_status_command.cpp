// `account_status`: where the account stands. The idle rule runs first, so a
// session idle for 300 s is ended here and the page's poll sees it signed out.
// Until the account layer is linked in there is no session to describe, and
// the answer is the signed-out form.
#include <nlohmann/json.hpp>

#include "desktop/local_commands.hpp"

namespace desktop {

namespace {

nlohmann::json signed_out_status() {
  return {{"signed_in", false},  {"email", nullptr}, {"account_id", nullptr},
          {"vault_id", nullptr}, {"items", 0},       {"conflicts", 0}};
}

Answer account_status_command(const CommandContext& context, const Args&) {
  auto status = run_native_job<nlohmann::json>(*context.native,
                                               [](Native& native) -> Outcome<nlohmann::json> {
                                                 expire_idle_account_session(native);
                                                 return signed_out_status();
                                               });
  if (!status) return std::unexpected(status.error());
  return answer_json(*status);
}

}  // namespace

std::vector<Command> account_status_commands() {
  return {{"account_status", false, account_status_command}};
}

}  // namespace desktop
