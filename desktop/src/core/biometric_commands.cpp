// The page's biometric commands: the status, enabling, disabling, and the
// unlock command over the unlock flow (biometric_unlock.cpp).
#include "desktop/biometric_commands.hpp"

#include <sodium.h>

#include <optional>
#include <string>
#include <utility>

#include "biometric/biometric.hpp"
#include "desktop/account_road.hpp"
#include "desktop/biometric_record.hpp"
#include "desktop/local_commands.hpp"

namespace desktop {

namespace {

// The jobs of the biometric flows leave the account idle rule to the account
// idle loop, except where a flow applies it itself.
constexpr AccountRoad plain_road{AccountIdle::not_run, false};

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The kind names the biometry in the error text built from the failure and system code.
std::string error_text(biometric::BiometryKind kind, const biometric::BiometricError& error) {
  return biometric::biometric_error_text(kind, error.failure, error.system_code);
}

// Capture, enrolment with one verifying scan, and the record built from
// them. The captured unlock secrets and the enrolment's secret are zeroed as
// this returns, on every path.
Outcome<biometric::BiometricRecord> enrolled_record(SharedNative& shared) {
  // A session idle for 300 s is ended first and then counts as locked.
  auto captured = run_account_job<CapturedUnlock>(
      shared, AccountRoad{AccountIdle::answer_ignored, false}, {},
      [](AccountJob& job) { return capture_unlock_secrets(job.state); });
  // A capture that fails, for example on a locked account, stops the flow before any scan.
  if (!captured) return std::unexpected(captured.error());

  auto enrolled = run_biometric_job<biometric::BiometricEnrollment>(
      []() -> Outcome<biometric::BiometricEnrollment> {
        // The kind only names the biometry in the texts.
        const biometric::BiometryKind kind = biometric::probe().kind;
        auto made = biometric::bio_enroll();
        if (!made) return std::unexpected(error_text(kind, made.error()));
        // Opening the fresh sealed secret with the enable purpose is the verifying scan; it proves
        // the key blob opens what enrolment sealed.
        auto opened = biometric::bio_open(made->key_blob, made->sealed,
                                          static_cast<std::uint8_t>(UnlockPurpose::enable));
        if (!opened) return std::unexpected(error_text(kind, opened.error()));
        // The sizes are compared first because sodium_memcmp only compares the given length; the
        // comparison itself takes constant time.
        if (opened->size() != made->secret.size() ||
            sodium_memcmp(opened->data(), made->secret.data(), made->secret.size()) != 0) {
          return failure(biometric_mismatch_text);
        }
        return std::move(*made);
      });
  if (!enrolled) return std::unexpected(enrolled.error());

  // The record binds the captured email and origin to the enrolled key blob and sealed secret, and
  // seals the captured unlock secrets under the enrolment's secret.
  return biometric::build_biometric_record(captured->email, captured->origin, enrolled->key_blob,
                                           enrolled->sealed, enrolled->secret.span(),
                                           captured->secrets);
}

// Each command ignores its arguments and answers with the outcome of its flow.
Answer biometric_status_command(const CommandContext& context, const Args&) {
  return answer_outcome(biometric_status_flow(*context.native));
}

Answer biometric_enable_command(const CommandContext& context, const Args&) {
  return answer_outcome(biometric_enable_flow(*context.native));
}

Answer biometric_disable_command(const CommandContext& context, const Args&) {
  return answer_outcome(biometric_disable_flow(*context.native));
}

Answer account_unlock_biometric_command(const CommandContext& context, const Args&) {
  return answer_outcome(biometric_unlock_flow(*context.native, UnlockPurpose::unlock));
}

}  // namespace

// Probes the hardware, then reads the stored record's email under the account state without
// running the idle rule; a record that fails to load is an error, not a disabled state.
Outcome<biometric::BiometricStatus> biometric_status_flow(SharedNative& shared) {
  auto probed = run_biometric_job<biometric::BiometricProbe>(
      []() -> Outcome<biometric::BiometricProbe> { return biometric::probe(); });
  if (!probed) return std::unexpected(probed.error());

  using StoredEmail = std::optional<std::string>;
  auto stored = run_account_job<StoredEmail>(
      shared, plain_road, {}, [](AccountJob& job) -> Outcome<StoredEmail> {
        // With no data directory biometrics count as not enabled.
        if (!job.state.app_data_dir) return std::nullopt;
        auto loaded = biometric::load_biometric_record(*job.state.app_data_dir);
        if (!loaded) return std::unexpected(loaded.error());
        if (!*loaded) return std::nullopt;
        return std::move((*loaded)->email);
      });
  if (!stored) return std::unexpected(stored.error());

  const biometric::BiometryKind kind = probed->kind;
  biometric::BiometricStatus status;
  // The device is available only when the probe reports no failure; the reason text is set only
  // otherwise.
  status.available = probed->failure == biometric::BiometricFailure::none;
  status.enabled = stored->has_value();
  status.email = std::move(*stored);
  if (!status.available) {
    status.reason = biometric::biometric_error_text(kind, probed->failure, probed->system_code);
  }
  // The kind field stays unset when the kind has no JSON form.
  if (const std::string_view json = biometric::kind_json(kind); !json.empty()) {
    status.kind = std::string(json);
  }
  status.name = std::string(biometric::kind_name(kind));
  status.label = biometric::unlock_label(kind);
  return status;
}

// The record is built, with both scans, before the account state is touched again; on success the
// fresh status shows the page the new state.
Outcome<biometric::BiometricStatus> biometric_enable_flow(SharedNative& shared) {
  auto record = enrolled_record(shared);
  if (!record) return std::unexpected(record.error());
  auto confirmed = run_account_job<void>(shared, plain_road, {}, [&](AccountJob& job) {
    return confirm_biometric_enable(job.state, *record, job.clock());
  });
  if (!confirmed) return std::unexpected(confirmed.error());
  return biometric_status_flow(shared);
}

// No data directory, or a record already gone, both count as disabled without error.
Outcome<biometric::BiometricStatus> biometric_disable_flow(SharedNative& shared) {
  auto deleted =
      run_account_job<void>(shared, plain_road, {}, [](AccountJob& job) -> Outcome<void> {
        if (!job.state.app_data_dir) return {};
        return biometric::delete_biometric_record(*job.state.app_data_dir);
      });
  if (!deleted) return std::unexpected(deleted.error());
  return biometric_status_flow(shared);
}

// Every biometric command is listed here with the same false flag.
std::vector<Command> biometric_commands() {
  return {
      {"biometric_status", false, biometric_status_command},
      {"biometric_enable", false, biometric_enable_command},
      {"biometric_disable", false, biometric_disable_command},
      {"account_unlock_biometric", false, account_unlock_biometric_command},
  };
}

}  // namespace desktop
