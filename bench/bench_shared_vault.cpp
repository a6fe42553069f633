// Shared vaults against the account service double on loopback, without
// any key derivation (one X25519 unwrap): opening a vault of 10,000 items as
// the window does (list, unwrap, first sync, item list), and removing a
// member from a vault of 1,000 items with a new key.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "account_items.hpp"
#include "account_service_double.hpp"
#include "percentiles.hpp"
#include "vault_client/account_session.hpp"

namespace {

using account_session::AccountSession;

const std::string kPassword = "correct horse battery staple";
const std::string kEmail = "owner@example.com";

// An owner signed in, and a shared vault of theirs holding `count` items
// sealed with its key.
struct SharedFixture {
  testing_doubles::AccountServiceDouble service;
  std::optional<AccountSession> owner;
  std::string vault_id;
  int members = 0;
  bool ok = false;

  explicit SharedFixture(int count) {
    auto made = bench_support::register_account(service, kEmail, kPassword);
    if (!made) return;
    owner.emplace(std::move(made->session));
    auto vault = owner->create_shared_vault("Family");
    if (!vault) return;
    vault_id = vault->vault_id;
    bench_support::seed_account_items(service, vault_id, vault->key, count);
    ok = true;
  }

  // A new account with an identity, invited to the vault; its account id.
  std::optional<std::string> invite_member() {
    const std::string email = "member" + std::to_string(++members) + "@example.com";
    service.create_account(email);
    const core::SecretText token(service.issue_token(email));
    const auto pair = account::sharing::IdentityKeypair::generate();
    const auto wrap_key = account::DerivedVaultKey::generate_random();
    auto wrapped = account::sharing::wrap_identity_with_material(wrap_key.bytes(), pair);
    auto client = account::AccountClient::with_origin(service.origin());
    if (!wrapped || !client ||
        !client->post_identity(token, pair.public_key_text(), record::write(*wrapped).view())) {
      return std::nullopt;
    }
    auto invited = owner->invite_to_vault(vault_id, email, "write");
    if (!invited) return std::nullopt;
    return invited->account_id;
  }
};

void BM_OpenSharedVault10000(benchmark::State& state) {
  SharedFixture f(10'000);
  if (!f.ok) return state.SkipWithError("fixture");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto opened = f.owner->vault_items(f.vault_id);
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!opened) return state.SkipWithError(opened.error().c_str());
    if (opened->items.size() != 10'000 || opened->items.front().sealed) {
      return state.SkipWithError("items");
    }
    benchmark::DoNotOptimize(opened);
  }
  bench::report_percentiles(state, samples);
}
BENCHMARK(BM_OpenSharedVault10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each run removes a member invited for it; the vault keeps its items under
// the key of the run before.
void BM_RemoveMemberWithRotation1000(benchmark::State& state) {
  SharedFixture f(1'000);
  if (!f.ok) return state.SkipWithError("fixture");
  for (auto _ : state) {
    state.PauseTiming();
    auto member = f.invite_member();
    if (!member) return state.SkipWithError("invite");
    state.ResumeTiming();
    auto removed = f.owner->remove_member_with_rotation(f.vault_id, *member);
    if (!removed) return state.SkipWithError(removed.error().c_str());
  }
}
BENCHMARK(BM_RemoveMemberWithRotation1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
