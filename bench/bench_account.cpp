// Account key material: what a password sign-in and a registration cost.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "vault_core/account.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/srp.hpp"

namespace {

const std::string kPassword = "correct horse battery staple";
const std::vector<unsigned char> kSecretKey(16, 0x42);
const std::vector<unsigned char> kSalt(16, 0x07);

// Two Argon2id derivations (vault key, identity-wrap key) after a login.
void BM_UnlockSecretsComplete(benchmark::State& state) {
  for (auto _ : state) {
    auto secrets = account::UnlockSecrets::complete(
        kSalt, core::SecretBytes(std::vector<unsigned char>(32, 1)), core::as_bytes(kPassword),
        kSecretKey);
    if (!secrets) state.SkipWithError("complete failed");
    benchmark::DoNotOptimize(secrets);
  }
}
BENCHMARK(BM_UnlockSecretsComplete)->Unit(benchmark::kMillisecond)->UseRealTime();

// The keys of a password sign-in: the login key, then the vault and
// identity-wrap keys (three Argon2id derivations in a row).
void BM_PasswordSignInKeys(benchmark::State& state) {
  for (auto _ : state) {
    auto login = account::derive_account_key(core::labels::kAccountLogin, core::as_bytes(kPassword),
                                             kSecretKey, kSalt);
    if (!login) {
      state.SkipWithError("login key failed");
      break;
    }
    auto secrets = account::UnlockSecrets::complete(kSalt, std::move(*login),
                                                    core::as_bytes(kPassword), kSecretKey);
    if (!secrets) state.SkipWithError("complete failed");
    benchmark::DoNotOptimize(secrets);
  }
}
BENCHMARK(BM_PasswordSignInKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Argon2id derivation and one 2048-bit modular exponentiation.
void BM_RegistrationValues(benchmark::State& state) {
  for (auto _ : state) {
    auto values = account::registration_values("user@example.com", core::as_bytes(kPassword),
                                               kSecretKey, kSalt);
    if (!values) state.SkipWithError("registration_values failed");
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_RegistrationValues)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
