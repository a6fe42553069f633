// The account commands through the dispatcher: the local commands' fixture
// (real engine, fake clock, recording window system, private data
// directory) with the real account state in place of the stub, and the
// account service double on 127.0.0.1 as the configured origin.
#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "../core/local_commands_fixture.hpp"
#include "account_service_double.hpp"
#include "desktop/account_road.hpp"
#include "desktop/account_state.hpp"
#include "desktop/biometric_record.hpp"

namespace desktop_test {

inline constexpr std::string_view kEmail = "ada@example.com";

class AccountCommands : public LocalCommands {
 protected:
  AccountCommands() {
    ::setenv("PM_ACCOUNT_ORIGIN", service.origin().c_str(), 1);
    auto state = std::make_unique<desktop::AccountState>();
    state->set_data_dir(data_dir());
    (**context.native->lock()).account = std::move(state);
    account = nullptr;  // the stub is gone
  }
  ~AccountCommands() override { ::unsetenv("PM_ACCOUNT_ORIGIN"); }

  // Runs `f(AccountState&)` under the state lock.
  template <class F>
  decltype(auto) with_state(F&& f) {
    auto guard = context.native->lock();
    return std::forward<F>(f)(*desktop::account_state(**guard));
  }

  static std::string args(const nlohmann::json& object) { return object.dump(); }

  // The answer's JSON text, or the message of a refused call.
  std::string outcome(std::string_view name, std::string_view args_json = "{}") {
    auto answer = call(name, args_json);
    return answer ? std::string(answer->view()) : answer.error();
  }

  // A registration ticket for the address, through the two code commands.
  void verify(std::string_view email = kEmail) {
    ok("account_request_code", args({{"email", email}}));
    const auto code = service.code_for(email);
    ASSERT_TRUE(code.has_value());
    ok("account_verify_code", args({{"email", email}, {"code", *code}}));
  }

  // A new account, signed in on this device; its RegistrationResult. Its
  // unlock secrets are kept for `renew_session`.
  nlohmann::json register_account(std::string_view email = kEmail) {
    verify(email);
    auto result = ok("account_register",
                     args({{"email", email}, {"master", kMaster}, {"deviceName", "Laptop"}}));
    with_state([&](desktop::AccountState& state) {
      if (state.unlocked() == nullptr) return;
      kept_email = state.session->email();
      kept_secrets = state.session->secrets()->clone();
    });
    return result;
  }

  desktop::Answer sign_in(std::string_view secret_key, std::string_view email = kEmail,
                          std::string_view master = kMaster) {
    return call("account_login",
                args({{"email", email}, {"master", master}, {"secretKey", secret_key}}));
  }

  // A new session of the registered account, made from its kept unlock
  // secrets (no key derivation), installed as a sign-in would and active now.
  void renew_session() {
    ASSERT_TRUE(kept_secrets.has_value());
    with_state([&](desktop::AccountState& state) {
      auto client = desktop::account_client_for_origin();
      ASSERT_TRUE(client.has_value());
      auto fresh = account_session::AccountSession::login_with_secrets(
          std::move(*client), kept_email, kept_secrets->clone());
      ASSERT_TRUE(fresh.has_value()) << fresh.error();
      state.install_session(std::move(*fresh));
      state.record_activity(clock);
    });
  }

  bool signed_in() {
    return with_state([](desktop::AccountState& state) { return state.unlocked() != nullptr; });
  }

  std::filesystem::path journal() const { return data_dir() / "account-journal.json"; }
  std::filesystem::path biometric_file() const { return data_dir() / "biometric-unlock.json"; }

  // A biometric record for this e-mail and origin, as an enabled biometric
  // unlock leaves it (sealing the registered account's unlock secrets).
  void place_biometric_record(std::string_view email, std::string_view origin) {
    ASSERT_TRUE(kept_secrets.has_value());
    const std::vector<unsigned char> blob(82, 1), sealed(125, 2), secret(32, 3);
    auto record =
        biometric::build_biometric_record(email, origin, blob, sealed, secret, *kept_secrets);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(biometric::save_biometric_record(data_dir(), *record).has_value());
  }

  // A shared vault as the shared-vault commands leave it opened.
  void open_shared_vault(std::string_view id) {
    auto key = account::DerivedVaultKey::from_bytes(std::vector<unsigned char>(32, 7));
    ASSERT_TRUE(key.has_value());
    with_state([&](desktop::AccountState& state) {
      state.shared_vaults.emplace(
          std::string(id),
          account_session::SharedVault{
              std::string(id), "owner", "write", {}, std::nullopt, std::move(*key)});
    });
  }
  std::size_t shared_vault_count() {
    return with_state([](desktop::AccountState& state) { return state.shared_vaults.size(); });
  }

  static account_session::AccountRecord login_record(std::string_view title) {
    account_session::AccountRecord record;
    record.title = core::SecretText(title);
    record.username = core::SecretText("ada");
    record.password = core::SecretText("hunter2");
    record.url = core::SecretText("https://example.com");
    return record;
  }

  testing_doubles::AccountServiceDouble service;
  std::string kept_email;
  std::optional<account::UnlockSecrets> kept_secrets;
};

}  // namespace desktop_test
