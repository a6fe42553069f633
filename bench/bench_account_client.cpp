// The account client against the account service double: what a password
// sign-in costs beside the one Argon2id derivation inside it, and what
// pulling and decoding a 10,000-item snapshot costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "account_service_double.hpp"
#include "vault_client/account_client.hpp"
#include "vault_core/account.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/uuid.hpp"

namespace {

const std::string kPassword = "correct horse battery staple";

// One Argon2id derivation of the login key: the floor of a sign-in.
void BM_DeriveLoginKey(benchmark::State& state) {
  const std::vector<unsigned char> secret_key(16, 0x42), salt(16, 0x07);
  for (auto _ : state) {
    auto key = account::derive_account_key(core::labels::kAccountLogin, core::as_bytes(kPassword),
                                           secret_key, salt);
    if (!key) state.SkipWithError("derive failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveLoginKey)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole sign-in: start, derivation, SRP proof, finish, server proof.
void BM_PasswordSignIn(benchmark::State& state) {
  testing_doubles::AccountServiceDouble service;
  auto client = account::AccountClient::with_origin(service.origin());
  const std::string email = "bench@example.com";
  if (!client || !client->request_code(email)) {
    state.SkipWithError("no client");
    return;
  }
  auto ticket = client->verify_code(email, *service.code_for(email));
  auto registration =
      client->init_account(email, ticket->view(), core::as_bytes(kPassword), "Bench");
  if (!registration) {
    state.SkipWithError("sign-up failed");
    return;
  }
  for (auto _ : state) {
    auto login =
        client->srp_login(email, core::as_bytes(kPassword), registration->secret_key.span());
    if (!login) state.SkipWithError("sign-in failed");
    benchmark::DoNotOptimize(login);
  }
}
BENCHMARK(BM_PasswordSignIn)->Unit(benchmark::kMillisecond)->UseRealTime();

// An account whose personal vault holds 10,000 items of about 300 bytes of
// record each, sealed as the session seals them: about 5 MB of snapshot.
struct SnapshotVault {
  testing_doubles::AccountServiceDouble service;
  core::SecretText token;
  std::string vault;

  SnapshotVault() {
    service.create_account("bench@example.com");
    token = core::SecretText(service.issue_token("bench@example.com"));
    vault = service.account("bench@example.com")->vault_id;
    const auto key = account::DerivedVaultKey::generate_random();
    std::vector<testing_doubles::AccountServiceDouble::StoredItem> items;
    for (int i = 0; i < 10'000; ++i) {
      const std::string id = core::new_identifier();
      const std::string record =
          R"({"title":"Login )" + std::to_string(i) + R"(","username":"user)" + std::to_string(i) +
          R"(@example.com","password":"x7#Kq9!vLm2@Pz4$Wn8&","url":"https://accounts.example.com/)"
          R"(signin","notes":"Recovery codes are in the safe; rotate every spring. Shared with )"
          R"(the family plan.","kind":"login","updated_at":"2026-05-01T10:00:00.000Z"})";
      auto envelope = key.encrypt_item(vault, id, 3, core::as_bytes(record));
      if (envelope) items.push_back({id, 3, std::move(*envelope)});
    }
    service.seed_items(vault, std::move(items));
  }
};

// The snapshot pulled from cursor 0 and decoded.
void BM_PullSnapshot10000(benchmark::State& state) {
  SnapshotVault fixture;
  auto client = account::AccountClient::with_origin(fixture.service.origin());
  for (auto _ : state) {
    auto pulled = client->sync_pull_vault(fixture.token, 0, std::nullopt);
    if (!pulled) {
      state.SkipWithError(pulled.error().c_str());
      break;
    }
    const auto& snapshot = std::get<vault_sync::PullSnapshot>(pulled->value);
    if (snapshot.items.size() != 10'000) state.SkipWithError("short snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
  // The reply's size, once, outside the timing.
  auto raw = client->request_value(account::Method::get, "sync/changes?since=0", &fixture.token,
                                   nullptr, account::sync_reply_limit);
  if (raw) state.counters["reply_bytes"] = static_cast<double>(record::write(*raw).size());
}
BENCHMARK(BM_PullSnapshot10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's share alone: the same reply's bytes decoded, no transfer.
void BM_DecodeSnapshot10000(benchmark::State& state) {
  SnapshotVault fixture;
  auto client = account::AccountClient::with_origin(fixture.service.origin());
  auto raw = client->request_value(account::Method::get, "sync/changes?since=0", &fixture.token,
                                   nullptr, account::sync_reply_limit);
  if (!raw) {
    state.SkipWithError("pull failed");
    return;
  }
  const core::SecretText text = record::write(*raw);
  for (auto _ : state) {
    auto decoded = record::read<vault_sync::PullWire>(core::as_bytes(text.view()));
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeSnapshot10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
