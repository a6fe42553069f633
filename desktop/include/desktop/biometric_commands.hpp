// Biometric unlock of the signed-in account: the page's four commands, their
// flows and the automatic unlock that an unlock link starts. Enabling
// captures the unlocked session's unlock secrets, enrols a new biometric key
// and checks once with a scan that its secret comes back before the record is
// saved; unlocking gets the secret back with a scan, opens the record's
// bundle and signs in with the unlock secrets instead of the master password.
//
// Steps that touch `Native` are jobs under its lock; the steps that wait for
// the user (enrolment with its verification, the scan of an unlock) run
// without it, so the program stays usable while the prompt is open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/account_state.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/jobs.hpp"
#include "desktop/native.hpp"
#include "desktop/shell.hpp"
#include "vault_client/desktop_files.hpp"
#include "vault_client/page_results_account.hpp"
#include "vault_core/account.hpp"

namespace desktop {

inline constexpr std::string_view touch_busy = "touch_busy";
inline constexpr std::string_view biometric_job_lost_text = "生物识别操作中断，没有自动重试。";
inline constexpr std::string_view biometric_not_signed_in_text =
    "请先用主密码解锁，再开启生物识别解锁。";
inline constexpr std::string_view biometric_mismatch_text = "生物识别验证结果不一致，没有开启。";
inline constexpr std::string_view biometric_locked_during_prompt_text =
    "保险库在验证时已锁定，生物识别没有开启。";
inline constexpr std::string_view biometric_switched_during_prompt_text =
    "账号在验证时已切换，生物识别没有开启。";
inline constexpr std::string_view biometric_not_enabled_text = "这台设备没有开启生物识别解锁。";
inline constexpr std::string_view biometric_other_origin_text =
    "生物识别记录属于另一个服务器，请用主密码解锁。";
inline constexpr std::string_view biometric_account_mismatch_text =
    "生物识别记录与账号不再匹配，已关闭。请用主密码解锁后重新开启。";
inline constexpr std::string_view biometric_password_changed_text =
    "主密码已在别处更改，生物识别已关闭。请用主密码解锁后重新开启。";

// What the prompt of a scan is for; any other value reads as `unlock`.
enum class UnlockPurpose : std::uint8_t { unlock = 0, enable = 1, browser = 2 };

// What enabling takes from the unlocked session (the secrets zero themselves).
struct CapturedUnlock {
  std::string email;
  std::string origin;
  account::UnlockSecrets secrets;
};

// ---- the account layer's steps, each under the state lock

// The data directory, then an unlocked session holding unlock secrets.
Outcome<CapturedUnlock> capture_unlock_secrets(AccountState& state);
// The same account still signed in and unlocked, then the record saved and
// the activity time refreshed.
Outcome<void> confirm_biometric_enable(AccountState& state,
                                       const biometric::BiometricRecord& record,
                                       const platform::Clock& clock);
// The stored record, made for the origin the program signs in at now.
Outcome<biometric::BiometricRecord> check_biometric_record(AccountState& state);
// The sign-in with the record's unlock secrets, then the session installed
// with its journal. A refusal that proves the record stale deletes it.
Outcome<AccountStatus> unlock_with_biometric_secrets(AccountState& state, std::string_view email,
                                                     account::UnlockSecrets secrets,
                                                     const platform::Clock& clock);

// ---- the flows

Outcome<biometric::BiometricStatus> biometric_status_flow(SharedNative& shared);
Outcome<biometric::BiometricStatus> biometric_enable_flow(SharedNative& shared);
Outcome<biometric::BiometricStatus> biometric_disable_flow(SharedNative& shared);
// One unlock at a time in the process: a second one fails at once with
// `touch_busy` while the first runs.
Outcome<AccountStatus> biometric_unlock_flow(SharedNative& shared, UnlockPurpose purpose);
// One automatic unlock for one unlock link; it answers only with events:
// "account-unlocked" with the status, or "unlock-use-password".
void biometric_auto_unlock(SharedNative& shared, Shell& shell);
// Starts `biometric_auto_unlock` on the runtime and returns at once.
void spawn_unlock_task(Runtime& runtime, NativeHandle native, AppHandle shell);

std::vector<Command> biometric_commands();

// Runs one job that talks to the biometry (no lock); a fault inside answers
// the biometric lost-job message.
template <class T, class Step>
Outcome<T> run_biometric_job(Step&& step) {
  return run_lockless_job<T>(biometric_job_lost_text, std::forward<Step>(step));
}

}  // namespace desktop
