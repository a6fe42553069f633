/*
 * Covers the pieces behind picking a stored item for a site. site_key reduces an address to its
 * registrable domain or its IP host. PickHint::from_value reads trimmed text members from a JSON
 * hint. rank_candidates gives each candidate one integer "score" and orders the list.
 * pick_candidate builds a candidate object from an account record without its secret fields. The
 * helpers json and text_of parse fixture text and read text members.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vault_client/generic_json.hpp"
#include "vault_client/pick_candidates.hpp"

namespace {

using account_session::PickHint;
using account_session::rank_candidates;
using account_session::site_key;

// A parse failure is recorded as a non-fatal failure that names the text, and null is returned so
// the rest of the test still runs.
record::Value json(std::string_view text) {
  auto value = record::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : record::Value::null();
}

// Returns an empty string when the member is missing or is not text, so a bad id shows up as "" in
// the order check.
std::string text_of(const record::Value& object, std::string_view key) {
  const record::Value* member = object.find(key);
  return member != nullptr && member->is_text() ? std::string(member->text_view()) : "";
}

TEST(SiteKey, IsTheRegistrableDomainOrTheAddressOfTheHost) {
  struct Case {
    std::string_view address;
    std::optional<std::string> key;
  };
  // The cases show several rules: surrounding spaces, case and a trailing dot are dropped. Hex
  // IPv4 labels are read as numbers (0xcb is 203, 0x71 is 113). IPv6 is lowercased, zero runs are
  // compressed and the brackets are kept. A Unicode host and its ASCII form give the same key.
  const Case cases[] = {
      // Scheme, www label, path and a two-label public suffix.
      {"https://www.example.co.uk/login?next=1", "example.co.uk"},
      {"example.co.uk", "example.co.uk"},
      {"  https://a.b.Example.COM.  ", "example.com"},
      {"ftp://files.example.org/pub", "example.org"},
      {"accounts.example.com:8443/sign-in", "example.com"},
      {"https://münchen.de/", "xn--mnchen-3ya.de"},
      {"https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
      // No label before the suffix: the whole host.
      {"co.uk", "co.uk"},
      {"localhost:3000", "localhost"},
      // IP hosts: the address, never a port or a domain lookup.
      {"http://203.0.113.7:8080/admin", "203.0.113.7"},
      {"203.0.113.7", "203.0.113.7"},
      {"https://203.0.113.7./", "203.0.113.7"},
      {"http://0xcb.0x71.7.7/", "203.113.7.7"},
      {"https://[2001:DB8:0:0::1]:8443/x", "[2001:db8::1]"},
      // No site at all.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not an address", std::nullopt},
      {"https://.../", std::nullopt},
  };
  // Each failure message names the address that produced it.
  for (const Case& c : cases) EXPECT_EQ(site_key(c.address), c.key) << "address: " << c.address;
}

TEST(PickHint, ReadsTrimmedTextsAndIgnoresEverythingElse) {
  // Text members are trimmed, including the ideographic space U+3000 and the newline. A non-text
  // `kind` becomes an empty string instead of failing.
  const PickHint hint = PickHint::from_value(
      json(R"({"url":" https://example.com ","title":"\u3000Mail\n","kind":7})"));
  EXPECT_EQ(hint.url, "https://example.com");
  EXPECT_EQ(hint.title, "Mail");
  EXPECT_EQ(hint.kind, "");
  // Null, arrays, bare strings and an empty object all give a hint whose three fields are empty.
  for (std::string_view other : {"null", "[\"url\"]", "\"https://example.com\"", "{}"}) {
    const PickHint empty = PickHint::from_value(json(other));
    EXPECT_TRUE(empty.url.empty() && empty.title.empty() && empty.kind.empty()) << other;
  }
}

TEST(RankCandidates, ScoresSiteTitleAndKind) {
  struct Case {
    std::string_view name;
    PickHint hint;
    std::string_view candidate;
    std::uint64_t score;
  };
  // Matching ignores the www label, the path and the case of the title, so "mAiL" matches "MAIL"
  // and "mail".
  const PickHint full{"https://www.example.co.uk/login", "mAiL", "login"};
  // From the cases, a site match scores 4, a title match 2 and a kind match 1. All three give
  // 4+2+1=7. Another site gives 2+1=3. A subdomain with another kind gives 4+2=6.
  const Case cases[] = {
      {"all three", full, R"({"url":"example.co.uk","title":"Work MAIL box","kind":"login"})", 7},
      {"other site", full, R"({"url":"https://example.com","title":"Mail","kind":"login"})", 3},
      {"title in the middle, other kind", full,
       R"({"url":"https://mail.example.co.uk/","title":"My mail","kind":"server"})", 6},
      {"no url member", full, R"({"title":"Bank","kind":"credit_card"})", 0},
      {"url of spaces never matches an empty hint url", PickHint{"", "", ""},
       R"({"url":"   ","title":"x","kind":"login"})", 0},
      {"empty hint title gives no title score", PickHint{"", "", ""}, R"({"title":"Mail"})", 0},
      {"a misspelt hint kind counts as login", PickHint{"", "", "logni"}, R"({"kind":"login"})", 1},
      {"kind that is not a string", PickHint{"", "", "login"}, R"({"kind":["login"]})", 0},
      {"same IP address", PickHint{"http://203.0.113.7:8080/", "", ""},
       R"({"url":"https://203.0.113.7/login"})", 4},
      {"earlier scores are replaced", PickHint{"", "", ""},
       R"({"score":99,"title":"x","score":"98"})", 0},
  };
  for (const Case& c : cases) {
    std::vector<record::Value> list;
    list.push_back(json(c.candidate));
    const auto ranked = rank_candidates(c.hint, std::move(list));
    ASSERT_EQ(ranked.size(), 1u);
    const std::string written(client::write_generic(ranked[0]).view());
    // "score" must appear exactly once in the written output. The candidate's own "score" members
    // (99, then "98") are replaced, not kept next to the new one.
    EXPECT_EQ(written.find("\"score\""), written.rfind("\"score\"")) << c.name;
    const record::Value* score = ranked[0].find("score");
    ASSERT_NE(score, nullptr) << c.name;
    ASSERT_TRUE(score->is_integer()) << c.name;
    EXPECT_EQ(score->as_unsigned(), c.score) << c.name;
  }
}

// Expected order: score first, so "site" (4) leads despite its oldest date. Then the later
// updated_at. Then title bytes, where "Alpha" < "Same" < "alpha" because uppercase bytes sort
// first. Equal candidates keep their input order, first-tie before second-tie. A non-text date
// sorts last.
TEST(RankCandidates, OrdersByScoreThenLaterUpdateThenTitleBytesAndKeepsTies) {
  std::vector<record::Value> list;
  for (std::string_view c : {
           R"({"id":"old","title":"Zeta","updated_at":"2026-01-01T00:00:00.000Z"})",
           R"({"id":"lower","title":"alpha","updated_at":"2026-06-01T00:00:00.000Z"})",
           R"({"id":"first-tie","title":"Same","updated_at":"2026-06-01T00:00:00.000Z"})",
           R"({"id":"upper","title":"Alpha","updated_at":"2026-06-01T00:00:00.000Z"})",
           R"({"id":"second-tie","title":"Same","updated_at":"2026-06-01T00:00:00.000Z"})",
           R"({"id":"site","title":"Zeta","url":"example.com","updated_at":"2020-01-01"})",
           R"({"id":"no-date","title":"Alpha","updated_at":5})",
       })
    list.push_back(json(c));
  const auto ranked = rank_candidates(PickHint{"https://example.com", "", ""}, std::move(list));
  std::vector<std::string> ids;
  for (const record::Value& c : ranked) ids.push_back(text_of(c, "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"site", "upper", "first-tie", "second-tie", "lower",
                                           "old", "no-date"}));
}

TEST(PickCandidate, CarriesNoPasswordOrNotesAndNamesTheKind) {
  account_session::AccountRecord record;
  record.title = core::SecretText("Visa");
  record.password = core::SecretText("hunter2-secret");
  record.notes = core::SecretText("note-secret");
  record.kind = core::SecretText("credit_card");
  record.extra.emplace("card_number", core::SecretText("4111111111111111"));
  record.extra.emplace("cvv", core::SecretText("987"));
  record.updated_at = core::SecretText("2026-01-02T03:04:05.006Z");
  // Written members come out in byte order. The password, notes, CVV and full card number are all
  // absent; only "****1111", the last four card digits, appear as the subtitle.
  const auto card = account_session::pick_candidate("item-1", "vault-1", "", record);
  EXPECT_EQ(
      client::write_generic(card).view(),
      R"({"id":"item-1","kind":"credit_card","subtitle":"****1111","title":"Visa",)"
      R"("updated_at":"2026-01-02T03:04:05.006Z","url":"","username":"","vault_id":"vault-1",)"
      R"("vault_name":""})");

  // A kind the code does not know is written as "login".
  record.kind = core::SecretText("hovercraft");
  EXPECT_EQ(text_of(account_session::pick_candidate("i", "v", "Team", record), "kind"), "login");
}

}  // namespace
