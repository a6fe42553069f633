// Biometric unlock of an account with 1,000 personal items, the fprintd
// double matching at once and a keyring of the benchmark's own: the page's
// command from call to AccountStatus (record check, scan, bundle, sign-in
// with the unlock secrets, journal and an empty sync); the biometric module's
// open as the program calls it (with the reader's round trips); and the
// module's own work once the reader has said yes (keyring lookup, key
// derivation, ECDH, AES-GCM). A password sign-in spends about 560 ms in its
// three key derivations alone.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "account_fixture.hpp"
#include "biometric/biometric.hpp"
#include "biometric/touch.hpp"
#include "desktop/account_state.hpp"
#include "desktop/biometric_commands.hpp"
#include "desktop/biometric_record.hpp"
#include "desktop/deep_links.hpp"
#include "desktop/dispatch.hpp"
#include "fake_clock.hpp"
#include "fprintd_double.hpp"
#include "keyring.hpp"
#include "percentiles.hpp"
#include "platform.hpp"
#include "temp_dir.hpp"

namespace {

using bench_support::AccountFixture;
using bench_support::kEmail;

// This is the one scan the fprintd double is scripted with before each command or open that reads
// the finger.
const testing_doubles::FprintdDouble::Scan kMatch{{"verify-match", true}};

// The finger is on the reader before the window is drawn.
class InstantPrompt final : public biometric::Prompt {
  // The window ignores every hint, so nothing is drawn or waited on.
  class Window final : public biometric::PromptWindow {
   public:
    void hint(std::string_view) override {}
  };

