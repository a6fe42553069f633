/* The native biometric module: a random 32-byte secret sealed to a key that
 * only a current fingerprint match on this machine releases. Every output goes
 * into buffers the caller owns; the module keeps nothing between calls. All
 * three calls block (opening waits for the user): call them from blocking
 * jobs, never from the main thread.
 *
 * Result codes: 0 success, 1 invalid arguments, 2 biometry unavailable,
 * 3 cancelled, 4 other failure, 5 not enrolled, 6 locked out, 7 not verified,
 * 8 key cannot be restored. */
#ifndef QUILLET_PV_BIO_H
#define QUILLET_PV_BIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Availability check; biometry_type is always 0 here (no kind to name). */
int32_t pv_bio_probe(int32_t* la_error, int32_t* biometry_type);

/* A new key and a fresh secret sealed to it: key_blob_capacity >= 1024,
 * sealed_capacity >= 125, secret 32 bytes. */
int32_t pv_bio_enroll(uint8_t* key_blob, int64_t key_blob_capacity, int64_t* key_blob_length,
                      uint8_t* sealed, int64_t sealed_capacity, int64_t* sealed_length,
                      uint8_t* secret, int32_t* system_code);

/* Prompts for the purpose (0 unlock, 1 enabling, 2 unlock for the browser)
 * and after a match writes the 32-byte secret. */
int32_t pv_bio_open(const uint8_t* key_blob, int64_t key_blob_length, const uint8_t* sealed,
                    int64_t sealed_length, int32_t purpose, uint8_t* secret, int32_t* system_code);

#ifdef __cplusplus
}
#endif

#endif
