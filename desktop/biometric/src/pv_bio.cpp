// The C interface: each call runs on the machine's own reader and Secret
// Service, with the prompt the program installed.
#include "biometric/pv_bio.h"

#include "platform.hpp"

namespace {

// Each call gets a fresh fprintd user check, a fresh Secret Service key store and the prompt
// installed at that moment, all wrapped as one Platform, and the call's status code is returned
// unchanged. Nothing is kept between calls, so a prompt installed later is seen by the next call.
template <class F>
std::int32_t on_platform(F&& call) {
  biometric::detail::FprintdUserCheck user;
  biometric::detail::SecretServiceKeyStore keys;
  biometric::Platform platform{user, keys, biometric::current_prompt()};
  return call(platform);
}

}  // namespace

extern "C" int32_t pv_bio_probe(int32_t* la_error, int32_t* biometry_type) {
  return on_platform(
      [&](biometric::Platform& p) { return biometric::touch_probe(p, la_error, biometry_type); });
}

extern "C" int32_t pv_bio_enroll(uint8_t* key_blob, int64_t key_blob_capacity,
                                 int64_t* key_blob_length, uint8_t* sealed, int64_t sealed_capacity,
                                 int64_t* sealed_length, uint8_t* secret, int32_t* system_code) {
  // Every buffer and capacity is passed through untouched; touch_enroll does all argument checking
  // and writes the lengths.
  return on_platform([&](biometric::Platform& p) {
    return biometric::touch_enroll(p, key_blob, key_blob_capacity, key_blob_length, sealed,
                                   sealed_capacity, sealed_length, secret, system_code);
  });
}

extern "C" int32_t pv_bio_open(const uint8_t* key_blob, int64_t key_blob_length,
                               const uint8_t* sealed, int64_t sealed_length, int32_t purpose,
                               uint8_t* secret, int32_t* system_code) {
  // The purpose only selects the prompt's text inside touch_open.
  return on_platform([&](biometric::Platform& p) {
    return biometric::touch_open(p, key_blob, key_blob_length, sealed, sealed_length, purpose,
                                 secret, system_code);
  });
}
