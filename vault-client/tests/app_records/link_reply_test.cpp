// Writing link replies: the exact bytes of every kind and the enum tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault_client/link_reply_records.hpp"

namespace {

using native_transport::Reply;

// Wraps a literal in core::SecretText so secret-typed record fields can be filled inline. The
// expected texts below show these values written in clear.
core::SecretText s(std::string_view v) {
  return core::SecretText(v);
}

// Takes the reply by value and hands it to write_reply. It then copies the viewed bytes into a
// std::string, so the comparison owns its text after the temporary returned by write_reply is
// gone.
std::string written(Reply reply) {
  return std::string(native_transport::write_reply(reply).view());
}

// Every reply built here has request_id "r". Because of that, each expected text below begins with
// status, format and request_id in that order, and the body's own fields follow.
Reply reply(std::uint32_t format, Reply::Body body) {
  Reply r;
  r.format = format;
  r.request_id = "r";
  r.body = std::move(body);
  return r;
}

// One fixed row shared by the candidates and otp_candidates cases. Both expect identical row
// bytes, so the two kinds must write a Candidate the same way.
native_transport::Candidate candidate() {
  return {"11111111-1111-4111-8111-111111111111", 3, s("Mail"), s("ann"), "https://a.example"};
}

// Whole-string equality pins the key order, the absence of white space, and the form of numbers,
// booleans and nulls for each body kind.
TEST(Reply, EveryKindIsWrittenExactly) {
  struct Case {
    Reply reply;
    std::string json;
  };
  std::vector<Case> cases;

  std::vector<native_transport::Candidate> rows;
  rows.push_back(candidate());
  cases.push_back({reply(1, Reply::Candidates{std::move(rows)}),
                   R"({"status":"candidates","format":1,"request_id":"r","candidates":[)"
                   R"({"id":"11111111-1111-4111-8111-111111111111","revision":3,"title":"Mail",)"
                   R"("username":"ann","origin":"https://a.example"}]})"});
  // An empty list is still written as an empty array, not dropped and not null.
  cases.push_back({reply(1, Reply::Candidates{}),
                   R"({"status":"candidates","format":1,"request_id":"r","candidates":[]})"});
  // The password is secret text and is written in clear, under the same escaping as the other
  // texts.
  cases.push_back(
      {reply(2, Reply::CredentialsReply{{"i", 4, "https://a.example", s("ann"), s("pw"), "doc"}}),
       R"({"status":"credentials","format":2,"request_id":"r","credentials":)"
       R"({"id":"i","revision":4,"origin":"https://a.example","username":"ann",)"
       R"("password":"pw","document_id":"doc"}})"});
  // An enum field is written by its name from the enum table, here value 1 of DenyReason.
  cases.push_back({reply(2, Reply::Denied{native_transport::DenyReason::cancelled}),
                   R"({"status":"denied","format":2,"request_id":"r","reason":"cancelled"})"});
  cases.push_back({reply(3, Reply::Saved{"i", 2, true}),
                   R"({"status":"saved","format":3,"request_id":"r","id":"i","revision":2,)"
                   R"("updated":true})"});
  // The first row leaves waiting_on and waiting_reason as nullopt, and they come out as JSON null
  // rather than being left out. The second row fills both, and they come out as enum names.
  std::vector<browser_mode1::Mode1PendingMeta> pending;
  pending.push_back({"p", "App", "Vault", browser_mode1::Mode1Op::get_item, std::nullopt,
                     std::nullopt, "2026-01-01"});
  pending.push_back({"q", "App", "Vault", browser_mode1::Mode1Op::create_item,
                     browser_mode1::WaitingOn::device,
                     browser_mode1::WaitingReason::no_unlocked_device, "t"});
  cases.push_back(
      {reply(5, Reply::Mode1Pending{std::move(pending)}),
       R"({"status":"mode1_pending","format":5,"request_id":"r","pending":[)"
       R"({"request_id":"p","app_name":"App","vault_name":"Vault","op":"get_item",)"
       R"("waiting_on":null,"waiting_reason":null,"created_at":"2026-01-01"},)"
       R"({"request_id":"q","app_name":"App","vault_name":"Vault","op":"create_item",)"
       R"("waiting_on":"device","waiting_reason":"no_unlocked_device","created_at":"t"}]})"});
  cases.push_back({reply(5, Reply::Mode1Pending{}),
                   R"({"status":"mode1_pending","format":5,"request_id":"r","pending":[]})"});
  // A default SaveCheck writes existing as null and same_password as false. The next case fills
  // both.
  cases.push_back({reply(9, Reply::SaveCheck{}),
                   R"({"status":"save_check","format":9,"request_id":"r","existing":null,)"
                   R"("same_password":false})"});
  cases.push_back({reply(9, Reply::SaveCheck{s("Mail"), true}),
                   R"({"status":"save_check","format":9,"request_id":"r","existing":"Mail",)"
                   R"("same_password":true})"});
  cases.push_back({reply(8, Reply::SaveTargets{{{"v1", "个人", true}, {"v2", "Team", false}}}),
                   R"({"status":"save_targets","format":8,"request_id":"r","vaults":[)"
                   R"({"id":"v1","name":"个人","personal":true},)"
                   R"({"id":"v2","name":"Team","personal":false}]})"});
  std::vector<native_transport::Candidate> otp_rows;
  otp_rows.push_back(candidate());
  cases.push_back({reply(13, Reply::OtpCandidates{std::move(otp_rows)}),
                   R"({"status":"otp_candidates","format":13,"request_id":"r","candidates":[)"
                   R"({"id":"11111111-1111-4111-8111-111111111111","revision":3,"title":"Mail",)"
                   R"("username":"ann","origin":"https://a.example"}]})"});
  // The code stays a string, so its leading zero survives. Period and remaining are written as
  // bare numbers.
  cases.push_back({reply(14, Reply::OtpCode{s("012345"), 30, 7}),
                   R"({"status":"otp_code","format":14,"request_id":"r","code":"012345",)"
                   R"("period":30,"remaining":7})"});
  std::vector<native_transport::PasskeyRow> keys;
  keys.push_back({"k", 1, s("Site"), s("ann"), "aGFuZGxl", "Y3JlZA", "a.example"});
  cases.push_back({reply(10, Reply::PasskeyCandidates{std::move(keys)}),
                   R"({"status":"passkey_candidates","format":10,"request_id":"r","candidates":[)"
                   R"({"id":"k","revision":1,"title":"Site","user_name":"ann",)"
                   R"("user_handle":"aGFuZGxl","credential_id":"Y3JlZA","rp_id":"a.example"}]})"});
  // An empty user_handle is written as "". Only optional fields turn into null.
  cases.push_back({reply(11, Reply::PasskeyAssertion{"Y3JlZA", "", "YXV0aA", "c2ln"}),
                   R"({"status":"passkey_assertion","format":11,"request_id":"r",)"
                   R"("credential_id":"Y3JlZA","user_handle":"","authenticator_data":"YXV0aA",)"
                   R"("signature":"c2ln"})"});
  cases.push_back({reply(12, Reply::PasskeyRegistered{"i", 1, "Y3JlZA", "YXR0"}),
                   R"({"status":"passkey_registered","format":12,"request_id":"r","id":"i",)"
                   R"("revision":1,"credential_id":"Y3JlZA","attestation_object":"YXR0"})"});
  // An empty policy optional gives null; a FillLevel gives its name, for example "balanced" for
  // value 1.
  cases.push_back({reply(7, Reply::ChannelStatus{native_transport::ChannelState::locked, {}}),
                   R"({"status":"channel_status","format":7,"request_id":"r","state":"locked",)"
                   R"("policy":null})"});
  cases.push_back({reply(7, Reply::ChannelStatus{native_transport::ChannelState::unlocked,
                                                 browser_settings::FillLevel::balanced}),
                   R"({"status":"channel_status","format":7,"request_id":"r","state":"unlocked",)"
                   R"("policy":"balanced"})"});

  // Each case's reply is moved, because written takes its argument by value.
  for (auto& c : cases) EXPECT_EQ(written(std::move(c.reply)), c.json);
}

TEST(Reply, TextsAreEscaped) {
  Reply r = reply(3, Reply::Saved{"a\"b\\c\x01\n/\x7f"
                                  "é",
                                  1, false});
  r.request_id = "\t";
  EXPECT_EQ(written(std::move(r)),
            "{\"status\":\"saved\",\"format\":3,\"request_id\":\"\\t\",\"id\":"
            "\"a\\\"b\\\\c\\u0001\\n/\x7f"
            "é\",\"revision\":1,\"updated\":false}");
}

// Flattens EnumNames<E>::names into (number, name) pairs in their listed order. One EXPECT_EQ then
// catches any renumbering, renaming, reordering, added or dropped entry.
template <class E>
std::vector<std::pair<int, std::string_view>> table() {
  std::vector<std::pair<int, std::string_view>> out;
  for (const auto& [value, name] : record::EnumNames<E>::names)
    out.emplace_back(static_cast<int>(value), name);
  return out;
}

TEST(Reply, EnumNumbersAndTexts) {
  using V = std::vector<std::pair<int, std::string_view>>;
  // These numbers and names are the ones that appear in written replies, for example "cancelled"
  // for DenyReason 1.
  EXPECT_EQ(table<native_transport::DenyReason>(), (V{{0, "locked"},
                                                      {1, "cancelled"},
                                                      {2, "busy"},
                                                      {3, "expired"},
                                                      {4, "unavailable"},
                                                      {5, "rejected"},
                                                      {6, "response_too_large"},
                                                      {7, "signed_out"},
                                                      {8, "invalid_entry"}}));
  EXPECT_EQ(table<browser_mode1::Mode1Op>(),
            (V{{0, "list_items"}, {1, "get_item"}, {2, "create_item"}}));
  EXPECT_EQ(table<browser_mode1::WaitingOn>(), (V{{0, "user"}, {1, "device"}}));
  EXPECT_EQ(table<browser_mode1::WaitingReason>(),
            (V{{0, "approval"}, {1, "input"}, {2, "no_unlocked_device"}}));
  EXPECT_EQ(table<browser_settings::FillLevel>(),
            (V{{0, "strict"}, {1, "balanced"}, {2, "convenient"}}));
  EXPECT_EQ(table<native_transport::ChannelState>(), (V{{0, "unlocked"}, {1, "locked"}}));

  // Status words follow the kinds' order.
  const std::vector<std::string_view> statuses = {
      "candidates",        "credentials",        "denied",         "saved",    "mode1_pending",
      "save_check",        "save_targets",       "otp_candidates", "otp_code", "passkey_candidates",
      "passkey_assertion", "passkey_registered", "channel_status"};
  // ASSERT, not EXPECT: if the variant gained or lost a kind, indexing statuses by the variant
  // index below would no longer line up.
  ASSERT_EQ(statuses.size(), std::variant_size_v<Reply::Body>);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    Reply r;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((i == I ? (r.body.emplace<I>(), 0) : 0), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Reply::Body>>{});
    // status() is taken from the active alternative alone, so a default-constructed body of each
    // kind is enough.
    EXPECT_EQ(r.status(), statuses[i]);
  }
}

}  // namespace
