// Stand-in for the account command road until it lands: the job preamble,
// the account idle rule in one of its three forms, then the body.
#pragma once

#include "desktop/account_state.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/local_commands.hpp"

namespace desktop {

inline constexpr std::string_view session_closed_text = "账号会话已关闭，请重新登录。";
inline constexpr std::string_view idle_locked_text = "账号会话已因闲置锁定，请重新登录。";

enum class AccountIdle { applied, answer_ignored, not_run };

template <class T, class Body>
Outcome<T> run_account_job(SharedNative& shared, AccountIdle idle, Body&& body) {
  return run_native_job<T>(shared, [&](Native& native) -> Outcome<T> {
    AccountState* state = account_state(native);
    if (state == nullptr) return std::unexpected(std::string(job_lost_text));
    if (idle != AccountIdle::not_run && expire_idle_account_session(native) &&
        idle == AccountIdle::applied) {
      return std::unexpected(std::string(idle_locked_text));
    }
    return std::forward<Body>(body)(native, *state);
  });
}

std::vector<Command> account_item_commands();
std::vector<Command> account_device_commands();

}  // namespace desktop
