/*
 * Tests the reply side of the transport from three angles. The Reply builders check contents
 * against the query while building. Reply::check holds an already built reply against a query.
 * encode writes the exact bytes and enforces reply_limit. Small helpers make candidate rows with
 * numbered ids, so lists of any length hold no repeats, and each limit is tried on both sides of
 * its edge. Every content refusal is expected as format_text; the encoder's size refusal is
 * checked as reply_too_large_text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_error.hpp"
#include "link_test_queries.hpp"
#include "vault_client/link_frames.hpp"
#include "vault_client/link_reply.hpp"

namespace {

using link_test::kDocument;
using link_test::kItem;
using link_test::kRequest;
using link_test::kTop;
using link_test::query_of;
using native_transport::Candidate;
using native_transport::format_text;
using native_transport::Reply;

// Writes n zero-padded into the last twelve places of a fixed id pattern, so distinct n below
// 10^12 give distinct ids. text holds 36 characters plus the terminator.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The row has revision 3 and the query's top origin, so it passes the row rules unless a test
// changes a field or passes a title or username that breaks them.
Candidate row(int n, std::string title = "Mail", std::string username = "ann") {
  return {uuid(n), 3, core::SecretText(title), core::SecretText(username), kTop};
}

// The ids run 1 to count, one per row, so the list never repeats an id; repeated ids are refused.
std::vector<Candidate> rows(int count) {
  std::vector<Candidate> out;
  for (int i = 1; i <= count; ++i) out.push_back(row(i));
  return out;
}

// A failed encode becomes text starting with "error: ", so EXPECT_EQ shows the reason in its diff
// instead of needing a separate check.
std::string encoded(const Reply& reply, const native_transport::Query& query) {
  auto bytes = reply.encode(query);
  if (!bytes) return "error: " + bytes.error();
  return std::string(bytes->view());
}

TEST(ReplyBuilders, ListLimitsAndRowRules) {
  const auto candidates = query_of("candidates");
  // Up to 1000 rows are taken and 1001 are refused; an empty list is a valid answer.
  EXPECT_TRUE(Reply::candidates(candidates, rows(1000)));
  EXPECT_ERROR(Reply::candidates(candidates, rows(1001)), format_text);
  EXPECT_TRUE(Reply::candidates(candidates, std::vector<Candidate>{}));

  const auto one = [&](Candidate c) {
    std::vector<Candidate> list;
    list.push_back(std::move(c));
    return Reply::candidates(candidates, std::move(list));
  };
  // A title of only white space is refused, including the ideographic space U+3000. So are a title
  // of 201 characters and a username of 301, while a 200-character title passes.
  EXPECT_ERROR(one(row(1, " \u3000")), format_text);
  EXPECT_ERROR(one(row(1, std::string(201, 't'))), format_text);
  EXPECT_TRUE(one(row(1, std::string(200, 't'))));
  EXPECT_ERROR(one(row(1, "Mail", std::string(301, 'u'))), format_text);
  auto no_revision = row(1);
  // Revision 0 is refused, so revisions start at 1.
  no_revision.revision = 0;
  EXPECT_ERROR(one(std::move(no_revision)), format_text);
  auto elsewhere = row(1);
  // A row whose origin is not the query's top origin is refused, even a subdomain of it.
  elsewhere.origin = "https://login.example.com";
  EXPECT_ERROR(one(std::move(elsewhere)), format_text);

  // The same id twice, however different the rows.
  std::vector<Candidate> twice;
  twice.push_back(row(1, "Mail", "ann"));
  twice.push_back(row(1, "Bank", "bob"));
  EXPECT_ERROR(Reply::candidates(candidates, std::move(twice)), format_text);

  // Passkey rows may have an empty title; their rp_id is the query's.
  const auto passkeys = query_of("passkey_candidates");
  // A 32-byte value encoded by b64_of_size. The row below keeps revision 4, and its last field is
  // the rp_id that the builder compares with the query's.
  const std::string credential = link_test::b64_of_size(32);
  const std::string id = uuid(1);
  native_transport::PasskeyRowInput passkey{id, 4, "", "ann", "", credential, "example.com"};
  // {&passkey, 1} is a one-element span over the local row, so each later change to passkey is
  // seen by the next call.
  EXPECT_TRUE(Reply::passkey_candidates(passkeys, {&passkey, 1}));
  passkey.revision = -1;
  EXPECT_ERROR(Reply::passkey_candidates(passkeys, {&passkey, 1}), format_text);
  passkey.revision = 4;
  passkey.rp_id = "login.example.com";
  EXPECT_ERROR(Reply::passkey_candidates(passkeys, {&passkey, 1}), format_text);
}

TEST(ReplyBuilders, SaveTargetsKeepTheFirstHundred) {
  const auto query = query_of("save_targets");
  // Builds count targets numbered from 1; the indexes listed in personal get their flag set to
  // true.
  const auto targets = [](int count, std::vector<int> personal) {
    std::vector<native_transport::SaveTarget> out;
    for (int i = 0; i < count; ++i)
      out.push_back({uuid(i + 1), "Vault " + std::to_string(i),
                     std::find(personal.begin(), personal.end(), i) != personal.end()});
    return out;
  };
  // Of 150 targets with the flag at index 3, only the first 100 are kept.
  auto kept = Reply::save_targets(query, targets(150, {3}));
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(std::get<Reply::SaveTargets>(kept->body).vaults.size(), 100u);
  // When the flagged target sits at index 120, past the cut, the list is refused rather than
  // losing it.
  EXPECT_ERROR(Reply::save_targets(query, targets(150, {120})), format_text);
  // No targets, two flagged targets, or a name of only spaces are each refused.
  EXPECT_ERROR(Reply::save_targets(query, targets(0, {})), format_text);
  EXPECT_ERROR(Reply::save_targets(query, targets(5, {1, 2})), format_text);
  auto blank = targets(2, {0});
  blank[1].name = "  ";
  EXPECT_ERROR(Reply::save_targets(query, blank), format_text);
}

TEST(ReplyBuilders, KindRules) {
  const auto save_check = query_of("save_check");
  // A true flag needs a title; no title passes only with false.
  EXPECT_ERROR(Reply::save_check(save_check, std::nullopt, true), format_text);
  EXPECT_TRUE(Reply::save_check(save_check, std::nullopt, false));
  std::string long_title;
  // Each of these characters takes three UTF-8 bytes, so 250 of them (750 bytes) are cut to 200
  // characters, that is 600 bytes, which shows the cut counts characters and never splits one.
  for (int i = 0; i < 250; ++i) long_title += "标";
  auto cut = Reply::save_check(save_check, long_title, true);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(std::get<Reply::SaveCheck>(cut->body).existing->size(), 200u * 3);

  const auto otp = query_of("otp_code");
  const auto code = [&](std::string digits, std::uint64_t period, std::uint64_t remaining) {
    return Reply::otp_code(otp, core::SecretText(digits), period, remaining);
  };
  // Six- and eight-digit codes pass, while five digits or a letter fail. Periods of 30 and 300
  // pass, while 14 and 301 fail. remaining must lie from 1 to the period, so 0 and 31 fail at
  // period 30.
  EXPECT_TRUE(code("123456", 30, 30));
  EXPECT_TRUE(code("12345678", 300, 1));
  EXPECT_ERROR(code("12345", 30, 10), format_text);
  EXPECT_ERROR(code("123a56", 30, 10), format_text);
  EXPECT_ERROR(code("123456", 301, 10), format_text);
  EXPECT_ERROR(code("123456", 14, 10), format_text);
  EXPECT_ERROR(code("123456", 30, 0), format_text);
  EXPECT_ERROR(code("123456", 30, 31), format_text);

  using native_transport::ChannelState;
  using Level = browser_settings::FillLevel;
  const auto status = query_of("channel_status");
  // A fill level goes with unlocked and none with locked; either mismatch is refused.
  EXPECT_TRUE(Reply::channel_status(status, ChannelState::unlocked, Level::balanced));
  EXPECT_TRUE(Reply::channel_status(status, ChannelState::locked, std::nullopt));
  EXPECT_ERROR(Reply::channel_status(status, ChannelState::locked, Level::strict), format_text);
  EXPECT_ERROR(Reply::channel_status(status, ChannelState::unlocked, std::nullopt), format_text);

  const auto pending = query_of("mode1_pending");
  browser_mode1::Mode1PendingMeta meta{uuid(9),
                                       "App",
                                       "Vault",
                                       browser_mode1::Mode1Op::get_item,
                                       std::nullopt,
                                       std::nullopt,
                                       "2026-01-01T00:00:00Z"};
  // The builder refuses whatever the meta's own validate refuses. A created_at of 65 characters
  // fails validate with pending_refusal and the builder with format_text.
  EXPECT_TRUE(Reply::mode1_pending(pending, {&meta, 1}));
  meta.created_at = std::string(65, '1');
  EXPECT_ERROR(meta.validate(), browser_mode1::pending_refusal);
  EXPECT_ERROR(Reply::mode1_pending(pending, {&meta, 1}), format_text);

  const auto assertion = query_of("passkey_assert");
  const std::string b64 = link_test::b64_of_size(32);
  // The last argument passes at 32 bytes and is refused at 257.
  EXPECT_TRUE(Reply::passkey_assertion(assertion, b64, "", b64, b64));
  EXPECT_ERROR(Reply::passkey_assertion(assertion, b64, "", b64, link_test::b64_of_size(257)),
               format_text);
  const auto registration = query_of("passkey_register");
  // The last argument is accepted at 1 and refused at 0.
  EXPECT_TRUE(Reply::passkey_registered(registration, uuid(2), b64, b64, 1));
  EXPECT_ERROR(Reply::passkey_registered(registration, uuid(2), b64, b64, 0), format_text);
}

TEST(ReplyCheck, EchoesAndKindsMustFitTheQuery) {
  const auto fill = query_of("fill");
  // The reply is built directly rather than by a builder, so check alone decides. Format 2 and
  // kRequest match the fill query.
  const auto credentials = [&](std::string origin, std::string password) {
    return Reply{2, kRequest,
                 Reply::CredentialsReply{{kItem, 5, origin, core::SecretText("ann"),
                                          core::SecretText(password), kDocument}}};
  };
  EXPECT_TRUE(credentials(kTop, "pw").check(fill));
  // The password must not be empty, and 32001 bytes is over its limit.
  EXPECT_ERROR(credentials(kTop, "").check(fill), format_text);
  EXPECT_ERROR(credentials(kTop, std::string(32001, 'p')).check(fill), format_text);
  // The origin of an embedded login frame is not the page's.
  EXPECT_ERROR(credentials("https://login.example.com", "pw").check(fill), format_text);

  auto wrong_request = credentials(kTop, "pw");
  // The echoed request id and the format must both equal the query's; either one differing fails
  // check.
  wrong_request.request_id = kDocument;
  EXPECT_ERROR(wrong_request.check(fill), format_text);
  auto wrong_format = credentials(kTop, "pw");
  wrong_format.format = 1;
  EXPECT_ERROR(wrong_format.check(fill), format_text);

  // Only the answer of the query's operation, or a refusal.
  EXPECT_ERROR((Reply{2, kRequest, Reply::Saved{kItem, 1, false}}.check(fill)), format_text);
  // Builders run the same fit check, so a candidates reply for a fill query is refused while
  // building.
  EXPECT_ERROR(Reply::candidates(fill, rows(1)), format_text);
  for (const char* operation :
       {"candidates", "fill", "save_login", "save_check", "save_targets", "mode1_pending",
        "channel_status", "passkey_candidates", "passkey_assert", "passkey_register",
        "otp_candidates", "otp_code"}) {
    SCOPED_TRACE(operation);
    const auto query = query_of(operation);
    // A cancelled denial passes check for each of these twelve operations, whatever that
    // operation's own answer kind.
    const Reply denied = Reply::denied(query, native_transport::DenyReason::cancelled);
    EXPECT_TRUE(denied.check(query));
  }

  // An invalid query fails every reply.
  auto broken = query_of("candidates");
  // Upper case in the top origin makes the query itself invalid, so even a denial built from it
  // fails check.
  broken.target.top_origin = "https://EXAMPLE.com";
  EXPECT_ERROR(Reply::denied(broken, native_transport::DenyReason::locked).check(broken),
               format_text);
}

TEST(ReplyEncode, ByteExact) {
  const auto candidates = query_of("candidates");
  std::vector<Candidate> list;
  // The quotes in the title come back escaped with a backslash. Members are written in the order
  // status, format, request_id, then the body's own members in their fixed order.
  list.push_back(row(1, "Mail \"work\"", "ann"));
  auto reply = Reply::candidates(candidates, std::move(list));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(
      encoded(*reply, candidates),
      R"({"status":"candidates","format":1,"request_id":")" + kRequest +
          R"(","candidates":[{"id":")" + uuid(1) +
          R"(","revision":3,"title":"Mail \"work\"","username":"ann","origin":"https://example.com"}]})");

  const auto fill = query_of("fill");
  const Reply credentials{2, kRequest,
                          Reply::CredentialsReply{{kItem, 5, kTop, core::SecretText("ann"),
                                                   core::SecretText("pw"), kDocument}}};
  EXPECT_EQ(
      encoded(credentials, fill),
      R"({"status":"credentials","format":2,"request_id":")" + kRequest +
          R"(","credentials":{"id":")" + kItem +
          R"(","revision":5,"origin":"https://example.com","username":"ann","password":"pw","document_id":")" +
          kDocument + R"("}})");

  const auto status = query_of("channel_status");
  // A denial carries the query's format, 7 for channel_status, rather than a format of its own.
  EXPECT_EQ(encoded(Reply::denied(status, native_transport::DenyReason::busy), status),
            R"({"status":"denied","format":7,"request_id":")" + kRequest + R"(","reason":"busy"})");
  auto locked = Reply::channel_status(status, native_transport::ChannelState::locked, std::nullopt);
  ASSERT_TRUE(locked.has_value());
  // A locked status writes policy as an explicit null, not leaving it out.
  EXPECT_EQ(encoded(*locked, status), R"({"status":"channel_status","format":7,"request_id":")" +
                                          kRequest + R"(","state":"locked","policy":null})");
}

TEST(ReplyEncode, TheReplyLimitAtItsEdge) {
  const auto query = query_of("candidates");
  // `full` rows of the longest ASCII title and username, then one row whose
  // title and username take `extra` more bytes than one character each
  // (two-byte characters in the username where 300 ASCII ones are too few).
  const auto build = [&](int full, std::size_t extra) {
    std::vector<Candidate> list;
    for (int i = 1; i <= full; ++i)
      list.push_back(row(i, std::string(200, 't'), std::string(300, 'u')));
    const std::size_t title = 1 + std::min<std::size_t>(extra, 199);
    const std::size_t username_bytes = extra + 2 - title;
    const std::size_t wide = username_bytes > 300 ? username_bytes - 300 : 0;
    std::string username(username_bytes - 2 * wide, 'u');
    for (std::size_t k = 0; k < wide; ++k) username += "\u00e9";
    list.push_back(row(full + 1, std::string(title, 't'), username));
    auto reply = Reply::candidates(query, std::move(list));
    // std::abort is used because an ASSERT macro cannot sit in a lambda that returns a value. A
    // refused build would make every size computed from it meaningless.
    if (!reply) std::abort();
    return std::move(*reply);
  };
  const auto size = [&](int full, std::size_t extra) {
    return native_transport::write_reply(build(full, extra)).size();
  };
  // Two full rows minus one gives one full row's size. full is how many such rows fit after the
  // fixed part, and gap is the bytes still free; the extra row's extra bytes fill that gap.
  const std::size_t full_row = size(2, 0) - size(1, 0);
  const int full = static_cast<int>((native_transport::reply_limit - size(0, 0)) / full_row);
  const std::size_t gap = native_transport::reply_limit - size(full, 0);
  // This checks the arithmetic's premise, that each byte of extra grows the written text by
  // exactly one byte, before the limit test relies on it.
  ASSERT_EQ(size(full, gap), native_transport::reply_limit);
  auto exact = build(full, gap).encode(query);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size(), native_transport::reply_limit);
  // One byte past the limit fails with reply_too_large_text. write_reply above measures without
  // refusing, and encode is where the limit applies.
  EXPECT_ERROR(build(full, gap + 1).encode(query), native_transport::reply_too_large_text);
}

}  // namespace
