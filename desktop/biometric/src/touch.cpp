/*
 * Runs the probe, enrol and open operations on a Platform made of a user check, a key store and a
 * prompt, and returns integer codes for the C interface. Enrolling loads or creates the 32-byte
 * device key and derives a device key pair from it, a random 16-byte key id and the current
 * enrolment digest. It then seals a fresh random secret to that pair's public key through an
 * ephemeral pair. Opening re-derives the pair from the blob's key id and today's enrolment,
 * requires it to match the blob, has the user verify, and only then unwraps the secret.
 */
#include "biometric/touch.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "key_pair.hpp"

namespace biometric {

namespace {

std::mutex prompt_mutex;
std::shared_ptr<Prompt> installed_prompt;

void set_code(std::int32_t* out, std::int32_t value) {
  if (out != nullptr) *out = value;
}

// The machine can offer the check: a default reader with this user's fingers
// and a Secret Service that answers.
Outcome<Enrolment> availability(Platform& platform) {
  // The enrolment is read before the key store is asked, so a missing reader or missing fingers is
  // reported ahead of an unreachable Secret Service.
  auto enrolment = platform.user.enrolment();
  if (!enrolment) return enrolment;
  if (auto reachable = platform.keys.reachable(); !reachable) {
    return std::unexpected(reachable.error());
  }
  return enrolment;
}

// The device key pair of key id k for today's enrolment.
Outcome<detail::KeyPair> device_pair(const core::SecretBytes& device_key,
                                     std::span<const unsigned char> key_id,
                                     const Enrolment& enrolment) {
  const auto digest = detail::enrolment_digest(enrolment);
  return detail::derive_key_pair(device_key.span(), key_id, digest);
}

// Returns the stored key when there is one. Only when the store holds none is a random 32-byte key
// made and saved, so later enrolments reuse the same key and earlier blobs keep opening. If the
// save fails, its fault is returned and the new key is dropped.
Outcome<core::SecretBytes> device_key_for_enrolment(DeviceKeyStore& keys) {
  auto stored = keys.load();
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  core::SecretBytes fresh = core::random_secret(32);
  if (auto saved = keys.store(fresh.span()); !saved) return std::unexpected(saved.error());
  return fresh;
}

std::int32_t fail(const Fault& fault, std::int32_t* system_code) {
  set_code(system_code, fault.system_code);
  return fault.code;
}

}  // namespace

void set_prompt(std::shared_ptr<Prompt> prompt) {
  std::lock_guard lock(prompt_mutex);
  installed_prompt = std::move(prompt);
}

std::shared_ptr<Prompt> current_prompt() {
  std::lock_guard lock(prompt_mutex);
  return installed_prompt;
}

// Purposes 1 and 2 have their own reason and cancel texts; any other value, including 0, gets the
// plain unlock text.
PromptText prompt_text(std::int32_t purpose) {
  switch (purpose) {
    case 1:
      // "开启" + the spaced name of the only kind this machine reports.
      return {"开启生物识别解锁", "取消"};
    case 2:
      return {"为浏览器解锁 Quillet", "使用主密码"};
    default:
      return {"解锁 Quillet", "使用主密码"};
  }
}

std::int32_t touch_probe(Platform& platform, std::int32_t* la_error, std::int32_t* biometry_type) {
  set_code(la_error, 0);
  set_code(biometry_type, 0);
  auto available = availability(platform);
  if (available) return kSuccess;
  // la_error receives the platform's raw code. The returned code turns everything except
  // not-enrolled and locked-out into unavailable, and biometry_type stays 0 in every case.
  set_code(la_error, available.error().system_code);
  // The probe reports only whether the check can run.
  const std::int32_t code = available.error().code;
  return code == kNotEnrolled || code == kLockedOut ? code : kUnavailable;
}

std::int32_t touch_enroll(Platform& platform, unsigned char* key_blob,
                          std::int64_t key_blob_capacity, std::int64_t* key_blob_length,
                          unsigned char* sealed, std::int64_t sealed_capacity,
                          std::int64_t* sealed_length, unsigned char* secret,
                          std::int32_t* system_code) {
  set_code(system_code, 0);
  if (key_blob == nullptr || key_blob_length == nullptr || sealed == nullptr ||
      sealed_length == nullptr || secret == nullptr ||
      key_blob_capacity < static_cast<std::int64_t>(kKeyBlobCapacity) ||
      sealed_capacity < static_cast<std::int64_t>(kSealedBytes)) {
    return kInvalidArguments;
  }
  *key_blob_length = 0;
  *sealed_length = 0;
  sodium_memzero(secret, kSecretBytes);

  auto enrolment = availability(platform);
  if (!enrolment) return fail(enrolment.error(), system_code);
  auto device_key = device_key_for_enrolment(platform.keys);
  if (!device_key) return fail(device_key.error(), system_code);

  std::array<unsigned char, detail::kKeyIdBytes> key_id{};
  core::random_bytes(key_id);
  // The key id is random for each enrolment, so each enrolment gets its own device pair even with
  // the same device key and fingers.
  auto device = device_pair(*device_key, key_id, *enrolment);
  auto ephemeral = detail::random_key_pair();
  if (!device || !ephemeral) return fail(Fault{kOtherFailure, 0}, system_code);
  // The ephemeral scalar times the device public key gives the same shared point that touch_open
  // gets from the device scalar times the ephemeral public key. Both sides pass the ephemeral key
  // and then the device key as info, so the derived keys match.
  auto wrapping = detail::wrapping_key(ephemeral->scalar, device->public_key, ephemeral->public_key,
                                       device->public_key);
  core::SecretBytes fresh = core::random_secret(kSecretBytes);
  std::array<unsigned char, kSealedBytes> out{};
  std::copy(ephemeral->public_key.begin(), ephemeral->public_key.end(), out.begin());
  if (!wrapping || !detail::seal_box(*wrapping, fresh.span(),
                                     std::span<unsigned char, detail::kBoxBytes>(
                                         out.data() + detail::kPointBytes, detail::kBoxBytes))) {
    return fail(Fault{kOtherFailure, 0}, system_code);
  }

  // Blob layout: the version byte, the 16-byte key id, then the 65-byte device point, 1 + 16 + 65
  // = 82 bytes in all.
  key_blob[0] = detail::kKeyBlobVersion;
  std::copy(key_id.begin(), key_id.end(), key_blob + 1);
  std::copy(device->public_key.begin(), device->public_key.end(),
            key_blob + 1 + detail::kKeyIdBytes);
  *key_blob_length = static_cast<std::int64_t>(detail::kKeyBlobBytes);
  std::copy(out.begin(), out.end(), sealed);
  *sealed_length = static_cast<std::int64_t>(kSealedBytes);
  std::memcpy(secret, fresh.data(), kSecretBytes);
  return kSuccess;
}

std::int32_t touch_open(Platform& platform, const unsigned char* key_blob,
                        std::int64_t key_blob_length, const unsigned char* sealed,
                        std::int64_t sealed_length, std::int32_t purpose, unsigned char* secret,
                        std::int32_t* system_code) {
  set_code(system_code, 0);
  // Only bounds against kKeyBlobCapacity are checked here. The exact 82-byte size and the version
  // are checked after availability, so a wrong blob on a machine that cannot run the check still
  // reads as unavailable.
  if (key_blob == nullptr || sealed == nullptr || secret == nullptr || key_blob_length < 1 ||
      key_blob_length > static_cast<std::int64_t>(kKeyBlobCapacity) ||
      sealed_length != static_cast<std::int64_t>(kSealedBytes)) {
    return kInvalidArguments;
  }
  sodium_memzero(secret, kSecretBytes);

  auto enrolment = availability(platform);
  if (!enrolment) return fail(enrolment.error(), system_code);
  if (!platform.prompt) return fail(Fault{kUnavailable, 0}, system_code);
  const PromptText text = prompt_text(purpose);

  // Rebuild the key: today's enrolment must give the blob's public key.
  const std::span<const unsigned char> blob(key_blob, static_cast<std::size_t>(key_blob_length));
  if (blob.size() != detail::kKeyBlobBytes || blob[0] != detail::kKeyBlobVersion) {
    return fail(Fault{kCannotRestore, 0}, system_code);
  }
  auto stored = platform.keys.load();
  if (!stored) return fail(stored.error(), system_code);
  // A missing device key means this blob can never be opened here; a store error, by contrast,
  // passes its own fault through.
  if (!*stored) return fail(Fault{kCannotRestore, 0}, system_code);
  auto device = device_pair(**stored, blob.subspan(1, detail::kKeyIdBytes), *enrolment);
  if (!device) return fail(device.error(), system_code);
  // A changed enrolment, another device key or another key id yields a different public key, which
  // reads as kCannotRestore rather than as a failed verification.
  if (!std::equal(device->public_key.begin(), device->public_key.end(),
                  blob.begin() + 1 + detail::kKeyIdBytes)) {
    return fail(Fault{kCannotRestore, 0}, system_code);
  }

  const std::span<const unsigned char> input(sealed, kSealedBytes);
  const auto ephemeral_public = input.first(detail::kPointBytes);
  if (!detail::valid_point(ephemeral_public)) return fail(Fault{kOtherFailure, 0}, system_code);

  // The user is asked only after every check that needs no user has passed, and before the device
  // scalar is used to unwrap.
  if (auto verified = platform.user.verify(*platform.prompt, text.reason, text.cancel_title);
      !verified) {
    return fail(verified.error(), system_code);
  }

  auto wrapping =
      detail::wrapping_key(device->scalar, ephemeral_public, ephemeral_public, device->public_key);
  if (!wrapping) return fail(wrapping.error(), system_code);
  auto plaintext = detail::open_box(*wrapping, input.subspan(detail::kPointBytes));
  // A failed tag or a plaintext of the wrong size reads as kOtherFailure, and the secret buffer
  // stays zeroed.
  if (!plaintext || plaintext->size() != kSecretBytes) {
    return fail(Fault{kOtherFailure, 0}, system_code);
  }
  std::memcpy(secret, plaintext->data(), kSecretBytes);
  return kSuccess;
}

}  // namespace biometric
