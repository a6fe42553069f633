// From no account to a signed-in one and back, against the account double:
// codes and tickets, registration, sign-in with the biometric record check
// and the journal's replay, status, lock and sign-out.
#include <gmock/gmock.h>

#include "account_fixture.hpp"
#include "desktop/emergency_kit.hpp"
#include "vault_core/secret_key.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::AccountState;
using desktop_test::kEmail;
using ::testing::HasSubstr;

// Compared as raw text, so key order and the nulls both matter. Lock and status answer this form
// whenever there is no session.
constexpr std::string_view signed_out_status =
    R"({"signed_in":false,"email":null,"account_id":null,"vault_id":null,"items":0,"conflicts":0})";

class SignInCommands : public desktop_test::AccountCommands {
 protected:
  std::string journal_email() {
    // This throws if the journal is not valid JSON.
    return nlohmann::json::parse(desktop_test::read_file(journal()))["email"];
  }
};

TEST_F(SignInCommands, RegistrationSpendsOneVerifiedTicketAndGivesTheKit) {
  const std::string typed = "Ada@Example.com";
  const std::string registration =
      args({{"email", typed}, {"master", desktop_test::kMaster}, {"deviceName", "Laptop"}});
  // Registering before any verification is refused locally, without sending a request.
  EXPECT_ERROR(call("account_register", registration), "请先完成邮箱验证。");
  EXPECT_TRUE(service.log().empty());

  // A failed verification keeps the ticket of the earlier one.
  verify(typed);
  // The wrong code fails, but the ticket from the earlier successful verification survives, so the
  // registration below succeeds.
  EXPECT_ERROR(call("account_verify_code", args({{"email", typed}, {"code", "000000"}})),
               "invalid_code");
  const auto result = ok("account_register", registration);

  const auto status = ok("account_status");
  EXPECT_TRUE(status["signed_in"].get<bool>());
  // The account keeps the lower-case address while the kit keeps the typed one.
  EXPECT_EQ(status["email"], "ada@example.com");
  EXPECT_EQ(result["account_id"], status["account_id"]);
  EXPECT_EQ(result["vault_id"], status["vault_id"]);
  const std::string secret_key = result["secret_key"];
  // The returned Secret Key has to be in a form the parser accepts.
  EXPECT_TRUE(account::SecretKey::parse(secret_key).has_value()) << secret_key;
  // The kit shows the e-mail as typed.
  EXPECT_EQ(result["kit"], std::string(desktop::emergency_kit_text(typed, secret_key).view()));
  EXPECT_EQ(journal_email(), "ada@example.com");

  const auto requests = service.log().size();
  // A successful registration spends the ticket, so a second attempt is refused locally.
  EXPECT_ERROR(call("account_register", registration), "请先完成邮箱验证。");
  EXPECT_EQ(service.log().size(), requests) << "the ticket is spent";
}

TEST_F(SignInCommands, AFailedRegistrationSpendsTheTicketAndAFailedFirstSyncDoesNot) {
  verify();
  testing_doubles::Fault refused;
  refused.status = 500;
  // `before_change` makes the double refuse without creating the account.
  refused.before_change = true;
  service.script("POST", "account/init", refused);
  const std::string registration =
      args({{"email", kEmail}, {"master", desktop_test::kMaster}, {"deviceName", "Laptop"}});
  EXPECT_FALSE(call("account_register", registration).has_value());
  service.clear_faults();
  // A registration the service refused still spent the ticket.
  EXPECT_ERROR(call("account_register", registration), "请先完成邮箱验证。");

  verify();
  // A fresh ticket, with the first round of changes refused this time. Registration succeeds
  // regardless and leaves the account signed in.
  service.script("GET", "sync/changes", refused);
  const auto result = ok("account_register", registration);
  EXPECT_TRUE(result.contains("kit"));
  EXPECT_THAT(outcome("account_status"), HasSubstr(R"("signed_in":true)"));
}

TEST_F(SignInCommands, ANewSessionReplacesTheOldOneAndItsSharedVaults) {
  const auto first = register_account("first@example.com");
  // A shared vault is opened under the first account so the switch has something to clear.
  open_shared_vault("team");
  register_account("second@example.com");
  EXPECT_EQ(shared_vault_count(), 0U) << "the first account's opened vaults must go with it";
  EXPECT_EQ(journal_email(), "second@example.com");

  // A vault is opened under the second account, then the first signs in again, and that switch
  // clears the table as well.
  open_shared_vault("team");
  ASSERT_TRUE(sign_in(first["secret_key"].get<std::string>(), "first@example.com").has_value());
  EXPECT_EQ(shared_vault_count(), 0U);
  EXPECT_EQ(ok("account_status")["email"], "first@example.com");
}

