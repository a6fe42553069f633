// The module behind pv_bio_*: the key and sealing logic over two narrow seams
// that stand in for the platform's biometric check and secure key storage —
// the fingerprint reader (fprintd) with its prompt, and the per-user device
// key in the Secret Service. The program uses the real ones through the C
// functions; tests hand in their own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/secret.hpp"

namespace biometric {

// Result codes of the C interface.
enum Code : std::int32_t {
  kSuccess = 0,
  kInvalidArguments = 1,
  kUnavailable = 2,
  kCancelled = 3,
  kOtherFailure = 4,
  kNotEnrolled = 5,
  kLockedOut = 6,
  kNotVerified = 7,
  kCannotRestore = 8,
};

// A failed step: the module's code and the platform error's code (0 when
// there was none).
struct Fault {
  std::int32_t code = kOtherFailure;
  std::int32_t system_code = 0;
};
template <class T>
using Outcome = std::expected<T, Fault>;

inline constexpr std::size_t kKeyBlobCapacity = 1024;
inline constexpr std::size_t kSealedBytes = 125;
inline constexpr std::size_t kSecretBytes = 32;

// What the reader knows of this user: the reader's name and the names of the
// enrolled fingers. The key is derived with it, so a change invalidates it.
struct Enrolment {
  std::string reader;
  std::vector<std::string> fingers;
};

// The window shown while the reader waits for a finger. Dropping it closes
// the window; after that the cancel callback is never called.
class PromptWindow {
 public:
  virtual ~PromptWindow() = default;
  // The hint line under the reason (a scan to repeat, a finger that did not match).
  virtual void hint(std::string_view text) = 0;
};

class Prompt {
 public:
  virtual ~Prompt() = default;
  // Shows the reason and one button titled cancel_title. on_cancel runs (on
  // any thread) when the user presses it, presses Escape, closes the window
  // or quits the program. Null when no window can be shown.
  virtual std::unique_ptr<PromptWindow> show(std::string_view reason, std::string_view cancel_title,
                                             std::function<void()> on_cancel) = 0;
};

// The program's prompt (its window's); until one is set, opening is unavailable.
void set_prompt(std::shared_ptr<Prompt> prompt);
std::shared_ptr<Prompt> current_prompt();

// The user check: the default fingerprint reader of the machine.
class UserCheck {
 public:
  virtual ~UserCheck() = default;
  // A default reader with this user's enrolled fingers: 2 without a reader
  // (or its service), 5 without enrolled fingers.
  virtual Outcome<Enrolment> enrolment() = 0;
  // Claims the reader, waits for up to three scans while the prompt shows,
  // stops and releases on every path: 3 cancelled, 7 no match.
  virtual Outcome<void> verify(Prompt& prompt, std::string_view reason,
                               std::string_view cancel_title) = 0;
};

// Where the device key rests: one random 32-byte key per user, encrypted in
// the Secret Service's default collection.
class DeviceKeyStore {
 public:
  virtual ~DeviceKeyStore() = default;
  // 2 when no Secret Service answers.
  virtual Outcome<void> reachable() = 0;
  // None when there is no key yet (or it was deleted).
  virtual Outcome<std::optional<core::SecretBytes>> load() = 0;
  virtual Outcome<void> store(std::span<const unsigned char> key) = 0;
};

struct Platform {
  UserCheck& user;
  DeviceKeyStore& keys;
  std::shared_ptr<Prompt> prompt;
};

// The reason and cancel title shown for an unlock purpose.
struct PromptText {
  std::string_view reason;
  std::string_view cancel_title;
};
PromptText prompt_text(std::int32_t purpose);

// The three operations of the C interface, on the given platform.
std::int32_t touch_probe(Platform& platform, std::int32_t* la_error, std::int32_t* biometry_type);
std::int32_t touch_enroll(Platform& platform, unsigned char* key_blob,
                          std::int64_t key_blob_capacity, std::int64_t* key_blob_length,
                          unsigned char* sealed, std::int64_t sealed_capacity,
                          std::int64_t* sealed_length, unsigned char* secret,
                          std::int32_t* system_code);
std::int32_t touch_open(Platform& platform, const unsigned char* key_blob,
                        std::int64_t key_blob_length, const unsigned char* sealed,
                        std::int64_t sealed_length, std::int32_t purpose, unsigned char* secret,
                        std::int32_t* system_code);

}  // namespace biometric
