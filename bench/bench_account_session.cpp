// The account session against the account service double on loopback, with
// 10,000 realistic personal items (about 5 MB): sign-in by password and by
// unlock secrets followed by journal load and restore, an empty sync and the
// item list; a sync round pulling 10,000 changes and pushing 100 edits;
// saving the journal; and a password change of 1,000 items.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "account_fixture.hpp"

namespace {

using account_session::AccountSession;
using bench_support::AccountFixture;
using bench_support::bytes_of;
using bench_support::kEmail;
using bench_support::kOtherPassword;
using bench_support::kPassword;

// What the desktop program does after a sign-in: journal, empty sync, list.
void after_sign_in(benchmark::State& state, AccountFixture& f,
                   account::Result<AccountSession>& session) {
  // A failed sign-in hands its own error text to SkipWithError. Returning the void result leaves
  // this round at once, and the benchmark loop stops at its next check.
  if (!session) return state.SkipWithError(session.error().c_str());
  // The journal is read from disk again in every iteration, so the file read counts in the time,
  // as it does after a real sign-in.
  auto journal = account_session::load_journal(f.journal);
  // A journal that cannot be loaded and one the session refuses to restore both report "journal".
  if (!journal || !session->restore_journal(std::move(*journal))) {
    return state.SkipWithError("journal");
  }
  auto round = session->sync();
  // The restored journal already holds the service's state, so the sync that follows must pull
  // nothing. Any pulled change means the journal was behind, and the run is skipped.
  if (!round || round->pulled != 0) return state.SkipWithError("sync");
  auto items = session->items();
  // The size check runs first, so front() is never reached on an empty list. A sealed first item
  // means the list was not opened.
  if (items.size() != 10'000 || items.front().sealed) return state.SkipWithError("items");
  benchmark::DoNotOptimize(items);
}

void BM_PasswordSignInRestoreList10000(benchmark::State& state) {
  // The fixture is built before the loop, so its set-up is outside the timings.
  AccountFixture f(10'000);
  if (!f.ok) return state.SkipWithError("fixture");
  for (auto _ : state) {
    // Each iteration is a full sign-in from scratch with the password and secret key, followed by
    // the same after_sign_in work as the secrets variant.
    auto session =
        AccountSession::login(f.client(), kEmail, bytes_of(kPassword), f.secret_key.span());
    after_sign_in(state, f, session);
  }
}
// Wall-clock time is used because most of the work is round trips to the service on loopback.
BENCHMARK(BM_PasswordSignInRestoreList10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecretsSignInRestoreList10000(benchmark::State& state) {
  AccountFixture f(10'000);
  if (!f.ok) return state.SkipWithError("fixture");
  for (auto _ : state) {
    // The secrets are cloned for every call, so the fixture keeps its own copy for the next
    // iteration.
    auto session = AccountSession::login_with_secrets(f.client(), kEmail, f.secrets->clone());
    after_sign_in(state, f, session);
  }
}
BENCHMARK(BM_SecretsSignInRestoreList10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine starts each round 10,000 changes behind the service, with 100
// edits staged on current revisions.
void BM_SyncPull10000Push100(benchmark::State& state) {
  AccountFixture f(10'000);
  if (!f.ok) return state.SkipWithError("fixture");
  // The sign-in is done once, outside the loop. Its token is copied out and reused for every
  // round.
  auto session = AccountSession::login_with_secrets(f.client(), kEmail, f.secrets->clone());
  if (!session) return state.SkipWithError("sign-in");
  const auto token = (*session->auth_grant())->token.clone();
  const auto client = f.client();
  vault_sync::SyncEngine engine;
  // The first round brings the engine up to the head, so its state holds a base of items to stage
  // edits from.
  if (!engine.sync_round(std::nullopt, client, token)) return state.SkipWithError("first sync");
  for (auto _ : state) {
    // Resetting the cursor and staging the edits are left out of the time.
    state.PauseTiming();
    vault_sync::SyncState start = engine.export_state();
    // Moving the cursor 10,000 revisions back from the service's head makes the round fetch the
    // last 10,000 changes again. With the head at 10,000, the cursor becomes 0.
    start.cursor = f.service.head(f.vault_id) - 10'000;
    engine.restore_state(start);
    int staged = 0;
    // The base is walked in its own order, and the first 100 items that have an envelope are
    // staged. Items without one are skipped and do not count towards the 100.
    for (const auto& [id, item] : start.base) {
      if (staged == 100) break;
      if (!item.envelope) continue;
      (void)engine.stage_change(id, vault_sync::ChangeKind::upsert(*item.envelope));
      ++staged;
    }
    state.ResumeTiming();
    auto round = engine.sync_round(std::nullopt, client, token);
    if (!round) return state.SkipWithError(round.error().c_str());
    // Exactly the 100 staged edits must be pushed, and at least the 10,000 changes the cursor was
    // moved back by must be pulled.
    if (round->pushed != 100 || round->pulled < 10'000) {
      return state.SkipWithError(("round: pushed " + std::to_string(round->pushed) + ", pulled " +
                                  std::to_string(round->pulled))
                                     .c_str());
    }
  }
}
BENCHMARK(BM_SyncPull10000Push100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveJournal10000(benchmark::State& state) {
  AccountFixture f(10'000);
  if (!f.ok) return state.SkipWithError("fixture");
  // The journal is loaded once, and each iteration overwrites the same file with it.
  auto journal = account_session::load_journal(f.journal);
  if (!journal) return state.SkipWithError("journal");
  for (auto _ : state) {
    if (!account_session::save_journal(f.journal, *journal)) return state.SkipWithError("save");
  }
  // The file size is read after the loop, so the counter reports the size of the last write.
  state.counters["journal_bytes"] = static_cast<double>(std::filesystem::file_size(f.journal));
}
BENCHMARK(BM_SaveJournal10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each change goes back and forth between two passwords.
void BM_PasswordChange1000(benchmark::State& state) {
  AccountFixture f(1'000);
  if (!f.ok) return state.SkipWithError("fixture");
  // This flag tracks which password is current on the service. Iteration 1 changes kPassword to
  // kOtherPassword, iteration 2 changes it back.
  bool forth = true;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string& from = forth ? kPassword : kOtherPassword;
    const std::string& to = forth ? kOtherPassword : kPassword;
    // Signing in with the current password is paused, so only change_password is timed.
    auto session = AccountSession::login(f.client(), kEmail, bytes_of(from), f.secret_key.span());
    if (!session) return state.SkipWithError("sign-in");
    state.ResumeTiming();
    if (!session->change_password(bytes_of(from), bytes_of(to), f.secret_key.span())) {
      return state.SkipWithError("change");
    }
    forth = !forth;
  }
}
// Two iterations make one change forth and one back, so the account ends on kPassword again.
BENCHMARK(BM_PasswordChange1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
