// An outside client's pick request over 10,000 items, against the account
// service double on loopback, as the desktop program serves it: the grant
// looked up, the vault names listed, every item decrypted, the candidates
// built and ranked. In the personal vault the session's items are read as
// they stand; a shared vault is opened for each request (one X25519 unwrap)
// and pulled whole. No key derivation inside the loop.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "account_service_double.hpp"
#include "vault_client/account_session.hpp"
#include "vault_core/uuid.hpp"

namespace {

using account_session::AccountSession;

constexpr int kItems = 10'000;
const std::string kPassword = "correct horse battery staple";
const std::string kEmail = "bench@example.com";

std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Items over 500 sites, every tenth a card.
std::string record_text(int i) {
  const std::string site = "site" + std::to_string(i % 500) + ".example.com";
  if (i % 10 == 3) {
    return R"({"title":"Card )" + std::to_string(i) +
           R"(","kind":"credit_card","extra":{"card_number":"4111 1111 1111 )" +
           std::to_string(1000 + i % 9000) + R"(","holder":"Ada"},"updated_at":"2026-0)" +
           std::to_string(1 + i % 9) + R"(-01T00:00:00.000Z"})";
  }
  return R"({"title":"Login at )" + site + R"(","username":"user)" + std::to_string(i) +
         R"(@example.com","password":"x7#Kq9!vLm2@Pz4$Wn8&","url":"https://www.)" + site +
         R"(/login","notes":"Recovery codes are in the safe.","updated_at":"2026-0)" +
         std::to_string(1 + i % 9) + R"(-01T00:00:00.000Z"})";
}

void seed(testing_doubles::AccountServiceDouble& service, const std::string& vault_id,
          const account::DerivedVaultKey& key) {
  std::vector<testing_doubles::AccountServiceDouble::StoredItem> items;
  for (int i = 0; i < kItems; ++i) {
    const std::string id = core::new_identifier();
    auto envelope = key.encrypt_item(vault_id, id, 1, bytes_of(record_text(i)));
    if (envelope) items.push_back({id, 1, std::move(*envelope)});
  }
  service.seed_items(vault_id, std::move(items));
}

// A registered account with the items in its personal vault or in a shared
// vault it made, a grant on that vault, and a pick request of the grant.
struct PickFixture {
  testing_doubles::AccountServiceDouble service;
  std::optional<AccountSession> session;
  record::Value request;
  bool ok = false;

  explicit PickFixture(bool shared) {
    auto client = account::AccountClient::with_origin(service.origin());
    if (!client || !client->request_code(kEmail)) return;
    auto ticket = client->verify_code(kEmail, service.code_for(kEmail).value_or(""));
    if (!ticket) return;
    auto made = AccountSession::register_account(std::move(*client), kEmail, ticket->view(),
                                                 bytes_of(kPassword), "Bench");
    if (!made) return;
    session.emplace(std::move(made->session));
    std::string vault_id = session->vault_id();
    if (shared) {
      auto family = session->create_shared_vault("Family");
      if (!family) return;
      vault_id = family->vault_id;
      seed(service, vault_id, family->key);
    } else {
      seed(service, vault_id,
           account::DerivedVaultKey::from_bytes(session->secrets()->vault_key()).value());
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
