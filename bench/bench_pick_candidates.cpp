// The pick candidates of an outside client's request over 10,000 decrypted
// items: building the candidate objects from the records, and ranking them
// against a hint (site key of every candidate url, title match, kind, stable
// sort). Opening the vault and decrypting its items are measured with the
// account session.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vault_client/pick_candidates.hpp"

namespace {

constexpr int kItems = 10'000;

// Items spread over 500 sites, a tenth of them under a two-label suffix, a
// few on IP hosts and a few without any url; every tenth a card.
std::vector<account_session::AccountRecord> records() {
  std::vector<account_session::AccountRecord> out;
  out.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    account_session::AccountRecord r;
    const int site = i % 500;
    r.title =
        core::SecretText((i % 7 == 0 ? "Mail at site " : "Login at site ") + std::to_string(site));
    r.username = core::SecretText("user" + std::to_string(i) + "@example.com");
    r.password = core::SecretText("correct-horse-" + std::to_string(i * 7919));
    if (i % 50 == 1)
      r.url = core::SecretText("http://203.0.113." + std::to_string(site % 250) + ":8080/");
    else if (i % 50 != 2)
      r.url = core::SecretText("https://www.site" + std::to_string(site) +
                               (site % 10 == 0 ? ".co.uk" : ".example.com") + "/login?next=%2F");
    if (i % 10 == 3) {
      r.kind = core::SecretText("credit_card");
      r.extra.emplace("card_number",
                      core::SecretText("4111 1111 1111 " + std::to_string(1000 + site)));
    }
    r.updated_at = core::SecretText("2026-0" + std::to_string(1 + i % 9) + "-01T00:00:00.000Z");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<record::Value> candidates(const std::vector<account_session::AccountRecord>& items) {
  std::vector<record::Value> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    out.push_back(account_session::pick_candidate("item-" + std::to_string(i), "vault-personal",
                                                  "Personal", items[i]));
  return out;
}

void BM_BuildPickCandidates(benchmark::State& state) {
  const auto items = records();
  for (auto _ : state) benchmark::DoNotOptimize(candidates(items));
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BuildPickCandidates)->Unit(benchmark::kMillisecond);

void BM_RankPickCandidates(benchmark::State& state) {
  const auto items = records();
  const account_session::PickHint hint{"https://accounts.site10.co.uk/sign-in", "mail", "login"};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<record::Value> input = candidates(items);
    state.ResumeTiming();
    auto ranked = account_session::rank_candidates(hint, std::move(input));
    benchmark::DoNotOptimize(ranked);
    state.PauseTiming();
    ranked.clear();  // dropping the list is not the ranking's work
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_RankPickCandidates)->Unit(benchmark::kMillisecond);

// The site keys alone, the bulk of the ranking.
void BM_SiteKeys(benchmark::State& state) {
  const auto items = records();
  for (auto _ : state)
    for (const auto& r : items) benchmark::DoNotOptimize(account_session::site_key(r.url.view()));
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_SiteKeys)->Unit(benchmark::kMillisecond);

}  // namespace