TEST_F(SignInCommands, TheBiometricRecordStaysOnlyForTheSameAccountAndService) {
  const auto registered = register_account();
  const std::string secret_key = registered["secret_key"];
  const std::string origin = service.origin();

  // A malformed key answers before anything else happens.
  place_biometric_record("someone@example.com", origin);
  const auto requests = service.log().size();
  // A malformed key is refused before any request goes out and before the record is checked, so
  // the record is left in place.
  EXPECT_ERROR(sign_in("PM-not-a-key"), "Secret Key 格式不正确。");
  EXPECT_EQ(service.log().size(), requests);
  EXPECT_TRUE(std::filesystem::exists(biometric_file()));

  struct Row {
    std::string record_email;
    std::string record_origin;
    std::string typed;
    bool stays;
  };
  // A record for another address goes, and so does a record for another service origin. A record
  // for the same account survives even when the address is typed in upper case with spaces around
  // it.
  const Row rows[] = {
      {"someone@example.com", origin, std::string(kEmail), false},
      {std::string(kEmail), "https://elsewhere.example", std::string(kEmail), false},
      {std::string(kEmail), origin, "  ADA@EXAMPLE.COM ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record_email + " " + row.record_origin + " typed '" + row.typed + "'");
    place_biometric_record(row.record_email, row.record_origin);
    // The check comes before the password is tried.
    EXPECT_FALSE(sign_in(secret_key, row.typed, "a wrong master password").has_value());
    EXPECT_EQ(std::filesystem::exists(biometric_file()), row.stays);
  }
}

TEST_F(SignInCommands, LockThenSignInReplaysTheJournalAndPushesPendingChanges) {
  const auto registered = register_account();
  with_state([&](AccountState& state) {
    // The item is only staged locally, which the empty service below confirms.
    ASSERT_TRUE(account_session::stage_new_item(state.session->personal(), login_record("Mail")));
  });
  place_biometric_record(kEmail, service.origin());
  // Locking answers with the signed-out form.
  EXPECT_EQ(raw("account_lock"), signed_out_status);
  EXPECT_TRUE(std::filesystem::exists(biometric_file())) << "lock keeps the record";
  const auto vault_id = registered["vault_id"].get<std::string>();
  EXPECT_TRUE(service.items(vault_id).empty());

  auto status = sign_in(registered["secret_key"].get<std::string>());
  ASSERT_TRUE(status.has_value()) << status.error();
  // Signing in replayed the journal's staged item and pushed it to the service.
  EXPECT_EQ(nlohmann::json::parse(status->view())["items"], 1);
  EXPECT_EQ(service.items(vault_id).size(), 1U) << "the replayed change went out";

  // A damaged journal is passed over: the sign-in starts from the service.
  ok("account_lock");
  // "{" is not valid JSON.
  desktop_test::write_file(journal(), "{", 0600);
  status = sign_in(registered["secret_key"].get<std::string>());
  ASSERT_TRUE(status.has_value()) << status.error();
  // The damaged journal was skipped, and the one item still came from the service.
  EXPECT_EQ(nlohmann::json::parse(status->view())["items"], 1);
}

TEST_F(SignInCommands, ASignInWhoseFirstSyncFailsStaysUntilIdle) {
  const auto registered = register_account();
  ok("account_lock");
  testing_doubles::Fault refused;
  refused.status = 500;
  service.script("GET", "sync/changes", refused);
  auto signed_in_answer = sign_in(registered["secret_key"].get<std::string>());
  // The answer is an error, but the session installed before the failed round stays signed in.
  ASSERT_FALSE(signed_in_answer.has_value());
  service.clear_faults();

  EXPECT_THAT(outcome("account_status"), HasSubstr(R"("signed_in":true)"));
  // The status calls do not count as activity: the session ends exactly 300 seconds after the
  // sign-in, 299 plus 1.
  clock.advance(299s);
  EXPECT_THAT(outcome("account_status"), HasSubstr(R"("signed_in":true)"));
  clock.advance(1s);
  EXPECT_EQ(raw("account_status"), signed_out_status);
}

TEST_F(SignInCommands, SignOutClearsTheDeviceEvenWhenTheServiceIsUnreachable) {
  register_account();
  place_biometric_record(kEmail, service.origin());
  const std::string token = with_state(
      [](AccountState& s) { return std::string(s.session->auth_grant().value()->token.view()); });
  testing_doubles::Fault unreachable;
  // The request is dropped before it reaches the service, which gives the network error.
  unreachable.drop = true;
  unreachable.before_change = true;
  service.script("POST", "logout", unreachable);
  EXPECT_ERROR(call("account_logout"), "account_network_error");
  // Even so, the device signs out and deletes both the journal and the biometric record.
  EXPECT_EQ(raw("account_status"), signed_out_status);
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_FALSE(std::filesystem::exists(biometric_file()));
  EXPECT_TRUE(service.token_open(token)) << "the service never heard of it";

  // Signed in again, the sign-out reaches the service and the token is over.
  service.clear_faults();
  // After signing in again, with faults cleared, a sign-out reaches the service and the new token
  // is closed.
  renew_session();
  const std::string second = with_state(
      [](AccountState& s) { return std::string(s.session->auth_grant().value()->token.view()); });
  EXPECT_EQ(raw("account_logout"), "null");
  EXPECT_FALSE(service.token_open(second));
}

TEST_F(SignInCommands, SignOutWithoutASessionOnlyDeletesTheBiometricRecord) {
  register_account();
  ok("account_lock");
  place_biometric_record(kEmail, service.origin());
  const auto requests = service.log().size();
  // With no session there is nothing to send. The journal is kept and only the biometric record is
  // deleted.
  EXPECT_EQ(raw("account_logout"), "null");
  EXPECT_EQ(service.log().size(), requests);
  EXPECT_TRUE(std::filesystem::exists(journal()));
  EXPECT_FALSE(std::filesystem::exists(biometric_file()));
}

TEST_F(SignInCommands, StatusAndLockWithoutASessionAnswerTheSignedOutForm) {
  // With no account at all, both commands answer with the signed-out form.
  EXPECT_EQ(raw("account_status"), signed_out_status);
  EXPECT_EQ(raw("account_lock"), signed_out_status);
}

}  // namespace
