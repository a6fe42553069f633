// Account commands through the dispatcher: the account double on 127.0.0.1,
// one fake clock, and each device a `Native` of its own (account state, data
// directory, in-memory window system). The first device registers through
// the account commands; a later device signs in with the kept unlock
// secrets, which needs no key derivation.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../core/doubles.hpp"
#include "account_service_double.hpp"
#include "desktop/account_state.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/lock_sweep.hpp"
#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "temp_dir.hpp"
#include "waiting.hpp"

namespace desktop_test {

inline constexpr std::string_view kAccountPassword = "correct horse battery";

// A reply in place of the service's, which does nothing.
inline testing_doubles::Fault service_refuses(int status, std::string body) {
  testing_doubles::Fault fault;
  fault.status = status;
  fault.body = std::move(body);
  fault.before_change = true;
  return fault;
}

// One device: its own state, data directory and window system.
class Device {
 public:
  explicit Device(const platform::Clock& clock) {
    std::filesystem::create_directory(data_dir());
    ::chmod(data_dir().c_str(), 0700);
    desktop::Native native(clock);
    native.app_handle = shell;
    auto state = std::make_unique<desktop::AccountState>();
    state->app_data_dir = data_dir();
    native.account = std::move(state);
    context.native = std::make_shared<desktop::SharedNative>(std::move(native));
    context.window = shell;
    context.runtime = &runtime;
  }

  std::filesystem::path data_dir() const { return home.path() / "data"; }
  std::filesystem::path journal_file() const { return data_dir() / "account-journal.json"; }

  // Runs `f(AccountState&)` under the state lock.
  template <class F>
  decltype(auto) with_state(F&& f) {
    auto guard = context.native->lock();
    if (!guard) throw std::runtime_error("state unusable");
    return std::forward<F>(f)(*desktop::account_state(**guard));
  }
  template <class F>
  decltype(auto) with_native(F&& f) {
    auto guard = context.native->lock();
    if (!guard) throw std::runtime_error("state unusable");
    return std::forward<F>(f)(**guard);
  }

  // A signed-in session installed as the command road would: activity now.
  void install(account_session::AccountSession session) {
    with_native([&](desktop::Native& native) {
      auto& state = *desktop::account_state(native);
      state.install_session(std::move(session));
      state.record_activity(*native.clock);
    });
  }

  // One page call, awaited.
  desktop::Answer call(std::string_view name,
                       const nlohmann::json& args = nlohmann::json::object()) {
    auto parsed = record::parse(args.dump());
    if (!parsed) return std::unexpected(std::string("bad test arguments"));
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    auto answer = promise->get_future();
    const bool handled =
        dispatcher.dispatch(name, std::make_shared<record::Value>(std::move(*parsed)), context,
                            [promise](desktop::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(handled) << name;
    if (!handled) return std::unexpected(std::string("not a command"));
    return answer.get();
  }
  // The answer as JSON; a message fails the test.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error();
    if (!answer) return nlohmann::json("failed: " + answer.error());
    return nlohmann::json::parse(answer->view());
  }

  testing_support::TempDir home;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  desktop::Runtime runtime{2};
  desktop::CommandContext context;
  desktop::Dispatcher dispatcher{desktop::command_table()};
};

// Two devices of one account. The first registers through the account
// commands; the second signs in with the kept unlock secrets.
class TwoDevices : public ::testing::Test {
 protected:
  static constexpr std::string_view kEmail = "ada@example.com";

  TwoDevices() { ::setenv("PM_ACCOUNT_ORIGIN", service.origin().c_str(), 1); }
  ~TwoDevices() override { ::unsetenv("PM_ACCOUNT_ORIGIN"); }

  // Registers `kEmail` on `a`, which is then signed in.
  void register_on_a() {
    a.ok("account_request_code", {{"email", kEmail}});
    a.ok("account_verify_code", {{"email", kEmail}, {"code", service.code_for(kEmail).value()}});
    a.ok("account_register",
         {{"email", kEmail}, {"master", kAccountPassword}, {"deviceName", "Laptop"}});
    a.with_state([&](desktop::AccountState& state) {
      if (state.unlocked() == nullptr) throw std::runtime_error("registration left no session");
      secrets = state.session->secrets()->clone();
      vault_id = state.session->vault_id();
    });
  }

  // A further session of the same account, as another sign-in gives.
  account_session::AccountSession another_session() {
    auto client = desktop::account_client_for_origin();
    if (!client) throw std::runtime_error("client: " + client.error());
    auto session = account_session::AccountSession::login_with_secrets(std::move(*client), kEmail,
                                                                       secrets->clone());
    if (!session) throw std::runtime_error("sign-in: " + session.error());
    return std::move(*session);
  }

  testing_doubles::AccountServiceDouble service;
  testing_support::FakeClock clock;
  Device a{clock};
  Device b{clock};
  std::optional<account::UnlockSecrets> secrets;
  std::string vault_id;
};

}  // namespace desktop_test
