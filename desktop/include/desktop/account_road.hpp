// The one road of every account command: the arguments are read first, then
// one blocking job takes the state lock, applies the vault idle rule, the
// account idle rule in the form the command's row names, checks for an
// unlocked session when the row asks for one, runs the body and zeroes the
// secret arguments before the lock is released.
//
// A command family lists its rows (`AccountCommand`) and turns them into
// dispatcher rows with `account_commands`; command_table() takes one line per
// family.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/account_state.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/jobs.hpp"
#include "vault_core/secret.hpp"

namespace desktop {

inline constexpr std::string_view email_unverified_text = "请先完成邮箱验证。";
inline constexpr std::string_view secret_key_format_text = "Secret Key 格式不正确。";
// The session check of the one-time codes and the transfer.
inline constexpr std::string_view account_locked_text = "账号会话未解锁。";

// The three forms of the account idle rule.
enum class AccountIdle {
  applied,         // a session the rule ends answers `account_idle_text`; no body
  answer_ignored,  // the rule runs; the body then finds no session
  not_run,         // left to the account idle loop
};

// How a command's job travels the road.
struct AccountRoad {
  AccountIdle idle = AccountIdle::not_run;
  // The body needs an unlocked session before anything else; without one the
  // job answers `account_closed_text`.
  bool needs_session = false;
};

// What the body of an account job works on, with the lock held.
struct AccountJob {
  Native& native;
  AccountState& state;
  // The unlocked session when the row needs one; null otherwise.
  account_session::AccountSession* session = nullptr;

  const platform::Clock& clock() const noexcept { return *native.clock; }
};

// Argument texts the job zeroes after the body, whatever its outcome.
using ZeroedArgs = std::initializer_list<core::SecretText*>;

// The road's steps 3 to 7 for one job: `body(AccountJob&)` returns Outcome<T>.
// A program without the account state answers as a lost job.
template <class T, class Body>
Outcome<T> run_account_job(SharedNative& shared, AccountRoad road, ZeroedArgs zeroed, Body&& body) {
  struct Wipe {
    ZeroedArgs texts;
    ~Wipe() {
      for (core::SecretText* text : texts) text->clear();
    }
  };
  return run_native_job<T>(shared, [&](Native& native) -> Outcome<T> {
    // Zeroed before the lock is released, also when the body fails.
    const Wipe wipe{zeroed};
    AccountState* state = account_state(native);
    if (state == nullptr) return std::unexpected(std::string(job_lost_text));
    if (road.idle != AccountIdle::not_run) {
      const bool ended = expire_idle_account_session(native);
      if (ended && road.idle == AccountIdle::applied) {
        return std::unexpected(std::string(account_idle_text));
      }
    }
    AccountJob job{native, *state, nullptr};
    if (road.needs_session) {
      job.session = state->unlocked();
      if (job.session == nullptr) return std::unexpected(std::string(account_closed_text));
    }
    return std::forward<Body>(body)(job);
  });
}

// One call of an account command: its context and its row's road.
struct AccountCall {
  const CommandContext& context;
  AccountRoad road;

  template <class T, class Body>
  Outcome<T> job(Body&& body, ZeroedArgs zeroed = {}) const {
    return run_account_job<T>(*context.native, road, zeroed, std::forward<Body>(body));
  }
};

// One row of an account command family: the name, the road its job takes,
// and the function that reads the arguments and runs the job.
struct AccountCommand {
  std::string_view name;
  AccountRoad road;
  Answer (*run)(const AccountCall& call, const Args& args);
};

std::vector<Command> account_commands(std::span<const AccountCommand> rows);

// A sync round's summary as the page's reply, or the round's code.
Outcome<core::SecretText> sync_summary_reply(Outcome<client::SyncSummary> summary);

// The session's bearer token; an unlocked session has one.
Outcome<const core::SecretText*> session_token(const account_session::AccountSession& session);

// The account command families, in the order the command table lists them.
std::vector<Command> sign_in_commands();
std::vector<Command> recovery_commands();
std::vector<Command> emergency_kit_commands();
std::vector<Command> account_item_commands();
std::vector<Command> account_device_commands();
std::vector<Command> shared_vault_commands();
std::vector<Command> shared_item_commands();
std::vector<Command> account_transfer_commands();
std::vector<Command> oauth_admin_commands();
std::vector<Command> oauth_consent_commands();
std::vector<Command> oauth_request_commands();

}  // namespace desktop
