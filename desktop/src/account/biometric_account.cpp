// The account layer's side of biometric unlock: what enabling captures from
// the unlocked session and re-checks before saving, and the check and the
// sign-in of an unlock. Each runs inside a job that holds the state lock.
#include <string>
#include <utility>

#include "desktop/biometric_commands.hpp"
#include "desktop/biometric_record.hpp"

namespace desktop {

namespace {

// Wraps a fixed sentence as the error of any outcome type, so each check below can return it
// directly.
std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The answer once the record that a refused sign-in proved stale is deleted:
// `text`, or the deletion's own failure.
std::unexpected<std::string> forget_stale_record(AccountState& state, std::string_view text) {
  // When no data folder can be found, nothing is deleted and `text` is still the answer; a failed
  // deletion's error replaces `text`.
  if (auto dir = biometric_data_dir(state)) {
    if (auto deleted = biometric::delete_biometric_record(*dir); !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  return failure(text);
}

}  // namespace

Outcome<CapturedUnlock> capture_unlock_secrets(AccountState& state) {
  // The folder is checked before the session, so a missing folder's own error outranks the
  // not-signed-in sentence.
  if (auto dir = biometric_data_dir(state); !dir) return std::unexpected(dir.error());
  auto* session = state.unlocked();
  if (session == nullptr || !session->secrets()) return failure(biometric_not_signed_in_text);
  // The address and origin are captured with the secrets so that `confirm_biometric_enable` can
  // later tell whether the session changed while the prompt was open.
  return CapturedUnlock{session->email(), session->client().origin(), session->secrets()->clone()};
}

Outcome<void> confirm_biometric_enable(AccountState& state,
                                       const biometric::BiometricRecord& record,
                                       const platform::Clock& clock) {
  auto* session = state.unlocked();
  if (session == nullptr) return failure(biometric_locked_during_prompt_text);
  // Both the address and the origin must still match the record. Otherwise the user switched
  // account or service during the prompt, and nothing is saved.
  if (session->email() != record.email || session->client().origin() != record.origin) {
    return failure(biometric_switched_during_prompt_text);
  }
  auto dir = biometric_data_dir(state);
  if (!dir) return std::unexpected(dir.error());
  // A failed save is answered as it is and records no activity.
  if (auto saved = biometric::save_biometric_record(*dir, record); !saved) return saved;
  state.record_activity(clock);
  return {};
}

Outcome<biometric::BiometricRecord> check_biometric_record(AccountState& state) {
  auto dir = biometric_data_dir(state);
  // Here a missing folder means "not enabled", unlike in `capture_unlock_secrets`, which passes
  // the folder's own error on.
  if (!dir) return failure(biometric_not_enabled_text);
  auto loaded = biometric::load_biometric_record(*dir);
  if (!loaded) return std::unexpected(loaded.error());
  // A load that succeeded but found no record gives an empty optional, which also means not
  // enabled.
  if (!*loaded) return failure(biometric_not_enabled_text);
  auto client = account_client_for_origin();
  if (!client) return std::unexpected(client.error());
  // A record saved for another origin is refused before any sign-in is tried against the
  // configured service.
  if ((*loaded)->origin != client->origin()) return failure(biometric_other_origin_text);
  return std::move(**loaded);
}

Outcome<AccountStatus> unlock_with_biometric_secrets(AccountState& state, std::string_view email,
                                                     account::UnlockSecrets secrets,
                                                     const platform::Clock& clock) {
  auto client = account_client_for_origin();
  if (!client) return std::unexpected(client.error());
  auto session = account_session::AccountSession::login_with_secrets(std::move(*client), email,
                                                                     std::move(secrets));
  if (!session) {
    const std::string& code = session.error();
    // Refused credentials and stale secrets both delete the record, so the next unlock is not
    // tried with it again. Any other error code, such as a network failure, keeps the record.
    if (code == "login_failed" || code == "invalid_credentials") {
      return forget_stale_record(state, biometric_account_mismatch_text);
    }
    if (code == "unlock_secrets_stale") {
      return forget_stale_record(state, biometric_password_changed_text);
    }
    return std::unexpected(code);
  }
  // The new session replaces the state only through the journal replay, which gives the status
  // that is answered.
  return replay_account_journal(state, std::move(*session), clock);
}

}  // namespace desktop
