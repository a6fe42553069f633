// An outside client's pick request over 10,000 items, against the account
// service double on loopback, as the desktop program serves it: the grant
// looked up, the vault names listed, every item decrypted, the candidates
// built and ranked. In the personal vault the session's items are read as
// they stand; a shared vault is opened for each request (one X25519 unwrap)
// and pulled whole. No key derivation inside the loop.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "account_items.hpp"
#include "account_service_double.hpp"
#include "vault_client/account_session.hpp"

namespace {

using account_session::AccountSession;

constexpr int kItems = 10'000;
const std::string kPassword = "correct horse battery staple";
const std::string kEmail = "bench@example.com";

// A registered account with the items in its personal vault or in a shared
// vault it made, a grant on that vault, and a pick request of the grant.
struct PickFixture {
  testing_doubles::AccountServiceDouble service;
  std::optional<AccountSession> session;
  record::Value request;
  bool ok = false;

  explicit PickFixture(bool shared) {
    auto made = bench_support::register_account(service, kEmail, kPassword);
    if (!made) return;
    session.emplace(std::move(made->session));
    std::string vault_id = session->vault_id();
    if (shared) {
      auto family = session->create_shared_vault("Family");
      if (!family) return;
      vault_id = family->vault_id;
      bench_support::seed_account_items(service, vault_id, family->key, kItems);
    } else {
      bench_support::seed_account_items(
          service, vault_id,
          account::DerivedVaultKey::from_bytes(session->secrets()->vault_key()).value(), kItems);
      if (!session->sync()) return;
    }
    const std::string seal_key = account::sharing::IdentityKeypair::generate().public_key_text();
    const std::string grant =
        service.add_grant(kEmail, R"([{"mode":1,"vault_id":")" + vault_id + R"("}])", seal_key);
    auto parsed =
        record::parse(R"({"grant_id":")" + grant +
                      R"(","hint":{"kind":"login","title":"login",)"
                      R"("url":"https://accounts.site10.example.com/sign-in"},)"
                      R"("op":"pick_item","request_id":"r1","state":"pending","vault_id":""})");
    if (!parsed) return;
    request = std::move(*parsed);
    ok = true;
  }
};

void pick_candidates(benchmark::State& state, bool shared) {
  PickFixture f(shared);
  if (!f.ok) return state.SkipWithError("fixture");
  for (auto _ : state) {
    auto ranked = f.session->oauth_pick_candidates(f.request);
    if (!ranked || ranked->size() != kItems) return state.SkipWithError("candidates");
    benchmark::DoNotOptimize(ranked);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_PickCandidatesPersonal10000(benchmark::State& state) {
  pick_candidates(state, false);
}
BENCHMARK(BM_PickCandidatesPersonal10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PickCandidatesShared10000(benchmark::State& state) {
  pick_candidates(state, true);
}
BENCHMARK(BM_PickCandidatesShared10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
