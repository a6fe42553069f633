// One-time codes of the account's logins: which logins a page is offered,
// and the code of one of them now.
#include "vault_client/otp.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "account_vault_double.hpp"
#include "expect_error.hpp"
#include "vault_client/link_query.hpp"

namespace {

using account_session::AccountRecord;
using testing_doubles::AccountVaultDouble;

// The default base32 TOTP secret; expected codes are computed from it through totp::Totp::parse
// rather than written out.
constexpr std::string_view kSecret = "JBDUJ6KNLOQU7WGFHDTLU1RE";
// The page origin in serialised form: lower-case host, no trailing slash, default port left out.
constexpr std::string_view kSite = "https://example.com";

// A login carrying a totp extra; the password is fixed, and an empty kind counts as a login.
AccountRecord login(std::string_view title, std::string_view username, std::string_view url,
                    std::string_view secret = kSecret, std::string_view kind = "") {
  AccountRecord record;
  record.title = core::SecretText(title);
  record.username = core::SecretText(username);
  record.password = core::SecretText("pw");
  record.url = core::SecretText(url);
  record.kind = core::SecretText(kind);
  record.extra.emplace("totp", core::SecretText(secret));
  return record;
}

std::vector<std::string> titles(const std::vector<otp::Candidate>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.emplace_back(row.title.view());
  return out;
}

// The code now, allowing for a period boundary between the two readings.
void expect_current_code(const totp::Code& got, std::string_view secret) {
  // Codes are taken for the previous second and the current one, so the code only needs to match
  // either.
  auto parsed = totp::Totp::parse(secret);
  ASSERT_TRUE(parsed);
  const auto before = parsed->code_at(static_cast<std::uint64_t>(std::time(nullptr)) - 1);
  const auto after = parsed->code_at(static_cast<std::uint64_t>(std::time(nullptr)));
  EXPECT_TRUE(got.code == before.code || got.code == after.code) << got.code.view();
  EXPECT_EQ(got.period, parsed->period);
  // remaining is the number of seconds left in the current period, from 1 up to the period itself.
  EXPECT_GE(got.remaining, 1u);
  EXPECT_LE(got.remaining, got.period);
}

TEST(OtpCandidates, ListsThePagesLoginsWithSecretsInTitleOrder) {
  AccountVaultDouble account;
  account.add(login("b", "u", "https://example.com/login"));
  account.add(login("B", "u", "https://example.com"));
  account.add(login("a", "z", "https://example.com/"));
  account.add(login("a", "y", "https://EXAMPLE.com/x"));
  // A secret made only of spaces counts as no secret.
  account.add(login("blank secret", "u", "https://example.com", "   "));
  account.add(login("other port", "u", "https://example.com:8443"));
  account.add(login("other site", "u", "https://sub.example.com"));
  account.add(login("not a login", "u", "https://example.com", kSecret, "api_key"));
  account.add(login("unknown kind counts as login", "u", "https://example.com", kSecret, "x"));
  AccountRecord without;
  without.title = core::SecretText("no secret");
  without.url = core::SecretText("https://example.com");
  account.add(std::move(without));
  account.add_sealed();

  auto rows = otp::candidates(account, kSite);
  ASSERT_TRUE(rows) << rows.error();
  // Titles sort in byte order, so upper-case B comes before a and b. The two a rows order by
  // username, y before z. Stored urls match after normalising, so a path, a trailing slash or an
  // upper-case host still match. Another port, a subdomain, the api_key kind, a missing or blank
  // secret and the sealed item are left out.
  EXPECT_EQ(titles(*rows),
            (std::vector<std::string>{"B", "a", "a", "b", "unknown kind counts as login"}));
  EXPECT_EQ((*rows)[1].username, "y");
  EXPECT_EQ((*rows)[2].username, "z");
  for (const auto& row : *rows) {
    EXPECT_EQ(row.origin, kSite);
    // Each row carries the requested origin and the revision given to add, 1 by default.
    EXPECT_EQ(row.revision, 1u);
  }
}

TEST(OtpCandidates, EqualTitlesAndUsernamesSortById) {
  AccountVaultDouble account;
  // The second argument of add sets the revision. With equal title and username, the id decides,
  // and the first one added sorts first here.
  const std::string first = account.add(login("same", "u", "https://example.com"), 3);
  const std::string second = account.add(login("same", "u", "https://example.com"), 7);
  auto rows = otp::candidates(account, kSite);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, first);
  EXPECT_EQ((*rows)[1].id, second);
  EXPECT_EQ((*rows)[1].revision, 7u);
}

TEST(OtpCandidates, OriginMustBeInItsSerialisedForm) {
  AccountVaultDouble account;
  account.add(login("a", "u", "https://example.com"));
  // The origin argument must already be in serialised form: a trailing slash, an upper-case host
  // or an explicit default port gives invalid_site, unlike stored urls.
  for (std::string_view origin :
       {"https://example.com/", "https://EXAMPLE.com", "https://example.com:443"})
    EXPECT_ERROR(otp::candidates(account, origin), otp::invalid_site) << origin;
  // What does not read as an origin at all keeps the origin rule's own text.
  EXPECT_ERROR(otp::candidates(account, "http://example.com"), browser_fill::target_refusal);
}

