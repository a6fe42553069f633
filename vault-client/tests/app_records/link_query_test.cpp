// Reading link queries: the tag anywhere in the object or first in the array,
// each operation's record, and the registration keys spread in the query.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vault_client/link_query_records.hpp"

namespace {

using native_transport::Operation;
using native_transport::WireQuery;

// A BrowserTarget as an object, followed by the same values as an array in the order format,
// tab_id, frame_id, document_id, request_id, top_origin, frame_origin, action_origin;
// expected_target gives the same values as a struct.
const std::string target_object =
    R"({"format":1,"tab_id":7,"frame_id":0,"document_id":"d","request_id":"r",)"
    R"("top_origin":"https://a.example","frame_origin":"https://a.example",)"
    R"("action_origin":"https://a.example"})";
const std::string target_array =
    R"([1,7,0,"d","r","https://a.example","https://a.example","https://a.example"])";
const std::string entry =
    R"({"title":"T","username":"u","password":"p","url":"https://a.example"})";
// Bare members with no braces: they are spliced straight into the passkey_register query object
// beside operation, format and target, not nested under a key of their own.
const std::string registration_keys =
    R"("rp_id":"a.example","rp_name":"A","user_name":"n","user_display_name":"N",)"
    R"("user_handle":"aGFuZGxl","client_data_hash":"h","algorithms":[-7,-257])";

browser_fill::BrowserTarget expected_target() {
  return {1, 7, 0, "d", "r", "https://a.example", "https://a.example", "https://a.example"};
}

bool reads(std::string_view json) {
  return WireQuery::read(json).has_value();
}

// A failed read records a non-fatal failure and returns an empty WireQuery, so the test goes on
// and later comparisons against it fail too.
WireQuery must_read(std::string_view json) {
  auto q = WireQuery::read(json);
  EXPECT_TRUE(q.has_value()) << json;
  return q ? std::move(*q) : WireQuery{};
}

struct Form {
  Operation op;
  // Each object text starts with the "operation" member; the tag-last rewrite in the first test
  // relies on that.
  std::string object;  // the object form, "operation" first
  std::string array;   // the same query as an array
};

// Every operation in both forms (passkey_register has only the object form).
std::vector<Form> every_operation() {
  // The order of this list is relied on: ValuesLandInTheirFields takes index 1 as fill, 2 as
  // save_login and 9 as passkey_register. Array forms put the tag first, then the format, then the
  // operation's own fields by position; save_check shows a nested entry in its array form too.
  const std::string t = target_object;
  const std::string ta = target_array;
  return {
      {Operation::candidates, R"({"operation":"candidates","format":1,"target":)" + t + "}",
       R"(["candidates",1,)" + ta + "]"},
      {Operation::fill,
       R"({"operation":"fill","format":2,"target":)" + t + R"(,"id":"i","revision":3})",
       R"(["fill",2,)" + ta + R"(,"i",3])"},
      {Operation::save_login,
       R"({"operation":"save_login","format":3,"target":)" + t + R"(,"entry":)" + entry +
           R"(,"vault_id":"v","on_existing":"new"})",
       R"(["save_login",3,)" + ta + "," + entry + R"(,"v","new"])"},
      {Operation::save_check,
       R"({"operation":"save_check","format":9,"target":)" + t + R"(,"entry":)" + entry + "}",
       R"(["save_check",9,)" + ta + R"(,["T","u","p","https://a.example"]])"},
      {Operation::save_targets, R"({"operation":"save_targets","format":8,"target":)" + t + "}",
       R"(["save_targets",8,)" + ta + "]"},
      {Operation::mode1_pending, R"({"operation":"mode1_pending","format":5,"target":)" + t + "}",
       R"(["mode1_pending",5,)" + ta + "]"},
      {Operation::channel_status, R"({"operation":"channel_status","format":7,"request_id":"r"})",
       R"(["channel_status",7,"r"])"},
      {Operation::passkey_candidates,
       R"({"operation":"passkey_candidates","format":10,"target":)" + t +
           R"(,"rp_id":"a.example","allow_credential_ids":["YQ"]})",
       R"(["passkey_candidates",10,)" + ta + R"(,"a.example",["YQ"]])"},
      {Operation::passkey_assert,
       R"({"operation":"passkey_assert","format":11,"target":)" + t +
           R"(,"id":"i","revision":4,"client_data_hash":"h"})",
       R"(["passkey_assert",11,)" + ta + R"(,"i",4,"h"])"},
      {Operation::passkey_register,
       R"({"operation":"passkey_register","format":12,"target":)" + t + "," + registration_keys +
           "}",
       ""},
      {Operation::otp_candidates,
       R"({"operation":"otp_candidates","format":13,"target":)" + t + "}",
       R"(["otp_candidates",13,)" + ta + "]"},
      {Operation::otp_code,
       R"({"operation":"otp_code","format":14,"target":)" + t + R"(,"id":"i","revision":5})",
       R"(["otp_code",14,)" + ta + R"(,"i",5])"},
  };
}

// For each operation, the object form must read, and the operation and operation_name must agree
// with the expected operation.
TEST(WireQuery, EveryOperationReadsInObjectAndArrayForm) {
  for (const auto& form : every_operation()) {
    SCOPED_TRACE(form.object);
    const WireQuery q = must_read(form.object);
    EXPECT_EQ(q.operation(), form.op);
    EXPECT_EQ(q.operation_name(), native_transport::operation_name(form.op));
    if (form.array.empty()) {
      // The same query as an array fails.
      EXPECT_FALSE(reads(R"(["passkey_register",12,)" + target_array + "]"));
      continue;
    }
    // The array form must give a query equal to the object form.
    EXPECT_EQ(must_read(form.array), q);
    // The tag last reads the same as the tag first.
    std::string last = form.object;
    // The first comma ends the tag member, so the tag is the text between '{' and that comma. The
    // rest runs from after the comma up to, but not including, the closing brace, which is size -
    // tag_end - 2 characters. For {"operation":"fill","format":2,…} this builds
    // {"format":2,…,"operation":"fill"}.
    const auto tag_end = last.find(',');
    const std::string tag = last.substr(1, tag_end - 1);
    last = "{" + last.substr(tag_end + 1, last.size() - tag_end - 2) + "," + tag + "}";
    EXPECT_EQ(must_read(last), q) << last;
    // A repeated tag fails, even with the same value.
    EXPECT_FALSE(reads("{" + tag + "," + form.object.substr(1)));
  }
}

TEST(WireQuery, ValuesLandInTheirFields) {
  auto fill = must_read(every_operation()[1].object);
  const auto& f = std::get<WireQuery::Fill>(fill.body);
  EXPECT_EQ(f.format, 2u);
  EXPECT_EQ(f.target, expected_target());
  EXPECT_EQ(f.id, "i");
  EXPECT_EQ(f.revision, 3u);

  auto save = must_read(every_operation()[2].object);
  const auto& s = std::get<WireQuery::SaveLogin>(save.body);
  EXPECT_EQ(s.entry.title, "T");
  EXPECT_EQ(s.entry.username, "u");
  EXPECT_EQ(s.entry.password, "p");
  EXPECT_EQ(s.entry.url, "https://a.example");
  EXPECT_EQ(s.vault_id, "v");
  // The enumerator is spelled new_ because new is a C++ keyword.
  EXPECT_EQ(s.on_existing, native_transport::OnExisting::new_);

  auto reg = must_read(every_operation()[9].object);
  const auto& r = std::get<WireQuery::PasskeyRegister>(reg.body).registration;
  EXPECT_EQ(r.rp_id, "a.example");
  EXPECT_EQ(r.user_display_name, "N");
  EXPECT_EQ(r.user_handle, "aGFuZGxl");
  EXPECT_EQ(r.algorithms, (std::vector<std::int64_t>{-7, -257}));
}

TEST(WireQuery, TagRules) {
  const std::string body = R"("format":1,"target":)" + target_object;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{" + body + R"(,"op\u0065ration":"candidates"})", true},  // escaped tag is the tag
      {"{" + body + R"(,"operation":"Fill"})", false},
      {"{" + body + R"(,"operation":"unlock"})", false},
      {"{" + body + R"(,"operation":2})", false},
      {"{" + body + R"(,"operation":null})", false},
      {"{" + body + R"(,"Operation":"candidates"})", false},  // no tag at all
      {"{" + body + "}", false},
      {"{}", false},
      {"[]", false},
      {R"(["Candidates",1,)" + target_array + "]", false},
      {R"([1,"candidates",)" + target_array + "]", false},
      {R"("candidates")", false},
      {"null", false},
      {"  {" + body + R"(,"operation":"candidates"}  )", true},
      {"{" + body + R"(,"operation":"candidates"} x)", false},
  };
  for (const auto& [json, ok] : cases) EXPECT_EQ(reads(json), ok) << json;
}

TEST(WireQuery, RecordRules) {
  const std::string t = target_object;
  // Each operation takes only its own keys. format is an unsigned 32-bit integer: 1.0, -1, the
  // string "1" and 4294967296 (2^32) all fail, while 0 reads. revision reads up to
  // 18446744073709551615 (2^64 - 1) and fails at 2^64.
  const std::vector<std::pair<std::string, bool>> cases = {
      // channel_status has no target, fill has no entry
      {R"({"operation":"channel_status","format":7,"request_id":"r","target":)" + t + "}", false},
      {R"({"operation":"fill","format":2,"target":)" + t + R"(,"id":"i","revision":1,"entry":)" +
           entry + "}",
       false},
      // repeated and missing fields
      {R"({"operation":"candidates","format":1,"format":1,"target":)" + t + "}", false},
      {R"({"operation":"candidates","format":1})", false},
      {R"({"operation":"fill","format":2,"target":)" + t + R"(,"id":"i"})", false},
      // integer kinds and ranges; 0 reads (the link refuses it later)
      {R"({"operation":"candidates","format":1.0,"target":)" + t + "}", false},
      {R"({"operation":"candidates","format":-1,"target":)" + t + "}", false},
      {R"({"operation":"candidates","format":4294967296,"target":)" + t + "}", false},
      {R"({"operation":"candidates","format":"1","target":)" + t + "}", false},
      {R"({"operation":"candidates","format":0,"target":)" + t + "}", true},
      {R"({"operation":"fill","format":2,"target":)" + t + R"(,"id":"i","revision":0})", true},
      {R"({"operation":"fill","format":2,"target":)" + t +
           R"(,"id":"i","revision":18446744073709551615})",
       true},
      {R"({"operation":"fill","format":2,"target":)" + t +
           R"(,"id":"i","revision":18446744073709551616})",
       false},
      // array lengths
      {R"(["candidates",1])", false},
      {R"(["candidates",1,)" + target_array + ",1]", false},
      {R"(["fill",2,)" + target_array + R"(,"i"])", false},
      {R"(["save_login",3,)" + target_array + "," + entry + "]", true},
      {R"(["save_login",3,)" + target_array + "," + entry + R"(,null,"update",1])", false},
      {R"(["passkey_candidates",10,)" + target_array + R"(,"a.example"])", true},
      {R"(["passkey_candidates",10,)" + target_array + "]", false},
      // allow_credential_ids: missing is empty, null fails
      {R"({"operation":"passkey_candidates","format":10,"target":)" + t +
           R"(,"rp_id":"a","allow_credential_ids":null})",
       false},
  };
  for (const auto& [json, ok] : cases) EXPECT_EQ(reads(json), ok) << json;

  // A missing allow_credential_ids reads as an empty list, while null fails in the table above.
  auto pk = must_read(R"({"operation":"passkey_candidates","format":10,"target":)" + t +
                      R"(,"rp_id":"a"})");
  EXPECT_TRUE(std::get<WireQuery::PasskeyCandidates>(pk.body).allow_credential_ids.empty());
}

TEST(WireQuery, SaveLoginOptionalValues) {
  const std::string head =
      R"({"operation":"save_login","format":3,"target":)" + target_object + R"(,"entry":)" + entry;
  // The two optional fields read the same whether they are absent or null, in object form or array
  // form; the four equality checks below compare each of those spellings with this bare read.
  const WireQuery bare = must_read(head + "}");
  const auto& b = std::get<WireQuery::SaveLogin>(bare.body);
  EXPECT_FALSE(b.vault_id.has_value());
  EXPECT_FALSE(b.on_existing.has_value());
  EXPECT_EQ(must_read(head + R"(,"vault_id":null,"on_existing":null})"), bare);
  EXPECT_EQ(must_read(R"(["save_login",3,)" + target_array + "," + entry + "]"), bare);
  EXPECT_EQ(must_read(R"(["save_login",3,)" + target_array + "," + entry + ",null,null]"), bare);

  using native_transport::OnExisting;
  // on_existing accepts a bare lower-case name, or an object with exactly one such name as its key
  // and null or {} as its value; any other value, a second key, a repeated key, an empty object or
  // an array fails.
  const std::vector<std::pair<std::string, std::optional<OnExisting>>> on_existing = {
      {R"("update")", OnExisting::update},
      {R"("new")", OnExisting::new_},
      {R"({"update":null})", OnExisting::update},
      {R"({"new":{}})", OnExisting::new_},
      {R"("Update")", std::nullopt},
      {R"("replace")", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {R"({"update":1})", std::nullopt},
      {R"({"update":{"a":1}})", std::nullopt},
      {R"({"update":null,"new":null})", std::nullopt},
      {R"({"update":null,"update":null})", std::nullopt},
      {"{}", std::nullopt},
      {R"(["update"])", std::nullopt},
  };
  for (const auto& [json, want] : on_existing) {
    auto q = WireQuery::read(head + R"(,"on_existing":)" + json + "}");
    // The read must fail exactly where no value is expected; where one is, it must be the one
    // listed.
    ASSERT_EQ(q.has_value(), want.has_value()) << json;
    if (want) {
      EXPECT_EQ(std::get<WireQuery::SaveLogin>(q->body).on_existing, *want) << json;
    }
  }
}

TEST(WireQuery, RegistrationKeysMayStandAnywhere) {
  const std::string t = R"("target":)" + target_object;
  // The registration keys may come in any order and mixed in with the tag, format and target, and
  // the query read is still equal.
  const WireQuery plain = must_read(R"({"operation":"passkey_register","format":12,)" + t + "," +
                                    registration_keys + "}");
  // Spread between format and target, tag in the middle.
  const WireQuery spread =
      must_read(R"({"algorithms":[-7,-257],"rp_name":"A","format":12,"client_data_hash":"h",)"
                R"("operation":"passkey_register","user_handle":"aGFuZGxl",)" +
                t + R"(,"user_display_name":"N","rp_id":"a.example","user_name":"n"})");
  EXPECT_EQ(spread, plain);

  const std::string head = R"({"operation":"passkey_register","format":12,)" + t + ",";
  // Repeated and unknown keys fail, as does a missing algorithms, format or target. The substr
  // cuts keep every registration key before the named one, so each case swaps in a new value for
  // it. algorithms may be empty but not null, and each value must be a signed 64-bit integer:
  // -2^63 and 2^63 - 1 read, 2^63 fails. A null rp_name fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {head + registration_keys + R"(,"rp_id":"a.example"})", false},  // repeated
      {head + registration_keys + R"(,"timeout":60000})", false},      // extra key
      {head + registration_keys + R"(,"format":12})", false},          // repeated query key
      {head + R"("rp_id":"a","rp_name":"A","user_name":"n","user_display_name":"N",)"
              R"("user_handle":"u","client_data_hash":"h"})",
       false},  // no algorithms
      {R"({"operation":"passkey_register",)" + t + "," + registration_keys + "}", false},
      {R"({"operation":"passkey_register","format":12,)" + registration_keys + "}", false},
      {head + registration_keys.substr(0, registration_keys.find("\"algorithms\"")) +
           R"("algorithms":[]})",
       true},
      {head + registration_keys.substr(0, registration_keys.find("\"algorithms\"")) +
           R"("algorithms":null})",
       false},
      {head + registration_keys.substr(0, registration_keys.find("\"algorithms\"")) +
           R"("algorithms":[1.0]})",
       false},
      {head + registration_keys.substr(0, registration_keys.find("\"algorithms\"")) +
           R"("algorithms":["-7"]})",
       false},
      {head + registration_keys.substr(0, registration_keys.find("\"algorithms\"")) +
           R"("algorithms":[-9223372036854775808,9223372036854775807]})",
       true},
      {head + registration_keys.substr(0, registration_keys.find("\"algorithms\"")) +
           R"("algorithms":[9223372036854775808]})",
       false},
      {head + registration_keys.substr(0, registration_keys.find("\"rp_name\"")) +
           R"("rp_name":null,"user_name":"n","user_display_name":"N","user_handle":"u",)"
           R"("client_data_hash":"h","algorithms":[]})",
       false},
  };
  for (const auto& [json, ok] : cases) EXPECT_EQ(reads(json), ok) << json;
}

// A target reads from both forms and gives the same struct.
TEST(BrowserTarget, ReadRules) {
  const auto read = [](const std::string& json) {
    return record::read<browser_fill::BrowserTarget>(json);
  };
  ASSERT_TRUE(read(target_object).has_value());
  EXPECT_EQ(*read(target_object), expected_target());
  EXPECT_EQ(*read(target_array), expected_target());

  const std::string rest =
      R"(,"frame_id":0,"document_id":"d","request_id":"r","top_origin":"o","frame_origin":"o",)"
      R"("action_origin":"o"})";
  // The array form needs exactly eight values. tab_id is an unsigned 32-bit integer: 4294967295
  // reads, while 2^32, negatives, fractions and strings fail. Unknown, repeated and missing keys
  // fail, and so does a bare string.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"([1,7,0,"d","r","o","o"])", false},
      {R"([1,7,0,"d","r","o","o","o","o"])", false},
      {R"({"format":1,"tab_id":-1)" + rest, false},
      {R"({"format":1,"tab_id":1.5)" + rest, false},
      {R"({"format":1,"tab_id":"1")" + rest, false},
      {R"({"format":1,"tab_id":4294967296)" + rest, false},
      {R"({"format":1,"tab_id":4294967295)" + rest, true},
      {R"({"format":1,"tab_id":1,"url":"x")" + rest, false},
      {R"({"format":1,"tab_id":1,"tab_id":1)" + rest, false},
      {R"({"format":1,"tab_id":1,"frame_id":0,"request_id":"r","top_origin":"o",)"
       R"("frame_origin":"o","action_origin":"o"})",
       false},  // no document_id
      {R"("target")", false},
  };
  for (const auto& [json, ok] : cases) EXPECT_EQ(read(json).has_value(), ok) << json;
}

// A save entry is four strings, title, username, password and url, by key or by position. Empty
// strings read, but every field must be present and must be a string.
TEST(SaveEntryWire, ReadRules) {
  const auto read = [](std::string_view json) {
    return record::read<native_transport::SaveEntryWire>(json);
  };
  auto arr = read(R"(["T","u","p","https://x"])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->title, "T");
  EXPECT_EQ(arr->username, "u");
  EXPECT_EQ(arr->password, "p");
  EXPECT_EQ(arr->url, "https://x");
  EXPECT_TRUE(read(R"({"title":"T","username":"","password":"","url":""})").has_value());
  EXPECT_FALSE(read(R"({"title":"T","username":"u","url":"x"})").has_value());
  EXPECT_FALSE(read(R"(["T","u","p"])").has_value());
  EXPECT_FALSE(read(R"({"title":"T","username":"u","password":1,"url":"x"})").has_value());
}

}  // namespace
