// The AutoFill model over the real client against the desktop program's own
// AutoFill channel service, with an account signed in on the account service
// double: a save that lands in the account's personal vault (asked on the
// sheet where the level says so), a passkey created and then asserted (the
// assertion checked with the registered public key), one-time codes, and
// the session ending while the model waits on the desktop program.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../../desktop/tests/account/account_fixture.hpp"
#include "channel_rig.hpp"
#include "vault_core/passkey.hpp"
#include "vault_core/totp.hpp"
#include "webauthn_check.hpp"

namespace {

using namespace std::chrono_literals;
using autofill::AutoFillModel;
using Phase = AutoFillModel::Phase;
using FillLevel = browser_settings::FillLevel;
using desktop::PromptKind;

constexpr const char* site = "https://example.com";
constexpr const char* totp_secret = "JBSWY3DPEHPK3PXPJBSWY3DP";
const autofill::Bytes client_data_hash(32, 9);

class AutoFillAccountChannel : public desktop_test::AccountCommands {
 protected:
  void SetUp() override {
    register_account();
    ASSERT_TRUE(signed_in());
    vault_id = ok("account_status")["vault_id"];
    rig.attach(context.native, shell);
    rig.start_serving();
  }

  // A login of the page straight into the personal vault; its id.
  std::string add_login(std::string_view username, bool with_code) {
    auto record = login_record("Mail");
    record.username = core::SecretText(username);
    if (with_code) record.extra.emplace("totp", core::SecretText(totp_secret));
    return with_state([&](desktop::AccountState& state) {
      auto created = state.link_vault()->create_record(record);
      EXPECT_TRUE(created) << created.error();
      return created.value_or("");
    });
  }
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const auto& item : service.items(vault_id)) ids.push_back(item.id);
    return ids;
  }
  // The sheets asked so far with the title of `kind`.
  std::size_t sheets_of(PromptKind kind) {
    const std::string title(desktop::confirm_prompt(kind).title);
    return std::ranges::count_if(shell->sheets, [&](const auto& s) { return s.title == title; });
  }

  testing_autofill::ChannelRig rig;
  std::string vault_id;
};

TEST_F(AutoFillAccountChannel, ASaveLandsInThePersonalVaultAndIsFilledBack) {
  struct Case {
    FillLevel level;
    std::string user;
    std::size_t save_sheets;  // how often the level asks before saving
  };
  const Case cases[] = {{FillLevel::convenient, "carol", 0}, {FillLevel::strict, "dora", 1}};
  shell->sheet_auto_answer = 1001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    rig.set_level(c.level);
    const std::size_t saves_asked = sheets_of(PromptKind::saving);
    const std::vector<std::string> before = stored_ids();
    rig.load(site);
    ASSERT_TRUE(rig.settled(Phase::rows)) << rig.model.message.value_or("");
    EXPECT_TRUE(rig.model.rows.empty() == before.empty());
    const std::string title = rig.model.suggestedTitle();
    rig.model.saveUsername = c.user;
    rig.model.savePassword = core::SecretText("pw-" + c.user);
    rig.model.save();
    ASSERT_TRUE(rig.settled(Phase::done)) << rig.model.message.value_or("");
    EXPECT_EQ(rig.finished.back(), c.user + "/pw-" + c.user);
    EXPECT_EQ(sheets_of(PromptKind::saving) - saves_asked, c.save_sheets);

    // On the service at once, and offered and filled on the next request.
    const std::vector<std::string> after = stored_ids();
    ASSERT_EQ(after.size(), before.size() + 1);
    rig.load(site);
    ASSERT_TRUE(rig.settled(Phase::rows)) << rig.model.message.value_or("");
    auto row = std::ranges::find(rig.model.rows, c.user, &autofill::Candidate::username);
    ASSERT_NE(row, rig.model.rows.end());
    EXPECT_EQ(row->title, title);
    EXPECT_NE(std::ranges::find(after, row->id), after.end());
    rig.model.fill(*row);
    ASSERT_TRUE(rig.settled(Phase::done)) << rig.model.message.value_or("");
    EXPECT_EQ(rig.finished.back(), c.user + "/pw-" + c.user);
  }
}