TEST(Otp, EveryOperationNeedsAnOpenSession) {
  // Signed out and locked, signed in but locked, or unlocked but signed out: each of the three
  // operations returns session_closed.
  for (auto [signed_in, unlocked] : {std::pair{false, false}, {true, false}, {false, true}}) {
    AccountVaultDouble account;
    const std::string id = account.add(login("a", "u", "https://example.com"));
    account.is_signed_in = signed_in;
    account.is_unlocked = unlocked;
    EXPECT_ERROR(otp::candidates(account, kSite), otp::session_closed);
    EXPECT_ERROR(otp::code(account, id, 1, kSite), otp::session_closed);
    EXPECT_ERROR(otp::code_any_site(account, id), otp::session_closed);
  }
}

TEST(OtpCode, GivesTheCurrentCodeOfTheListedItem) {
  AccountVaultDouble account;
  const std::string id =
      account.add(login("a", "u", "https://example.com/path",
                        "otpauth://totp/x?secret=" + std::string(kSecret) + "&digits=8&period=60"),
                  4);
  // The item is stored at revision 4 with an otpauth URI of 8 digits and a 60 s period, and the
  // call must name that revision.
  auto code = otp::code(account, id, 4, kSite);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->code.size(), 8u);
  expect_current_code(*code,
                      "otpauth://totp/x?secret=" + std::string(kSecret) + "&digits=8&period=60");
}

TEST(OtpCode, KindIsNotTestedButEverythingElseIs) {
  AccountVaultDouble account;
  // otp::code does not check the kind, so an api_key item gives a code even though candidates
  // would not list it.
  const std::string key = account.add(login("key", "u", "https://example.com", kSecret, "api_key"));
  auto code = otp::code(account, key, 1, kSite);
  ASSERT_TRUE(code) << code.error();
  expect_current_code(*code, kSecret);

  const std::string changed = account.add(login("a", "u", "https://example.com"));
  // change raises the revision to 2, so revision 1 is stale; the last call, which passes 2,
  // succeeds.
  account.change(changed, login("a", "u", "https://example.com"));
  const std::string blank = account.add(login("a", "u", "https://example.com", " \t "));
  const std::string elsewhere = account.add(login("a", "u", "https://other.example"));
  const std::string conflicted = account.add(login("a", "u", "https://example.com"));
  account.conflicts.insert(conflicted);
  const std::string sealed = account.add_sealed();
  struct Case {
    std::string_view name;
    std::string id;
    std::uint64_t revision;
  } cases[] = {
      {"revision changed since listing", changed, 1},
      {"blank secret", blank, 1},
      {"another site", elsewhere, 1},
      {"conflicted", conflicted, 1},
      {"sealed", sealed, 1},
      {"unknown id", "00000000-0000-4000-8000-999999999999", 1},
      {"revision beyond the signed range", key, 1ull << 32 | 1},
  };
  // The last case passes 1 << 32 | 1, whose low 32 bits equal the stored revision 1, and it is
  // still refused as gone.
  for (const auto& c : cases)
    EXPECT_ERROR(otp::code(account, c.id, c.revision, kSite), otp::item_gone) << c.name;
  EXPECT_TRUE(otp::code(account, changed, 2, kSite));
}

TEST(OtpCode, SecretsThatDoNotParseKeepTheirOwnText) {
  AccountVaultDouble account;
  const std::string hotp =
      account.add(login("a", "u", "https://example.com", "otpauth://hotp/x?secret=JBSWY3DP"));
  const std::string bad = account.add(login("b", "u", "https://example.com", "not base32!"));
  // An hotp URI and a non-base32 string give the totp parser's own error texts, not item_gone.
  EXPECT_ERROR(otp::code(account, hotp, 1, kSite), totp::kTotpOnly);
  EXPECT_ERROR(otp::code_any_site(account, hotp), totp::kTotpOnly);
  EXPECT_ERROR(otp::code(account, bad, 1, kSite), totp::kInvalidSecret);
}

TEST(OtpCodeAnySite, SkipsSiteRevisionAndKindButNeedsASecret) {
  AccountVaultDouble account;
  // A secure note with no username or url at revision 9: code_any_site takes only an id, so site,
  // revision and kind play no part.
  AccountRecord note = login("note", "", "", kSecret, "secure_note");
  const std::string id = account.add(std::move(note), 9);
  auto code = otp::code_any_site(account, id);
  ASSERT_TRUE(code) << code.error();
  expect_current_code(*code, kSecret);

  const std::string blank = account.add(login("a", "u", "https://example.com", ""));
  const std::string sealed = account.add_sealed();
  // An empty secret, a sealed item and an unknown id all give item_gone.
  EXPECT_ERROR(otp::code_any_site(account, blank), otp::item_gone);
  EXPECT_ERROR(otp::code_any_site(account, sealed), otp::item_gone);
  EXPECT_ERROR(otp::code_any_site(account, "missing"), otp::item_gone);
}

}  // namespace
