// The page's commands of local mode (start-up and status, opening vaults,
// unlock and lock, items, the generator, copying and external links,
// master-password changes, cloud devices, transfer) and the
// steps they share. Each command reads all its arguments first, then runs its
// jobs one after another: a job that works on `Native` starts with
// `lock_native`; a dialog is shown with the state lock free.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/dispatch.hpp"
#include "desktop/engine_vault.hpp"
#include "desktop/jobs.hpp"
#include "vault_core/record.hpp"

namespace desktop {

inline constexpr std::string_view session_locked_text = "保险库已锁定，请重新解锁。";
// The folder picker for a new cloud device file (set-up and device addition).
inline constexpr std::string_view cloud_device_folder_title = "选择新云端设备的保存位置";

// Runs one job on the client library's engine inside `Native`: the preamble,
// then `step(Native&, client::Engine&)`, which returns Outcome<T>.
template <class T, class Step>
Outcome<T> run_engine_job(SharedNative& shared, Step&& step) {
  return run_native_job<T>(shared, [&](Native& native) -> Outcome<T> {
    client::Engine* engine = local_engine(native);
    if (engine == nullptr) return std::unexpected(std::string(job_lost_text));
    return std::forward<Step>(step)(native, *engine);
  });
}

// The first job of every opening command: the preamble, then the lock sweep,
// the vault session and the account session ended, the forced clipboard clear.
// The selection stays.
Outcome<void> close_sessions(SharedNative& shared);

// The activity ping: refreshes the unlocked vault's last use, or fails with
// `session_locked_text` (an idle session has already been locked by the
// preamble, with its event). `touch` and `transfer` start with it.
Outcome<void> touch_session(SharedNative& shared);

// The file and folder pickers as dialog jobs: no state lock, none when the
// user cancelled, and a fault inside answers the dialog message. They have
// no parent window; the file picker offers only files ending in ".json",
// under the filter name given.
using ChosenPath = std::optional<std::filesystem::path>;
Outcome<ChosenPath> pick_folder_job(const CommandContext& context, std::string_view title);
Outcome<ChosenPath> pick_json_job(const CommandContext& context, std::string_view title,
                                  std::string_view filter_name);

// A record written as the reply.
template <class T>
Answer answer_record(const T& value) {
  return record::write(value);
}

// The reply of a job's outcome: its message, or its value as JSON (null for
// a job that returns nothing).
template <class T>
Answer answer_outcome(const Outcome<T>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if constexpr (std::is_void_v<T>) {
    return answer_null();
  } else {
    return answer_record(*outcome);
  }
}

// After a call that may end the vault session: when the engine is no longer
// unlocked, our clipboard copy is cleared now. The caller holds the lock.
void clear_clipboard_if_locked(Native& native, client::Engine& engine);

// The host of the build's cloud service, as the cloud alerts name it.
std::string cloud_service_host();

// The command families, in the order the command table lists them.
std::vector<Command> status_commands();
std::vector<Command> vault_opening_commands();
std::vector<Command> unlock_commands();
std::vector<Command> item_commands();
std::vector<Command> generator_copy_link_commands();
std::vector<Command> password_change_commands();
std::vector<Command> cloud_device_commands();
std::vector<Command> transfer_commands();

}  // namespace desktop