 public:
  // The title, text and cancel callback are ignored, and a window is returned at once.
  std::unique_ptr<biometric::PromptWindow> show(std::string_view, std::string_view,
                                                std::function<void()>) override {
    return std::make_unique<Window>();
  }
};

// The reader the fixture enrolled with, answering at once.
class InstantReader final : public biometric::UserCheck {
 public:
  // This reports the same single finger that set_up registers with the fprintd double.
  biometric::Outcome<biometric::Enrolment> enrolment() override {
    return biometric::Enrolment{"Double Reader", {"right-index-finger"}};
  }
  // Verification succeeds at once, so touch_open goes straight on to its key work.
  biometric::Outcome<void> verify(biometric::Prompt&, std::string_view, std::string_view) override {
    return {};
  }
};

// The program's state with the account enabled for biometric unlock and
// locked again, made once.
struct Fixture {
  // Members are built in declaration order. keyring_home comes before keyring, which takes its
  // path, and all the doubles exist before the constructor body runs set_up.
  AccountFixture account{1'000};
  testing_support::TempDir keyring_home;
  e2e::Keyring keyring{keyring_home.path()};
  testing_doubles::FprintdDouble fprintd;
  testing_support::FakeClock clock;
  desktop::Runtime runtime{2};
  desktop::CommandContext context;
  desktop::Dispatcher dispatcher{desktop::command_table()};
  std::string error;

  // Failure is recorded as text rather than thrown, and each benchmark checks it and skips.
  Fixture() { error = set_up(); }

  // Why the state could not be made; empty when it was.
  std::string set_up() {
    if (!account.ok) return "account fixture";
    // Each early return names the part that failed. An empty string is returned only when every
    // step succeeded.
    if (!keyring.running() || !fprintd.running()) return "keyring or fprintd double";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fprintd.address().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
    ::setenv("PM_ACCOUNT_ORIGIN", account.service.origin().c_str(), 1);
    // The finger is registered for the user that the effective uid maps to, the one the process
    // runs as.
    fprintd.set_fingers(::getpwuid(::geteuid())->pw_name, {"right-index-finger"});
    // The instant prompt is installed process-wide, so the commands' scans never wait on a window.
    biometric::set_prompt(std::make_shared<InstantPrompt>());

    // Native is filled in locally and then moved into the shared wrapper. From then on it is
    // reached only through context.native.
    desktop::Native native(clock);
    native.account = std::make_unique<desktop::AccountState>();
    native.account->set_data_dir(account.dir.path());
    context.native = std::make_shared<desktop::SharedNative>(std::move(native));
    context.deep_links = std::make_shared<desktop::SharedDeepLinks>();
    context.runtime = &runtime;

    auto session = account_session::AccountSession::login_with_secrets(account.client(), kEmail,
                                                                       account.secrets->clone());
    if (!session) return session.error();
    {
      // The guard lives only inside this block, so the state's lock is released before the enable
      // command is dispatched.
      auto guard = context.native->lock();
      auto installed = desktop::replay_account_journal(*desktop::account_state(**guard),
                                                       std::move(*session), clock);
      if (!installed) return installed.error();
    }
    // Enabling scans the finger once, so a match is scripted first.
    fprintd.script({kMatch});
    if (auto enabled = call("biometric_enable"); !enabled) return enabled.error();
    // The account is locked again, so the first timed unlock starts from the same state as every
    // later one.
    lock();
    return "";
  }

  // A command is dispatched with an empty object as its arguments, and the call blocks on the
  // future until the answer callback fires. The promise lives on this stack while get() waits.
  desktop::Answer call(std::string_view name) {
    std::promise<desktop::Answer> promise;
    auto answer = promise.get_future();
    dispatcher.dispatch(name, std::make_shared<record::Value>(record::Value::object({})), context,
                        [&promise](desktop::Answer a) { promise.set_value(std::move(a)); });
    return answer.get();
  }
  // Clearing the account session under the state's lock returns the program to its locked state.
  void lock() {
    auto guard = context.native->lock();
    desktop::clear_account_session(*(*guard)->account);
  }
};

// The fixture is a function-local static, built on first use and shared by all three benchmarks,
// so the sign-in and enable are paid once. Each benchmark re-scripts the double itself.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_UnlockCommand1000Items(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::vector<double> samples_ms;
  for (auto _ : state) {
    state.PauseTiming();
    // Locking and scripting the match are left out of the time.
    f.lock();
    f.fprintd.script({kMatch});
    state.ResumeTiming();
    const auto begun = std::chrono::steady_clock::now();
    auto status = f.call("account_unlock_biometric");
    samples_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
            .count());
    if (!status) return state.SkipWithError(status.error().c_str());
    // This is a plain text search of the reply, so it only matches the exact form "items":1000
    // without spaces.
    if (status->view().find("\"items\":1000") == std::string_view::npos) {
      return state.SkipWithError("not all items");
    }
  }
  // The per-iteration samples give the p50 and p99 counters.
  bench::report_percentiles(state, samples_ms);
}
BENCHMARK(BM_UnlockCommand1000Items)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModuleOpen(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // This reads the record that biometric_enable wrote in set_up. The outer result covers a failed
  // load, and the inner one covers a missing record.
  auto record = biometric::load_biometric_record(f.account.dir.path());
  if (!record || !*record) return state.SkipWithError("record");
  auto key_blob = biometric::decode_key_blob(**record);
  auto sealed = biometric::decode_sealed_secret(**record);
  if (!key_blob || !sealed) return state.SkipWithError("decode");
  std::vector<double> samples_ms;
  for (auto _ : state) {
    state.PauseTiming();
    // bio_open goes through the reader double, so a match is scripted before every open.
    f.fprintd.script({kMatch});
    state.ResumeTiming();
    const auto begun = std::chrono::steady_clock::now();
    auto secret = biometric::bio_open(key_blob->span(), sealed->span(), 0);
    samples_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
            .count());
    if (!secret) return state.SkipWithError("open");
  }
  bench::report_percentiles(state, samples_ms);
}
BENCHMARK(BM_ModuleOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModuleKeyWork(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  auto record = biometric::load_biometric_record(f.account.dir.path());
  if (!record || !*record) return state.SkipWithError("record");
  auto key_blob = biometric::decode_key_blob(**record);
  auto sealed = biometric::decode_sealed_secret(**record);
  if (!key_blob || !sealed) return state.SkipWithError("decode");
  // The instant reader and prompt take the reader out of the path, which leaves the Secret Service
  // key store and the crypto to be timed.
  InstantReader reader;
  biometric::detail::SecretServiceKeyStore keys;
  biometric::Platform platform{reader, keys, std::make_shared<InstantPrompt>()};
  std::vector<double> samples_ms;
  for (auto _ : state) {
    // The output buffer is allocated before begun is taken, so its allocation is not timed.
    core::SecretBytes secret(biometric::kSecretBytes);
    std::int32_t system_code = 0;
    const auto begun = std::chrono::steady_clock::now();
    // The pointer-and-length form takes sizes as 64-bit integers. Success is judged only by the
    // returned code, and system_code receives any platform error.
    const std::int32_t code = biometric::touch_open(
        platform, key_blob->data(), static_cast<std::int64_t>(key_blob->size()), sealed->data(),
        static_cast<std::int64_t>(sealed->size()), 0, secret.data(), &system_code);
    samples_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
            .count());
    if (code != biometric::kSuccess) return state.SkipWithError("open");
  }
  bench::report_percentiles(state, samples_ms);
}
BENCHMARK(BM_ModuleKeyWork)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
