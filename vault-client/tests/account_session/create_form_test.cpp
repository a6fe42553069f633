/*
 * Tests how CreateCardForm turns a loosely typed JSON object into a card record, and the two
 * helpers it uses for timestamps and editable fields. from_json only copies members that have the
 * expected type and leaves texts exactly as sent. to_record then checks the kind and its required
 * fields, drops extras that don't belong to the kind, and stamps the record from a clock. A
 * FakeClock makes the timestamps fixed, so the expected strings can be written out in full.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "vault_client/create_form.hpp"

namespace {

using account_session::CreateCardForm;

// A parse failure records a test failure and yields null, so the test goes on with an empty form
// instead of crashing.
record::Value json(std::string_view text) {
  auto value = record::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : record::Value::null();
}

// Copies the record's extras into a sorted map of plain strings so that whole sets can be compared
// at once.
std::map<std::string, std::string> extra_of(const account_session::AccountRecord& record) {
  std::map<std::string, std::string> out;
  for (const auto& [id, text] : record.extra) out.emplace(id, std::string(text.view()));
  return out;
}

// url 7 is a number and becomes empty. In extra, port 22 and auth null are dropped, leaving host
// and zz.
TEST(CreateCardForm, FromJsonKeepsTextsAsSentAndDropsMistypedMembers) {
  const CreateCardForm form = CreateCardForm::from_json(
      json(R"({"title":" T ","url":7,"password":" p ","vault_id":"v1","kind":" server ",)"
           R"("extra":{"host":"h","port":22,"auth":null,"zz":"z"}})"));
  EXPECT_EQ(form.title.view(), " T ");
  EXPECT_EQ(form.url.view(), "");
  EXPECT_EQ(form.password.view(), " p ");
  EXPECT_EQ(form.vault_id, "v1");
  EXPECT_EQ(form.kind, " server ");
  ASSERT_EQ(form.extra.size(), 2u);
  // extra is ordered by id, so begin is "host" and rbegin is "zz".
  EXPECT_EQ(form.extra.begin()->first, "host");
  EXPECT_EQ(form.extra.rbegin()->second.view(), "z");

  // Input that is not an object, or an extra that is an array, gives an empty form rather than an
  // error.
  for (std::string_view other : {"null", "[1]", R"({"extra":["host"]})"}) {
    const CreateCardForm empty = CreateCardForm::from_json(json(other));
    EXPECT_TRUE(empty.title.empty() && empty.kind.empty() && empty.extra.empty()) << other;
  }
}

// Kind matching is case-sensitive ("Login" is refused), and whitespace-only required fields count
// as missing.
TEST(CreateCardForm, RefusesUnsupportedKindsAndIncompleteForms) {
  struct Case {
    std::string_view form;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"title":"x","kind":"Login","password":"p"})", "unsupported_kind"},
      {R"({"title":"x","kind":"passkey","extra":{"rp_id":"a","credential_id":"b"}})",
       "unsupported_kind"},
      {R"({"title":"x","kind":"wallet","password":"p"})", "unsupported_kind"},
      {R"({"title":" \t","password":"p"})", "card_incomplete"},
      {R"({"title":"x","kind":"login","password":""})", "card_incomplete"},
      {R"({"title":"x","kind":"secure_note","extra":{"body":"   "}})", "card_incomplete"},
      {R"({"title":"x","kind":"bank_card","extra":{"card_number":"1"}})", "card_incomplete"},
      // A required field given under another kind's id does not count.
      {R"({"title":"x","kind":"credit_card","extra":{"number":"4111"}})", "card_incomplete"},
  };
  for (const Case& c : cases)
    EXPECT_ERROR(CreateCardForm::from_json(json(c.form)).to_record(), c.error) << c.form;
}

// A missing or "login" kind is stored as an empty kind, and a spaced kind is trimmed. Extras not
// of the kind, and empty ones, are dropped, while kept values stay untrimmed.
TEST(CreateCardForm, BuildsTheRecordOfItsKind) {
  struct Case {
    std::string_view form;
    std::string_view kind;
    std::map<std::string, std::string> extra;
  };
  const Case cases[] = {
      {R"({"title":" Mail ","password":"p","extra":{"totp":"JBSW","body":"b"}})",
       "",
       {{"totp", "JBSW"}}},
      {R"({"title":"Mail","kind":"login","password":"p","extra":{"totp":""}})", "", {}},
      {R"({"title":"Visa","kind":" credit_card ","extra":{"card_number":" 4111 ","body":"b","cvv":""}})",
       "credit_card",
       {{"card_number", " 4111 "}}},
      {R"({"title":"Box","kind":"server","extra":{"host":"h","username":"root"}})",
       "server",
       {{"host", "h"}, {"username", "root"}}},
  };
  testing_support::FakeClock clock;
  // 42 ms past the clock's start, which shows up as the ".042Z" fraction.
  clock.advance(std::chrono::milliseconds(42));
  for (const Case& c : cases) {
    const auto record = CreateCardForm::from_json(json(c.form)).to_record(clock);
    ASSERT_TRUE(record.has_value()) << c.form;
    EXPECT_EQ(record->kind.view(), c.kind) << c.form;
    EXPECT_EQ(extra_of(*record), c.extra) << c.form;
    // The clock never moves inside the loop, so every case gets the same stamp.
    EXPECT_EQ(record->updated_at.view(), "2027-01-15T08:00:00.042Z");
  }
  // Only the title is trimmed, including the trailing U+3000; the other texts are kept exactly.
  const auto login = CreateCardForm::from_json(
                         json(R"({"title":"  Mail\u3000","username":" me ","password":" pw ",)"
                              R"("url":" https://mail.example.com ","notes":" n "})"))
                         .to_record(clock);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->title.view(), "Mail");
  EXPECT_EQ(login->username.view(), " me ");
  EXPECT_EQ(login->password.view(), " pw ");
  EXPECT_EQ(login->url.view(), " https://mail.example.com ");
  EXPECT_EQ(login->notes.view(), " n ");
}

TEST(CurrentTimestamp, WritesMillisecondsAndClampsTimesBefore1970) {
  testing_support::FakeClock clock;
  clock.advance_wall(std::chrono::milliseconds(7));
  EXPECT_EQ(account_session::current_timestamp(clock), "2027-01-15T08:00:00.007Z");
  // Going back 1,800,000,001 seconds lands before the epoch, and the result is clamped to the
  // epoch rather than written as a negative time.
  clock.advance_wall(std::chrono::seconds(-1'800'000'001));
  EXPECT_EQ(account_session::current_timestamp(clock), "1970-01-01T00:00:00.000Z");
}

// An empty kind and an unknown kind both allow login fields such as totp, but not cvv. updated_at
// and kind are never patchable.
TEST(PatchableFields, AreTheCommonTextsAndTheKindsOwnFields) {
  struct Case {
    std::string_view kind;
    std::string_view field;
    bool allowed;
  };
  const Case cases[] = {
      {"server", "notes", true},    {"server", "host", true},       {"server", "body", false},
      {"", "totp", true},           {"gadget", "totp", true},       {"gadget", "cvv", false},
      {"credit_card", "cvv", true}, {"login", "updated_at", false}, {"login", "kind", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(account_session::is_patchable_field(c.kind, c.field), c.allowed)
        << c.kind << "/" << c.field;
}

}  // namespace
