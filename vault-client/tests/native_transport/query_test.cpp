/*
 * Checks the parser and validators of link queries: each operation's format number and fields, the
 * origin and site rules of the browser target, relying-party ids, and the id and base64url
 * helpers. Most cases build a valid query with query_json, change one member through with,
 * serialise it and parse the text again. Each case expects either success or the shared
 * format_text refusal. Direct calls to validate, parse_origin, same_site and SaveEntry::validate
 * show that the rules also hold for values built in memory, and that some refusals carry their own
 * sentence.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "expect_error.hpp"
#include "link_test_queries.hpp"
#include "vault_client/link_frames.hpp"
#include "vault_client/link_query.hpp"

namespace {

using link_test::kDocument;
using link_test::kRequest;
using link_test::parse_json;
using link_test::query_json;
using nlohmann::json;

// accepted says whether parsing must succeed; every refusal is expected to carry format_text.
struct Case {
  const char* name;
  std::function<json()> query;
  bool accepted;
};

// Takes the query by value, so the edit changes a copy and the caller's json is left as it was.
json with(json q, const std::function<void(json&)>& edit) {
  edit(q);
  return q;
}

// A candidates query whose frame and action origins are equal. frame_id 0 marks the top frame,
// which the cases show must match the top origin exactly; other frame ids allow a same-site frame.
json framed(std::string top, std::string frame, std::uint32_t frame_id) {
  return with(query_json("candidates"), [&](json& q) {
    q["target"]["top_origin"] = top;
    q["target"]["frame_origin"] = frame;
    q["target"]["action_origin"] = frame;
    q["target"]["frame_id"] = frame_id;
  });
}

// A passkey_candidates query whose three origins are all top, so only rp_id varies between cases.
json rp(std::string top, std::string rp_id) {
  return with(query_json("passkey_candidates"), [&](json& q) {
    q["target"]["top_origin"] = top;
    q["target"]["frame_origin"] = top;
    q["target"]["action_origin"] = top;
    q["rp_id"] = rp_id;
  });
}

TEST(Query, TheRulesOfEveryOperation) {
  const std::string id = "33333333-3333-4333-8333-333333333333";
  const Case cases[] = {
      {"every operation in its plain form", [] { return query_json("candidates"); }, true},
      {"fill", [] { return query_json("fill"); }, true},
      {"save_login", [] { return query_json("save_login"); }, true},
      {"save_check", [] { return query_json("save_check"); }, true},
      {"save_targets", [] { return query_json("save_targets"); }, true},
      {"mode1_pending", [] { return query_json("mode1_pending"); }, true},
      {"otp_candidates", [] { return query_json("otp_candidates"); }, true},
      {"otp_code", [] { return query_json("otp_code"); }, true},
      {"channel_status", [] { return query_json("channel_status"); }, true},
      {"passkey_candidates", [] { return query_json("passkey_candidates"); }, true},
      {"passkey_assert", [] { return query_json("passkey_assert"); }, true},
      {"passkey_register", [] { return query_json("passkey_register"); }, true},
      {"array form",
       [] {
         const json q = query_json("fill");
         // The positional form lists operation, format, target, id and revision in that order.
         return json::array({"fill", 2, q["target"], q["id"], q["revision"]});
       },
       true},
      // The unlock request belongs to the host program alone.
      {"unlock",
       [] {
         // Refused, as are format 4, fill's format 2 on otp_code and format 7 on candidates; each
         // operation here is accepted only with the number query_json gives it.
         return with(query_json("candidates"), [](json& q) {
           q["operation"] = "unlock";
           q["format"] = 6;
         });
       },
       false},
      {"format 4", [] { return with(query_json("candidates"), [](json& q) { q["format"] = 4; }); },
       false},
      {"another operation's format",
       [] { return with(query_json("otp_code"), [](json& q) { q["format"] = 2; }); }, false},
      {"format 7 outside channel_status",
       [] { return with(query_json("candidates"), [](json& q) { q["format"] = 7; }); }, false},
      {"revision 0", [] { return with(query_json("fill"), [](json& q) { q["revision"] = 0; }); },
       false},
      {"revision 2147483648",
       [] { return with(query_json("fill"), [](json& q) { q["revision"] = 2147483648ULL; }); },
       false},
      {"revision 2147483647",
       [] { return with(query_json("fill"), [](json& q) { q["revision"] = 2147483647; }); }, true},
      {"nil id",
       [] {
         // ids must be canonical: lower-case hex with hyphens, not the nil id, and without braces.
         // The revision cases above check both edges of 1..2147483647.
         return with(query_json("fill"),
                     [](json& q) { q["id"] = "00000000-0000-0000-0000-000000000000"; });
       },
       false},
      {"upper-case id",
       [] {
         return with(query_json("fill"),
                     [](json& q) { q["id"] = "3333333A-3333-4333-8333-333333333333"; });
       },
       false},
      {"id in braces",
       [=] { return with(query_json("fill"), [&](json& q) { q["id"] = "{" + id + "}"; }); }, false},
      {"channel_status with a target",
       [] {
         // channel_status is refused with a target even when that target is valid on its own.
         return with(query_json("channel_status"),
                     [](json& q) { q["target"] = query_json("candidates")["target"]; });
       },
       false},
      {"channel_status upper-case request_id",
       [] {
         // Its request_id must be canonical lower case as well.
         return with(query_json("channel_status"),
                     [](json& q) { q["request_id"] = "2222222A-2222-4222-8222-222222222222"; });
       },
       false},
      {"on_existing null",
       [] { return with(query_json("save_login"), [](json& q) { q["on_existing"] = nullptr; }); },
       true},
      {"on_existing another word",
       [] { return with(query_json("save_login"), [](json& q) { q["on_existing"] = "merge"; }); },
       false},
      {"vault_id not canonical",
       [] { return with(query_json("save_login"), [](json& q) { q["vault_id"] = "personal"; }); },
       false},
      {"save entry without https",
       [] {
         // The entry's url must be https. Above, on_existing may be null as if absent, but an
         // unknown word is refused, and vault_id must be a canonical id.
         return with(query_json("save_check"),
                     [](json& q) { q["entry"]["url"] = "http://example.com"; });
       },
       false},
      {"save entry with a blank title",
       [] {
         // U+3000 counts as white space, so a title made only of spaces is blank.
         return with(query_json("save_login"), [](json& q) { q["entry"]["title"] = " \u3000"; });
       },
       false},
      {"tab_id beyond signed 32 bits",
       [] {
         // tab_id must fit in a signed 32-bit int, and target format must be 1.
         return with(query_json("candidates"),
                     [](json& q) { q["target"]["tab_id"] = 2147483648ULL; });
       },
       false},
      {"target format 2",
       [] { return with(query_json("candidates"), [](json& q) { q["target"]["format"] = 2; }); },
       false},
      {"document_id not canonical",
       [] {
         // document_id must be a canonical id, like the other ids.
         return with(query_json("candidates"), [](json& q) { q["target"]["document_id"] = "doc"; });
       },
       false},
      // Origins must already be serialised.
      {"upper-case host", [] { return framed("https://Example.com", "https://Example.com", 0); },
       false},
      {"trailing slash", [] { return framed("https://example.com/", "https://example.com/", 0); },
       false},
      {"default port written out",
       [] { return framed("https://example.com:443", "https://example.com:443", 0); }, false},
      {"another port",
       [] { return framed("https://example.com:8443", "https://example.com:8443", 0); }, true},
      {"plain http", [] { return framed("http://example.com", "http://example.com", 0); }, false},
      {"punycode host",
       [] { return framed("https://xn--bcher-kva.example", "https://xn--bcher-kva.example", 0); },
       true},
      {"top frame from a sibling subdomain",
       [] { return framed("https://example.com", "https://login.example.com", 0); }, false},
      {"embedded frame from a sibling subdomain",
       [] { return framed("https://www.example.com", "https://login.example.com", 4); }, true},
      {"embedded frame of another site",
       [] { return framed("https://example.com", "https://example.org", 4); }, false},
      {"embedded frame under a shared public suffix",
       [] { return framed("https://a.github.io", "https://b.github.io", 4); }, false},
      {"embedded frame at the same address",
       [] { return framed("https://127.0.0.1", "https://127.0.0.1:8443", 4); }, true},
      {"embedded frame at another address",
       [] { return framed("https://127.0.0.1", "https://127.0.0.2", 4); }, false},
      {"action elsewhere on the same site",
       [] {
         // Refused although both origins are on the same site, so action_origin is held to
         // frame_origin itself. Earlier cases show origins must arrive serialised, a non-default
         // port is kept, and a shared public suffix does not make one site. IP addresses must be
         // equal, though their ports may differ.
         return with(framed("https://www.example.com", "https://login.example.com", 4),
                     [](json& q) { q["target"]["action_origin"] = "https://www.example.com"; });
       },
       false},
      // Relying parties.
      {"rp_id the host", [] { return rp("https://login.example.co.uk", "login.example.co.uk"); },
       true},
      {"rp_id the registrable domain",
       [] { return rp("https://login.example.co.uk", "example.co.uk"); }, true},
      {"rp_id a two-label public suffix", [] { return rp("https://login.example.co.uk", "co.uk"); },
       false},
      {"rp_id a top-level domain", [] { return rp("https://example.com", "com"); }, false},
      {"rp_id a public suffix that is the host",
       [] { return rp("https://github.io", "github.io"); }, true},
      {"rp_id without a dot boundary", [] { return rp("https://example.com", "ample.com"); },
       false},
      {"rp_id in upper case", [] { return rp("https://example.com", "Example.com"); }, false},
      {"rp_id the tail of an address", [] { return rp("https://10.0.3.4", "3.4"); }, false},
      {"101 allowed ids",
       [] {
         // allow_credential_ids holds at most 100 entries, each here the 3-byte AQID: 101 is
         // refused and 100 accepted.
         return with(query_json("passkey_candidates"), [](json& q) {
           q["allow_credential_ids"] = json::array();
           for (int i = 0; i < 101; ++i) q["allow_credential_ids"].push_back("AQID");
         });
       },
       false},
      {"100 allowed ids",
       [] {
         return with(query_json("passkey_candidates"), [](json& q) {
           q["allow_credential_ids"] = json::array();
           for (int i = 0; i < 100; ++i) q["allow_credential_ids"].push_back("AQID");
         });
       },
       true},
      {"an empty allowed id",
       [] {
         // Empty and padded entries are refused. The rp_id cases above accept the host or its
         // registrable domain ending on a dot boundary, in lower case. A public suffix is accepted
         // only when it is the host itself, and the tail of an IP address is never accepted.
         return with(query_json("passkey_candidates"),
                     [](json& q) { q["allow_credential_ids"] = json::array({""}); });
       },
       false},
      {"an allowed id with padding",
       [] {
         return with(query_json("passkey_candidates"),
                     [](json& q) { q["allow_credential_ids"] = json::array({"AQI="}); });
       },
       false},
      {"client data hash of 31 bytes",
       [] {
         // client_data_hash must decode to exactly 32 bytes.
         return with(query_json("passkey_assert"),
                     [](json& q) { q["client_data_hash"] = link_test::b64_of_size(31); });
       },
       false},
      {"empty user handle",
       [] { return with(query_json("passkey_register"), [](json& q) { q["user_handle"] = ""; }); },
       false},
      {"user handle of 65 bytes",
       [] {
         // user_handle must decode to 1..64 bytes: empty and 65 are refused, while the 16 from
         // query_json is accepted.
         return with(query_json("passkey_register"),
                     [](json& q) { q["user_handle"] = link_test::b64_of_size(65); });
       },
       false},
      {"33 algorithms",
       [] {
         // At most 32 algorithms: 33 is refused, and an empty list is accepted.
         return with(query_json("passkey_register"),
                     [](json& q) { q["algorithms"] = json(std::vector<int>(33, -7)); });
       },
       false},
      {"no algorithms",
       [] {
         return with(query_json("passkey_register"),
                     [](json& q) { q["algorithms"] = json::array(); });
       },
       true},
      {"rp_name of 201 characters",
       [] {
         // 201 copies of a three-byte UTF-8 character, 603 bytes, are refused.
         return with(query_json("passkey_register"), [](json& q) {
           std::string name;
           for (int i = 0; i < 201; ++i) name += "名";
           q["rp_name"] = name;
         });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through dump and parse, so it tests the text path rather than the json value.
    const auto parsed = parse_json(c.query().dump());
    if (c.accepted)
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    else
      EXPECT_ERROR(parsed, native_transport::format_text);
  }
}

TEST(Query, BodiesRefusedBeforeReading) {
  // Empty text, an object or array with no members, null, and JSON cut short are each refused.
  for (const std::string body : {"", "{}", "[]", "null", "{\"operation\":\"candidates\""}) {
    SCOPED_TRACE(body);
    EXPECT_ERROR(parse_json(body), native_transport::format_text);
  }
  // A valid query padded with white space past the request limit.
  std::string padded = query_json("candidates").dump();
  // Pads the body to 16385 bytes, one past request_limit. White space counts toward the limit, and
  // dropping one space brings the body to 16384 bytes, which parses.
  padded.append(16385 - padded.size(), ' ');
  EXPECT_ERROR(parse_json(padded), native_transport::format_text);
  padded.pop_back();
  EXPECT_TRUE(parse_json(padded).has_value());
}

TEST(Query, MembersLandInPlace) {
  auto status = parse_json(query_json("channel_status").dump());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->operation_name(), "channel_status");
  // channel_status keeps its format in target.format and copies request_id into document_id,
  // leaving the origins empty.
  EXPECT_EQ(status->target.format, 7u);
  EXPECT_EQ(status->target.document_id, kRequest);
  EXPECT_EQ(status->target.request_id, kRequest);
  EXPECT_TRUE(status->target.top_origin.empty());

  auto fill = parse_json(query_json("fill").dump());
  ASSERT_TRUE(fill.has_value());
  EXPECT_EQ(fill->id, "33333333-3333-4333-8333-333333333333");
  EXPECT_EQ(fill->revision, 5u);
  EXPECT_EQ(fill->target.document_id, kDocument);

  auto assert_query = parse_json(query_json("passkey_assert").dump());
  ASSERT_TRUE(assert_query.has_value());
  EXPECT_FALSE(assert_query->id.has_value()) << "its id lives in the passkey part";
  const auto* part = std::get_if<native_transport::Query::PasskeyAssert>(&assert_query->passkey);
  ASSERT_NE(part, nullptr);
  // The revision, too, is read from the PasskeyAssert alternative.
  EXPECT_EQ(part->revision, 5u);
}

TEST(Query, ValidateCatchesAQueryBuiltInMemory) {
  auto fill = parse_json(query_json("fill").dump());
  ASSERT_TRUE(fill.has_value());
  // validate refuses members that fill does not take, on_existing or a passkey part, even when
  // they are set directly rather than parsed.
  fill->on_existing = native_transport::OnExisting::update;
  EXPECT_ERROR(fill->validate(), native_transport::format_text);
  fill->on_existing.reset();
  fill->passkey = native_transport::Query::PasskeyAssert{};
  EXPECT_ERROR(fill->validate(), native_transport::format_text);
}

TEST(BrowserTarget, RefusesWithItsOwnSentence) {
  auto query = parse_json(query_json("candidates").dump());
  ASSERT_TRUE(query.has_value());
  EXPECT_TRUE(query->target.validate());
  query->target.frame_origin = "https://example.org";
  // target.validate refuses with target_refusal, not the parser's format_text.
  EXPECT_ERROR(query->target.validate(), browser_fill::target_refusal);
}

TEST(ParseOrigin, SerialisesHttpsOrigins) {
  using browser_fill::parse_origin;
  // Accepted text maps to its serialised origin. The host is lower-cased, path, query and fragment
  // are dropped, and default port 443 is removed while other ports stay. Non-ASCII hosts become
  // punycode, and IPv6 brackets and a trailing dot are kept.
  const std::pair<const char*, const char*> accepted[] = {
      {"https://Example.COM/login?next=1#top", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"https://bücher.example/", "https://xn--bcher-kva.example"},
      {"https://[::1]:8443/x", "https://[::1]:8443"},
      {"https://example.com.", "https://example.com."},
  };
  for (const auto& [text, origin] : accepted) {
    SCOPED_TRACE(text);
    auto parsed = parse_origin(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, origin);
  }
  // Refused: a missing or non-https scheme, an empty host and user info. Also refused: a
  // backslash, white space of several kinds inside or after the host, an embedded NUL kept by the
  // length-20 constructor, a 4097-character text, and a byte that is not valid UTF-8.
  const std::string refused[] = {
      "",
      "example.com",
      "http://example.com",
      "ftp://example.com",
      "https:///example.com",
      "https://user@example.com",
      "https://:pw@example.com",
      "https://example.com\\login",
      "https://exa mple.com",
      "https://example.com\t",
      "https://example.com\u00a0",
      "https://example.com\u3000",
      "https://example.com\u0085",
      std::string("https://example.com\0", 20),
      "https://" + std::string(4089, 'a'),
      "https://\xff.com",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_ERROR(parse_origin(text), browser_fill::target_refusal);
  }
}

TEST(SameSite, RegistrableDomainsAndAddresses) {
  // Sites compare registrable domains and ignore scheme and port; localhost and single-label hosts
  // match only themselves. IP addresses match when they are equal as addresses, so [::1] and
  // [0:0::1] agree, but an IPv4-mapped address differs from its IPv4 form. Unparseable input is
  // never same-site.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://a.example.com", "https://b.example.com", true},
      {"https://a.example.com", "http://example.com:8080", true},
      {"https://a.example.co.uk", "https://b.example.co.uk", true},
      {"https://example.co.uk", "https://other.co.uk", false},
      {"https://localhost", "https://127.0.0.1", false},
      {"https://localhost", "https://localhost:8443", true},
      {"https://localhost", "https://intranet", false},
      {"https://127.0.0.1", "https://127.0.0.1:444", true},
      {"https://[::1]", "https://[0:0::1]", true},
      {"https://127.0.0.1", "https://[::ffff:127.0.0.1]", false},
      {"https://1.2.3.4", "https://5.3.4", false},
      {"https://a.example.com.", "https://a.example.com.", true},
      {"not a url", "https://example.com", false},
  };
  for (const auto& [a, b, same] : cases) {
    SCOPED_TRACE(std::string(a) + " " + b);
    // Checked in both orders, so the relation must be symmetric.
    EXPECT_EQ(browser_fill::same_site(a, b), same);
    EXPECT_EQ(browser_fill::same_site(b, a), same);
  }
}

TEST(LinkValues, CanonicalIdsAndBase64url) {
  using native_transport::is_base64url_32;
  using native_transport::is_base64url_within;
  using native_transport::is_canonical_uuid;
  // Canonical means 8-4-4-4-12 hex digits with hyphens. The nil id, hyphenless text, a urn prefix
  // and a non-hex digit are refused.
  EXPECT_TRUE(is_canonical_uuid("33333333-3333-4333-8333-333333333333"));
  EXPECT_TRUE(is_canonical_uuid("33333333-3333-0333-0333-333333333333")) << "no version check";
  for (const char* text :
       {"", "00000000-0000-0000-0000-000000000000", "33333333333343338333333333333333",
        "urn:uuid:33333333-3333-4333-8333-333333333333", "33333333-3333-4333-8333-33333333333G"})
    EXPECT_FALSE(is_canonical_uuid(text)) << text;

  // The second argument bounds the decoded bytes: AQID decodes to 3 bytes, which fits 3 but not 2.
  EXPECT_TRUE(is_base64url_within("AQID", 3));
  EXPECT_FALSE(is_base64url_within("AQID", 2));
  EXPECT_FALSE(is_base64url_within("", 10));
  EXPECT_FALSE(is_base64url_within("AQI=", 10)) << "no padding";
  EXPECT_FALSE(is_base64url_within("AQ+/", 10));
  // AQJ holds 18 bits carrying 2 bytes; the 2 spare bits from J are not zero, so it is refused.
  EXPECT_FALSE(is_base64url_within("AQJ", 10)) << "non-zero trailing bits";
  // The character limit applies on its own: 16388 characters are refused although they decode to
  // 12291 bytes, under the 20000 bound.
  EXPECT_FALSE(is_base64url_within(std::string(16388, 'A'), 20000)) << "over 16384 characters";
  // Accepts only text that decodes to exactly 32 bytes.
  EXPECT_TRUE(is_base64url_32(link_test::b64_of_size(32)));
  EXPECT_FALSE(is_base64url_32(link_test::b64_of_size(33)));
}

TEST(SaveEntry, EachFaultHasItsSentence) {
  using browser_account_fill::SaveEntry;
  const auto entry = [](std::string title, std::string username, std::string password,
                        std::string url) {
    return SaveEntry{core::SecretText(title), core::SecretText(username),
                     core::SecretText(password), core::SecretText(url)};
  };
  std::string title200;
  for (int i = 0; i < 200; ++i) title200 += "题";
  // The upper edges pass together: a 200-character title (600 bytes of UTF-8), a 300-character
  // username and a 32000-character password.
  EXPECT_TRUE(
      entry(title200, std::string(300, 'u'), std::string(32000, 'p'), "https://example.com/login")
          .validate());
  // Each fault gets its own sentence. Both title faults, blank and too long, share one, as do both
  // password faults, empty and too long.
  const std::pair<SaveEntry, const char*> refused[] = {
      {entry(" \t", "u", "p", "https://a.com"), "保存条目的名称无效（1..=200 字符）。"},
      {entry(title200 + "x", "u", "p", "https://a.com"), "保存条目的名称无效（1..=200 字符）。"},
      {entry("t", std::string(301, 'u'), "p", "https://a.com"),
       "保存条目的账号无效（至多 300 字符）。"},
      {entry("t", "u", "", "https://a.com"), "保存条目的密码无效（1..=32000 字符）。"},
      {entry("t", "u", std::string(32001, 'p'), "https://a.com"),
       "保存条目的密码无效（1..=32000 字符）。"},
      {entry("t", "u", "p", "http://a.com"), "保存条目的网址必须是 https。"},
  };
  for (const auto& [e, sentence] : refused) EXPECT_ERROR(e.validate(), sentence);
}

}  // namespace
