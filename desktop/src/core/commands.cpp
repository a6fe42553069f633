// The commands of the shell spine itself; the command families of the vault,
// account, biometric and link subsystems add their own rows here as they are
// built.
#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "desktop/account_road.hpp"
#include "desktop/biometric_commands.hpp"
#include "desktop/browser_link.hpp"
#include "desktop/browser_settings.hpp"
#include "desktop/deep_links.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/local_commands.hpp"
#include "desktop/secret_key_store.hpp"

namespace desktop {

namespace {

// The answer is null when nothing is pending and the taken link as JSON otherwise.
Answer deeplink_take_command(const CommandContext& context, const Args&) {
  auto taken = deeplink_take(*context.deep_links);
  if (!taken) return std::unexpected(taken.error());
  return *taken ? answer_json(**taken) : answer_null();
}

Answer browser_settings_get_command(const CommandContext& context, const Args&) {
  // The view is built inside a native job because the settings live in the native state.
  auto view =
      run_native_job<std::string>(*context.native, [](Native& native) -> Outcome<std::string> {
        return browser_settings::view(native.browser_settings);
      });
  if (!view) return std::unexpected(view.error());
  return answer_text(*view);
}

Answer browser_settings_set_command(const CommandContext& context, const Args& args) {
  // Both arguments are checked before the job runs. The level word itself is parsed inside the
  // job, and an unknown word changes nothing.
  auto fill_level = args.text("fillLevel");
  if (!fill_level) return std::unexpected(fill_level.error());
  auto manual_start = args.boolean("manualStart");
  if (!manual_start) return std::unexpected(manual_start.error());
  auto view =
      run_native_job<std::string>(*context.native, [&](Native& native) -> Outcome<std::string> {
        auto level = browser_settings::parse_level(*fill_level);
        if (!level) return std::unexpected(std::string(browser_settings::invalid_level_text));
        native.browser_settings.fill_level = *level;
        native.browser_settings.manual_start = *manual_start;
        // The new values apply in memory even when they could not be stored.
        if (auto saved = browser_settings::save(native.browser_settings); !saved) {
          return std::unexpected(saved.error());
        }
        // The returned view reflects the values that were both applied and stored.
        return browser_settings::view(native.browser_settings);
      });
  if (!view) return std::unexpected(view.error());
  return answer_text(*view);
}

Answer browser_query_command(const CommandContext& context, const Args&) {
  // The answer is "listening" or the query's outcome text, sent as a JSON string.
  auto word = browser_query(context.native);
  if (!word) return std::unexpected(word.error());
  return answer_json(*word);
}

}  // namespace

std::vector<Command> command_table() {
  // The true flag is set only on deeplink_take.
  std::vector<Command> table{
      {"deeplink_take", true, deeplink_take_command},
      {"browser_settings_get", false, browser_settings_get_command},
      {"browser_settings_set", false, browser_settings_set_command},
      {"browser_query", false, browser_query_command},
  };
  // Each family's rows are appended in the listed order after this file's own rows; ranges::move
  // moves the commands out of each returned vector.
  for (auto family :
       {status_commands, vault_opening_commands, unlock_commands, item_commands,
        generator_copy_link_commands, password_change_commands, cloud_device_commands,
        transfer_commands,
        // Account mode.
        sign_in_commands, recovery_commands, emergency_kit_commands, account_item_commands,
        account_device_commands, secret_key_commands, biometric_commands, shared_vault_commands,
        shared_item_commands, account_transfer_commands, oauth_admin_commands,
        oauth_consent_commands, oauth_request_commands}) {
    std::ranges::move(family(), std::back_inserter(table));
  }
  return table;
}

}  // namespace desktop
