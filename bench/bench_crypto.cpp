// The root-key derivation beside a bare crypto_pwhash call with the same
// cost (the difference: our working memory on huge pages, its wipe, decoding
// and input building), and sealing and opening a 1 KiB item.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "percentiles.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/password_hash.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace {

// The password's length, 28 characters, enters the input length of the bare call below.
const std::string kPassword = "correct horse battery staple";

void BM_DeriveRootKey(benchmark::State& state) {
  // The secret (32 bytes of 1) and salt (16 bytes of 2) are base64url-encoded, because
  // derive_root_key takes them as text.
  const std::string secret = core::base64url_encode(std::vector<unsigned char>(32, 1));
  const std::string salt = core::base64url_encode(std::vector<unsigned char>(16, 2));
  for (auto _ : state) {
    auto key = core::derive_root_key(core::as_bytes(kPassword), secret, salt);
    benchmark::DoNotOptimize(key);
  }
}
// Each derivation is slow, so the run lasts at least 3 seconds to gather enough iterations.
BENCHMARK(BM_DeriveRootKey)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BareArgon2id(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  // The same input length as derive_root_key builds for this password.
  const std::vector<unsigned char> input(19 + 1 + 4 + kPassword.size() + 32, 3);
  // These are the same salt bytes as the encoded salt used for derive_root_key.
  const std::vector<unsigned char> salt(16, 2);
  unsigned char out[32];
  for (auto _ : state) {
    // Argon2id runs with an ops limit of 3 and 64 MiB of memory. The ull keeps 64·1024·1024 =
    // 67,108,864 in 64-bit arithmetic.
    int rc =
        crypto_pwhash(out, sizeof out, reinterpret_cast<const char*>(input.data()), input.size(),
                      salt.data(), 3, 64ull * 1024 * 1024, crypto_pwhash_ALG_ARGON2ID13);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_DeriveSubkey(benchmark::State& state) {
  const std::vector<unsigned char> key(32, 4);
  for (auto _ : state) {
    auto subkey =
        core::derive_subkey(key, "quillet/item-key/v1/6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f");
    benchmark::DoNotOptimize(subkey);
  }
}
BENCHMARK(BM_DeriveSubkey);

void BM_SealEnvelope1KiB(benchmark::State& state) {
  const std::vector<unsigned char> key(32, 4);
  const std::vector<unsigned char> plaintext(1024, 'x');
  for (auto _ : state) {
    // The short associated data "ad" is the same on every seal.
    auto envelope = core::seal_envelope(key, core::as_bytes("ad"), plaintext);
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_SealEnvelope1KiB);

// Both calls alternately in one loop, so a busy machine slows both alike;
// reports the median of each and their ratio (ours / bare).
void BM_RootKeyBesideBare(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const std::string secret = core::base64url_encode(std::vector<unsigned char>(32, 1));
  const std::string salt = core::base64url_encode(std::vector<unsigned char>(16, 2));
  // With the 28-character password this is 19+1+4+28+32 = 84 bytes, matching the bare benchmark.
  const std::vector<unsigned char> input(19 + 1 + 4 + kPassword.size() + 32, 3);
  const std::vector<unsigned char> raw_salt(16, 2);
  std::vector<double> ours, bare;
  unsigned char out[32];
  for (auto _ : state) {
    // The times t0..t1 cover ours and t1..t2 cover the bare call, one sample of each per
    // iteration.
    const auto t0 = std::chrono::steady_clock::now();
    auto key = core::derive_root_key(core::as_bytes(kPassword), secret, salt);
    const auto t1 = std::chrono::steady_clock::now();
    int rc =
        crypto_pwhash(out, sizeof out, reinterpret_cast<const char*>(input.data()), input.size(),
                      raw_salt.data(), 3, 64ull * 1024 * 1024, crypto_pwhash_ALG_ARGON2ID13);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(rc);
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double m_ours = bench::median(ours), m_bare = bench::median(bare);
  state.counters["ours_ms"] = m_ours;
  state.counters["bare_ms"] = m_bare;
  // A ratio above 1 means ours is slower. For example, 110 ms over 100 ms gives 1.1.
  state.counters["ratio"] = m_ours / m_bare;
}
BENCHMARK(BM_RootKeyBesideBare)->Unit(benchmark::kMillisecond)->Iterations(40);

// A password sign-in's three derivations in a row, alternately inside one
// run (one working region, cleared by the kernel once) and apart (fresh
// memory each time); medians of each and their difference.
void BM_ThreeDerivationsInARunBesideApart(benchmark::State& state) {
  const std::vector<unsigned char> secret_key(32, 1);
  const std::vector<unsigned char> salt(16, 2);
  // Each call of the lambda makes three derivations with the same label, password, key and salt.
  auto three = [&] {
    for (int i = 0; i < 3; ++i) {
      auto key = core::derive_password_key("label", core::as_bytes(kPassword), secret_key, salt);
      benchmark::DoNotOptimize(key);
    }
  };
  std::vector<double> in_run, apart;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      // The run object lives only through this block, so it ends before t1 is taken.
      const core::DerivationRun run;
      three();
    }
    const auto t1 = std::chrono::steady_clock::now();
    // The same three derivations run again with no run object around them.
    three();
    const auto t2 = std::chrono::steady_clock::now();
    in_run.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    apart.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double m_run = bench::median(in_run), m_apart = bench::median(apart);
  state.counters["in_run_ms"] = m_run;
  state.counters["apart_ms"] = m_apart;
  // A positive saved_ms means the three derivations inside one run were faster.
  state.counters["saved_ms"] = m_apart - m_run;
}
BENCHMARK(BM_ThreeDerivationsInARunBesideApart)->Unit(benchmark::kMillisecond)->Iterations(15);

// The vault is created once on first use, and that creation stays out of every timing. The create
// result is dereferenced without a check.
const core::UnlockedVault& bench_vault() {
  static const core::UnlockedVault vault =
      std::move(*core::UnlockedVault::create(core::as_bytes(kPassword), "https://bench.test"));
  return vault;
}

constexpr std::string_view kItem = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

void BM_SealItem1KiB(benchmark::State& state) {
  const auto& vault = bench_vault();
  const std::vector<unsigned char> plaintext(1024, 'x');
  for (auto _ : state) {
    auto envelope = vault.encrypt(kItem, 1, plaintext);
    benchmark::DoNotOptimize(envelope);
  }
  // Counting 1,024 bytes per iteration lets the framework report throughput.
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_SealItem1KiB);

void BM_OpenItem1KiB(benchmark::State& state) {
  const auto& vault = bench_vault();
  const std::vector<unsigned char> plaintext(1024, 'x');
  // The item is sealed once before the loop, so only opening is timed. decrypt gets the same id
  // and revision 1 that encrypt used.
  const auto envelope = *vault.encrypt(kItem, 1, plaintext);
  for (auto _ : state) {
    auto opened = vault.decrypt(kItem, 1, envelope);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_OpenItem1KiB);

}  // namespace
