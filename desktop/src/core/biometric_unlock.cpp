// Biometric unlock: the busy flag, the unlock flow of the command and of the
// automatic unlock, and the automatic unlock that an unlock link starts.
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "biometric/biometric.hpp"
#include "desktop/account_road.hpp"
#include "desktop/biometric_commands.hpp"
#include "desktop/biometric_record.hpp"
#include "desktop/browser_link.hpp"
#include "desktop/deep_links.hpp"
#include "vault_core/record.hpp"

namespace desktop {

namespace {

// Set while an unlock flow runs, by that flow alone.
std::atomic<bool> unlock_busy{false};

// Clears the flag when the flow that set it ends, however it ends.
class BusyFlag {
 public:
  static std::optional<BusyFlag> take() {
    if (unlock_busy.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
    return BusyFlag();
  }
  BusyFlag(BusyFlag&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
  BusyFlag& operator=(BusyFlag&&) = delete;
  ~BusyFlag() {
    if (held_) unlock_busy.store(false, std::memory_order_release);
  }

 private:
  BusyFlag() = default;
  bool held_ = true;
};

// The account idle rule is left to the account idle loop.
constexpr AccountRoad plain_road{AccountIdle::not_run, false};

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// A stored record with its key blob and sealed secret decoded.
struct CheckedRecord {
  biometric::BiometricRecord record;
  core::SecretBytes key_blob;
  core::SecretBytes sealed;
};

Outcome<CheckedRecord> checked_record(SharedNative& shared) {
  auto record = run_account_job<biometric::BiometricRecord>(
      shared, plain_road, {}, [](AccountJob& job) { return check_biometric_record(job.state); });
  if (!record) return std::unexpected(record.error());
  auto key_blob = biometric::decode_key_blob(*record);
  if (!key_blob) return std::unexpected(key_blob.error());
  auto sealed = biometric::decode_sealed_secret(*record);
  if (!sealed) return std::unexpected(sealed.error());
  return CheckedRecord{std::move(*record), std::move(*key_blob), std::move(*sealed)};
}

// The secret back from a scan.
Outcome<core::SecretBytes> scanned_secret(const CheckedRecord& checked, UnlockPurpose purpose) {
  return run_biometric_job<core::SecretBytes>([&]() -> Outcome<core::SecretBytes> {
    const biometric::BiometryKind kind = biometric::probe().kind;
    auto secret = biometric::bio_open(checked.key_blob.span(), checked.sealed.span(),
                                      static_cast<std::uint8_t>(purpose));
    if (!secret) {
      return std::unexpected(biometric::biometric_error_text(kind, secret.error().failure,
                                                             secret.error().system_code));
    }
    return std::move(*secret);
  });
}

// What the automatic unlock finds before it prompts.
struct AutoUnlockCheck {
  bool available = false;
  bool record_present = false;
};

Outcome<AutoUnlockCheck> auto_unlock_check(SharedNative& shared) {
  return run_account_job<AutoUnlockCheck>(
      shared, plain_road, {}, [](AccountJob& job) -> Outcome<AutoUnlockCheck> {
        AutoUnlockCheck check;
        // It ends an account session idle for 300 s first.
        check.available = link_vault_available(job.native);
        if (job.state.app_data_dir) {
          auto loaded = biometric::load_biometric_record(*job.state.app_data_dir);
          if (!loaded) return std::unexpected(loaded.error());
          check.record_present = loaded->has_value();
        }
        return check;
      });
}

}  // namespace

Outcome<AccountStatus> biometric_unlock_flow(SharedNative& shared, UnlockPurpose purpose) {
  auto busy = BusyFlag::take();
  if (!busy) return failure(touch_busy);

  auto checked = checked_record(shared);
  if (!checked) return std::unexpected(checked.error());
  auto secrets = [&]() -> Outcome<account::UnlockSecrets> {
    auto secret = scanned_secret(*checked, purpose);
    if (!secret) return std::unexpected(secret.error());
    return biometric::open_biometric_bundle(checked->record, secret->span());
  }();
  if (!secrets) return std::unexpected(secrets.error());

  return run_account_job<AccountStatus>(shared, plain_road, {}, [&](AccountJob& job) {
    return unlock_with_biometric_secrets(job.state, checked->record.email, std::move(*secrets),
                                         job.clock());
  });
}

void biometric_auto_unlock(SharedNative& shared, Shell& shell) {
  auto check = auto_unlock_check(shared);
  if (!check) return emit_unlock_use_password(shell);
  if (check->available) return;
  if (!check->record_present) return emit_unlock_use_password(shell);

  auto status = biometric_unlock_flow(shared, UnlockPurpose::browser);
  if (status) {
    shell.emit("account-unlocked", record::write(*status).view());
  } else if (status.error() != touch_busy) {
    emit_unlock_use_password(shell);
  }
}

void spawn_unlock_task(Runtime& runtime, NativeHandle native, AppHandle shell) {
  runtime.spawn([native = std::move(native), shell = std::move(shell)] {
    // It answers only through events: an interrupted task leaves the page
    // asking for the password.
    try {
      biometric_auto_unlock(*native, *shell);
    } catch (...) {
      emit_unlock_use_password(*shell);
    }
  });
}

}  // namespace desktop