TEST_F(AutoFillAccountChannel, APasskeyCreatedThenAssertedVerifiesWithItsPublicKey) {
  rig.set_level(FillLevel::convenient);
  std::optional<autofill::PasskeyRegistrationCredential> made;
  rig.model.finishRegistration = [&](const auto& credential) { made = credential; };
  rig.model.reset();
  rig.model.origin = site;
  rig.model.passkeyJob = AutoFillModel::Registration{"example.com", "Example",        "alice",
                                                     {1, 2, 3},     client_data_hash, {-7}};
  rig.model.load();
  ASSERT_TRUE(rig.settled(Phase::rows)) << rig.model.message.value_or("");
  rig.model.createPasskey();
  ASSERT_TRUE(rig.settled(Phase::done)) << rig.model.message.value_or("");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->relyingParty, "example.com");
  EXPECT_EQ(made->credentialID.size(), passkey::kCredentialIdBytes);
  ASSERT_EQ(stored_ids().size(), 1u) << "the passkey is an item of the personal vault";

  // The public key the registration stored beside the credential.
  std::string public_key;
  with_state([&](desktop::AccountState& state) {
    for (const auto& item : state.link_vault()->list_items()) {
      if (item.record && item.record->extra.contains("public_key"))
        public_key = std::string(item.record->extra.at("public_key").view());
    }
  });
  auto point = passkey::b64_decode(public_key);
  ASSERT_TRUE(point) << point.error();

  std::optional<autofill::PasskeyAssertionCredential> asserted;
  rig.model.finishPasskey = [&](const auto& credential) { asserted = credential; };
  rig.model.reset();
  rig.model.origin = site;
  rig.model.passkeyJob = AutoFillModel::Assertion{"example.com", client_data_hash, {}};
  rig.model.load();
  ASSERT_TRUE(rig.settled(Phase::rows)) << rig.model.message.value_or("");
  ASSERT_EQ(rig.model.passkeyRows.size(), 1u);
  EXPECT_EQ(rig.model.passkeyRows[0].title, "Example");
  EXPECT_EQ(rig.model.passkeyRows[0].user_name, "alice");
  rig.model.assertPasskey(rig.model.passkeyRows[0]);
  ASSERT_TRUE(rig.settled(Phase::done)) << rig.model.message.value_or("");
  ASSERT_TRUE(asserted.has_value());
  EXPECT_EQ(asserted->credentialID, made->credentialID);
  EXPECT_EQ(asserted->userHandle, (autofill::Bytes{1, 2, 3}));
  EXPECT_EQ(asserted->clientDataHash, client_data_hash);
  EXPECT_TRUE(testing_support::assertion_verifies(point->span(), asserted->authenticatorData,
                                                  client_data_hash, asserted->signature));
  // Signed for another client data hash, it does not verify.
  EXPECT_FALSE(testing_support::assertion_verifies(point->span(), asserted->authenticatorData,
                                                   autofill::Bytes(32, 8), asserted->signature));

  // The system's allowed credentials narrow the rows to the ones named.
  for (const auto& [allowed, rows] :
       {std::pair{made->credentialID, 1u}, std::pair{autofill::Bytes(32, 1), 0u}}) {
    rig.model.reset();
    rig.model.origin = site;
    rig.model.passkeyJob = AutoFillModel::Assertion{"example.com", client_data_hash, {allowed}};
    rig.model.load();
    ASSERT_TRUE(rig.settled(Phase::rows)) << rig.model.message.value_or("");
    EXPECT_EQ(rig.model.passkeyRows.size(), rows);
  }
}

TEST_F(AutoFillAccountChannel, OneTimeCodesAreOfferedForLoginsWithASecretAndFilled) {
  rig.set_level(FillLevel::convenient);
  add_login("plain", false);
  const std::string coded = add_login("coded", true);
  std::optional<std::string> code;
  rig.model.finishCode = [&](const core::SecretText& c) { code = std::string(c.view()); };
  rig.load(site, /*codes=*/true);
  ASSERT_TRUE(rig.settled(Phase::rows)) << rig.model.message.value_or("");
  ASSERT_EQ(rig.model.rows.size(), 1u);
  EXPECT_EQ(rig.model.rows[0].id, coded);

  auto secret = totp::Totp::parse(totp_secret);
  ASSERT_TRUE(secret) << secret.error();
  const std::string before(secret->code_now().code.view());
  rig.model.fillCode(rig.model.rows[0]);
  ASSERT_TRUE(rig.settled(Phase::done)) << rig.model.message.value_or("");
  const std::string after(secret->code_now().code.view());
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(*code == before || *code == after) << *code;
}

// The session ends while the fill waits on the strict level's sheet: the
// confirmation releases nothing, and the next request waits for an unlock.
// A session that idled out just then is cancelled with a reply; one signed
// out is a closed session, ended without a reply.
struct SessionEnd {
  const char* name;
  bool sign_out;
  const char* message;
};

class SessionEndingChannel : public AutoFillAccountChannel,
                             public ::testing::WithParamInterface<SessionEnd> {
 protected:
  void end_session() {
    if (GetParam().sign_out) {
      ok("account_logout");
      return;
    }
    // Idle for the account's whole limit, well within the request's own.
    with_state([&](desktop::AccountState& state) {
      state.last_activity_at = clock.uptime_now() - desktop::account_idle_limit;
    });
  }
};

TEST_P(SessionEndingChannel, ReleasesNothingAndTheNextRequestWaitsForAnUnlock) {
  add_login("bob", false);
  rig.set_level(FillLevel::strict);
  rig.load(site);
  rig.answer_next_sheet(0, 1);
  ASSERT_TRUE(rig.settled(Phase::rows)) << rig.model.message.value_or("");
  ASSERT_EQ(rig.model.rows.size(), 1u);
  rig.model.fill(rig.model.rows[0]);
  ASSERT_TRUE(rig.run_until([&] { return shell->sheet_count() == 2; }));
  end_session();
  if (shell->sheets[1].open) shell->answer_sheet(1, 1001);
  ASSERT_TRUE(rig.run_until([&] { return rig.model.phase == Phase::rows && rig.model.message; }));
  EXPECT_EQ(rig.model.message, GetParam().message);
  EXPECT_TRUE(rig.finished.empty());

  rig.load(site);
  ASSERT_TRUE(rig.settled(Phase::locked)) << rig.model.message.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionEndingChannel,
                         ::testing::Values(SessionEnd{"SignedOut", true, "连接 Quillet 失败：读取"},
                                           SessionEnd{"IdleExpired", false,
                                                      "已在 Quillet 中取消。"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
