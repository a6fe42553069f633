/*
 * Checks how reply bodies are read, using a table of body patterns. Each pattern is filled in with
 * the test query's ids and run first through the strict reader read_reply alone. It is then run
 * through decode_reply against the query for the case's operation. An accepted reply must encode
 * back to the case's canonical text, so the table fixes both which spellings are taken and how
 * each is written back. A second test bounds the body length at zero bytes and at reply_limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "expect_error.hpp"
#include "link_test_queries.hpp"
#include "vault_client/link_reply.hpp"
#include "vault_client/link_stdio.hpp"

namespace {

using native_transport::format_text;
using native_transport::read_reply;
using native_transport::stdio::decode_reply;

// $R, $I, $D and $T stand for the test query's request id, item id,
// document id and top origin.
std::string filled(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '$' && i + 1 < pattern.size()) {
      const char c = pattern[++i];
      out += c == 'R'   ? link_test::kRequest
             : c == 'I' ? link_test::kItem
             : c == 'D' ? link_test::kDocument
                        : link_test::kTop;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The bytes are viewed as unsigned without a copy, so the span is valid only while the string
// lives and stays unchanged; every caller keeps the string alive across the call.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// One row of the table. When canonical is set, the decoded reply must encode to that pattern once
// it is filled. When canonical is nullptr, decode_reply must refuse the body whatever reads says.
struct Case {
  const char* name;
  const char* operation;
  const char* body;
  bool reads;             // the strict reader takes it
  const char* canonical;  // accepted: its encoding again; nullptr: refused
};

// These canonical encodings are shared by several cases. They fix the member order and the
// explicit null policy that every accepted variant must come back as.
constexpr const char* kLocked =
    R"({"status":"channel_status","format":7,"request_id":"$R","state":"locked","policy":null})";
constexpr const char* kCandidates =
    R"({"status":"candidates","format":1,"request_id":"$R","candidates":[{"id":"$I","revision":1,"title":"Mail","username":"ann","origin":"$T"}]})";
constexpr const char* kCredentials =
    R"({"status":"credentials","format":2,"request_id":"$R","credentials":{"id":"$I","revision":5,"origin":"$T","username":"ann","password":"pw","document_id":"$D"}})";
constexpr const char* kUnavailable =
    R"({"status":"denied","format":1,"request_id":"$R","reason":"unavailable"})";
constexpr const char* kSaved =
    R"({"status":"saved","format":3,"request_id":"$R","id":"$I","revision":4,"updated":false})";
constexpr const char* kPending =
    R"({"status":"mode1_pending","format":5,"request_id":"$R","pending":[{"request_id":"$I","app_name":"App","vault_name":"Home","op":"get_item","waiting_on":null,"waiting_reason":null,"created_at":"now"}]})";

// The rows fall into three groups. The first holds bodies both readers take, with the text they
// re-encode to: for example, the credentials array puts document_id third, while the object writes
// it last. The second holds bodies the strict reader already refuses: a fraction, a negative
// number, 2 to the 32nd, a duplicate name even when escaped, or trailing data. The third holds
// bodies that read well but do not fit the query.
const Case kCases[] = {
    {"policy left out reads as null", "channel_status",
     R"({"status":"channel_status","format":7,"request_id":"$R","state":"locked"})", true, kLocked},
    {"policy null", "channel_status", kLocked, true, kLocked},
    {"status last", "candidates",
     R"({"format":1,"request_id":"$R","candidates":[{"id":"$I","revision":1,"title":"Mail","username":"ann","origin":"$T"}],"status":"candidates"})",
     true, kCandidates},
    {"array form", "candidates", R"(["candidates",1,"$R",[["$I",1,"Mail","ann","$T"]]])", true,
     kCandidates},
    {"credentials array in declared order", "fill",
     R"(["credentials",2,"$R",["$I",5,"$D","$T","ann","pw"]])", true, kCredentials},
    {"name in its general form (null)", "candidates",
     R"({"status":"denied","format":1,"request_id":"$R","reason":{"unavailable":null}})", true,
     kUnavailable},
    {"name in its general form ({})", "candidates",
     R"({"status":"denied","format":1,"request_id":"$R","reason":{"unavailable":{}}})", true,
     kUnavailable},
    {"optional record members left out", "mode1_pending",
     R"({"status":"mode1_pending","format":5,"request_id":"$R","pending":[{"request_id":"$I","app_name":"App","vault_name":"Home","op":"get_item","created_at":"now"}]})",
     true, kPending},
    {"white space after the value", "save_login",
     "{\"status\":\"saved\",\"format\":3,\"request_id\":\"$R\",\"id\":\"$I\",\"revision\":4,"
     "\"updated\":false} \n\r\t\n",
     true, kSaved},

    {"unknown member", "save_login",
     R"({"status":"saved","format":3,"request_id":"$R","id":"$I","revision":4,"updated":false,"note":"x"})",
     false, nullptr},
    {"revision 1.0", "save_login",
     R"({"status":"saved","format":3,"request_id":"$R","id":"$I","revision":1.0,"updated":false})",
     false, nullptr},
    {"revision -1", "save_login",
     R"({"status":"saved","format":3,"request_id":"$R","id":"$I","revision":-1,"updated":false})",
     false, nullptr},
    {"format past 32 bits", "candidates",
     R"({"status":"denied","format":4294967296,"request_id":"$R","reason":"busy"})", false,
     nullptr},
    {"period as a string", "otp_code",
     R"({"status":"otp_code","format":14,"request_id":"$R","code":"123456","period":"30","remaining":5})",
     false, nullptr},
    {"status unlock", "candidates",
     R"({"status":"unlock","format":1,"request_id":"$R","reason":"busy"})", false, nullptr},
    {"status fill", "candidates", R"({"status":"fill","format":1,"request_id":"$R"})", false,
     nullptr},
    {"empty status", "candidates", R"({"status":"","format":1,"request_id":"$R","reason":"busy"})",
     false, nullptr},
    {"no status", "candidates", R"({"format":1,"request_id":"$R","reason":"busy"})", false,
     nullptr},
    {"status twice", "candidates",
     R"({"status":"denied","format":1,"request_id":"$R","reason":"busy","status":"denied"})", false,
     nullptr},
    {"member twice, once escaped", "candidates",
     R"({"status":"denied","format":1,"request_id":"$R","reason":"busy","re\u0061son":"busy"})",
     false, nullptr},
    {"credentials without document_id", "fill",
     R"({"status":"credentials","format":2,"request_id":"$R","credentials":{"id":"$I","revision":5,"origin":"$T","username":"ann","password":"pw"}})",
     false, nullptr},
    {"credentials with document_id twice", "fill",
     R"({"status":"credentials","format":2,"request_id":"$R","credentials":{"id":"$I","revision":5,"origin":"$T","username":"ann","password":"pw","document_id":"$D","document_id":"$D"}})",
     false, nullptr},
    {"a second value follows", "candidates",
     R"({"status":"denied","format":1,"request_id":"$R","reason":"busy"} {})", false, nullptr},
    {"array one value short", "candidates", R"(["denied",1,"$R"])", false, nullptr},
    {"array one value over", "candidates", R"(["denied",1,"$R","busy","busy"])", false, nullptr},
    {"record array one value short", "candidates",
     R"(["candidates",1,"$R",[["$I",1,"Mail","ann"]]])", false, nullptr},
    {"null for a required member", "save_login",
     R"({"status":"saved","format":3,"request_id":"$R","id":"$I","revision":4,"updated":null})",
     false, nullptr},
    {"general form with a value", "candidates",
     R"({"status":"denied","format":1,"request_id":"$R","reason":{"busy":1}})", false, nullptr},
    {"general form with two words", "candidates",
     R"({"status":"denied","format":1,"request_id":"$R","reason":{"busy":null,"locked":null}})",
     false, nullptr},
    {"unknown word", "candidates",
     R"({"status":"denied","format":1,"request_id":"$R","reason":"tired"})", false, nullptr},

    {"another request id", "candidates",
     R"({"status":"denied","format":1,"request_id":"$I","reason":"busy"})", true, nullptr},
    {"kind answering another operation", "fill", kCandidates, true, nullptr},
    {"locked with a policy", "channel_status",
     R"({"status":"channel_status","format":7,"request_id":"$R","state":"locked","policy":"strict"})",
     true, nullptr},
};

TEST(DecodeReply, ReadsStrictlyThenHoldsAgainstTheQuery) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto query = link_test::query_of(c.operation);
    const std::string body = filled(c.body);
    // Both readers run on every body, so a case the reader takes but decode_reply refuses shows
    // that the refusal came from checking against the query.
    EXPECT_EQ(read_reply(body).has_value(), c.reads);
    const auto reply = decode_reply(bytes_of(body), query);
    // Every refusal, whether from reading or from the query check, must be reported as
    // format_text.
    if (c.canonical == nullptr) {
      EXPECT_ERROR(reply, format_text);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    // This is the round trip: encoding for the same query and comparing byte for byte exposes the
    // member order, the restored null policy and the dropped white space.
    const auto again = reply->encode(query);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->view(), filled(c.canonical));
  }
}

TEST(DecodeReply, BodyLengthBounds) {
  const auto query = link_test::query_of("candidates");
  // An empty span holds no value at all, so it is refused.
  EXPECT_ERROR(decode_reply({}, query), format_text);
  // A valid reply padded with white space to one byte past the reply limit.
  std::string body = filled(kUnavailable);
  // resize only pads when the filled reply is shorter than reply_limit; a longer one would be cut.
  // At exactly reply_limit the body is accepted, because trailing white space is allowed, and one
  // more space is refused. So the limit counts the whole body, white space included.
  body.resize(native_transport::reply_limit, ' ');
  EXPECT_TRUE(decode_reply(bytes_of(body), query));
  body.push_back(' ');
  EXPECT_ERROR(decode_reply(bytes_of(body), query), format_text);
}

}  // namespace
