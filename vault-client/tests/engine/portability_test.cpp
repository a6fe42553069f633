/*
 * Tests conversion between core::Record lists and an exported JSON document. to_bitwarden writes
 * an unencrypted document with an empty folders array and one item per record, and from_bitwarden
 * parses bytes back into records in the same order. Parsing refuses the whole document with one of
 * four messages: malformed or unknown members, out-of-scope features such as encryption, folders,
 * collections or more than 1000 items, item features that a Record cannot hold, and records that
 * fail validation. The helpers build documents with nlohmann::json and feed their compact dump to
 * the parser as bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault_client/portability.hpp"

namespace {

using core::Record;
using portability::from_bitwarden;
using portability::to_bitwarden;

// Expected for unknown members at any level, missing required members, wrong member types and text
// that is not JSON.
constexpr const char* bad_document = "请选择支持的未加密 Bitwarden JSON；未知字段不会被静默忽略。";
// Expected for encrypted documents, folder or collection lists, and more than 1000 items.
constexpr const char* bad_scope =
    "当前支持最多 1000 条个人登录条目；文件夹、组织与收藏尚不支持，未开始导入。";
// Expected when an item uses something a Record has no place for: other item types, organisations,
// folders, deletion, favourites, reprompt, attachments, history, extra URIs or match rules, OTP,
// passkeys or custom fields.
constexpr const char* lossy =
    "文件包含当前无法完整保存的类型、权限、网址规则、动态口令、通行密钥或自定义字段；没有保存任何条"
    "目。";
// This message is shared by export and import: both run the same record validation.
constexpr const char* invalid_record = "条目类型、名称或字段长度不符合要求。";

// Fills all six text fields, so equality checks compare complete records.
Record make(std::string_view kind, std::string_view title, std::string_view url,
            std::string_view username, std::string_view secret, std::string_view notes) {
  Record r;
  r.kind = core::SecretText(kind);
  r.title = core::SecretText(title);
  r.url = core::SecretText(url);
  r.username = core::SecretText(username);
  r.secret = core::SecretText(secret);
  r.notes = core::SecretText(notes);
  return r;
}

// The span only views the string's bytes, so the string must outlive its use.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// text is a local, and from_bitwarden consumes the span before text goes out of scope.
auto read(const nlohmann::json& doc) {
  const std::string text = doc.dump();
  return from_bitwarden(bytes(text));
}

// This is the smallest accepted item: type 1 with an empty login object. It reads back as a login
// titled "Mail" with every other field empty.
nlohmann::json minimal_item() {
  return {{"type", 1}, {"name", "Mail"}, {"login", nlohmann::json::object()}};
}

// The document has no "folders" member, and documents without one are still accepted, as the
// empty-document case shows.
nlohmann::json document(std::vector<nlohmann::json> items) {
  return {{"encrypted", false}, {"items", items}};
}

TEST(Portability, ExportThenImportGivesTheSameRecords) {
  std::vector<Record> records;
  // The secret contains a quote and a newline to exercise JSON escaping in both directions.
  records.push_back(make("login", "邮箱", "https://mail.example", "ann", "pa\"ss\n", "多行\n备注"));
  records.push_back(make("note", "Note", "", "", "", "just text"));
  records.push_back(make("ssh", "Server", "ssh://host", "root", "key", ""));
  records.push_back(make("api_key", "API", "", "", "tok", ""));

  auto doc = to_bitwarden(records);
  ASSERT_TRUE(doc) << doc.error();
  const auto json = nlohmann::json::parse(doc->view());
  EXPECT_EQ(json["encrypted"], false);
  EXPECT_EQ(json["folders"], nlohmann::json::array());
  ASSERT_EQ(json["items"].size(), 4u);
  // Each exported item gets its own id.
  EXPECT_NE(json["items"][0]["id"], json["items"][1]["id"]);
  EXPECT_EQ(json["items"][1]["login"]["uris"], nlohmann::json::array());  // empty url
  // A kind other than login travels as the value of a custom field. Item 2 is the ssh record.
  EXPECT_EQ(json["items"][2]["fields"][0]["value"], "ssh");
  // The member order is fixed: encrypted, folders, items, and each item starts with its id.
  EXPECT_TRUE(doc->view().starts_with(R"({"encrypted":false,"folders":[],"items":[{"id":")"));

  auto back = from_bitwarden(bytes(doc->view()));
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ((*back)[i], records[i]) << i;
}

TEST(Portability, ExportRefusesAnInvalidRecord) {
  std::vector<Record> records;
  // Kind matching is case-sensitive at least here: "Login" is refused where "login" is accepted.
  records.push_back(make("Login", "x", "", "", "", ""));
  auto doc = to_bitwarden(records);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), invalid_record);
}

TEST(Portability, MinimalItemsAndEmptyDocuments) {
  auto empty = read(document({}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  nlohmann::json item = minimal_item();
  // Null members are read as empty text, and an empty totp is accepted, unlike the non-empty totp
  // refused below.
  item["notes"] = nullptr;
  item["login"] = {{"username", nullptr}, {"totp", ""}, {"uris", {{{"uri", nullptr}}}}};
  // The id and creationDate members are accepted and not kept in the record.
  item["id"] = "whatever";
  item["creationDate"] = "2020-01-01T00:00:00Z";
  auto records = read(document({item}));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0], make("login", "Mail", "", "", "", ""));

  // The array form of the records is read as well.
  auto array_form = read(nlohmann::json::array({false,
                                                nlohmann::json::array(),
                                                nlohmann::json::array(),
                                                {{1, "Mail", nullptr, {"ann", "pw"}}}}));
  // The nested ["ann","pw"] pair supplies the username and password of the single login.
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ((*array_form)[0], make("login", "Mail", "", "ann", "pw", ""));
}

// The limit is inclusive: exactly 1000 items read, and 1001 are refused with the scope message.
TEST(Portability, ThousandItemsAreReadAndOneMoreIsRefused) {
  std::vector<nlohmann::json> items(1000, minimal_item());
  auto ok = read(document(items));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 1000u);
  items.push_back(minimal_item());
  auto refused = read(document(items));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), bad_scope);
}

struct Refusal {
  const char* name;
  // Mutates a whole two-item document in place before it is parsed.
  std::function<void(nlohmann::json& doc)> change;
  const char* message;
};

TEST(Portability, DocumentsThatCannotBeKeptAreRefusedWhole) {
  // Returns a reference to the second item, so each case's change lands inside the document and
  // the first item stays valid. A refusal therefore rejects the whole document, not just the bad
  // item.
  auto item = [](nlohmann::json& doc) -> nlohmann::json& { return doc["items"][1]; };
  const std::vector<Refusal> cases = {
      {"unknown top member", [](auto& d) { d["foo"] = 1; }, bad_document},
      {"unknown item member", [&](auto& d) { item(d)["foo"] = 1; }, bad_document},
      {"unknown login member", [&](auto& d) { item(d)["login"]["foo"] = 1; }, bad_document},
      {"unknown uri member",
       [&](auto& d) {
         item(d)["login"]["uris"] = {{{"uri", "a"}, {"foo", 1}}};
       },
       bad_document},
      {"no encrypted", [](auto& d) { d.erase("encrypted"); }, bad_document},
      {"no items", [](auto& d) { d.erase("items"); }, bad_document},
      {"name not text", [&](auto& d) { item(d)["name"] = 5; }, bad_document},
      {"no login", [&](auto& d) { item(d).erase("login"); }, bad_document},
      {"field without type",
       [&](auto& d) {
         // A field without a "type" member is malformed, even when it carries the kind name.
         item(d)["fields"] = {{{"name", "password_manager_kind"}, {"value", "ssh"}}};
       },
       bad_document},
      {"encrypted", [](auto& d) { d["encrypted"] = true; }, bad_scope},
      {"folders",
       [](auto& d) {
         d["folders"] = {{{"id", "f"}}};
       },
       bad_scope},
      {"collections",
       [](auto& d) {
         d["collections"] = {{{"id", "c"}}};
       },
       bad_scope},
      {"card type", [&](auto& d) { item(d)["type"] = 3; }, lossy},
      {"organisation", [&](auto& d) { item(d)["organizationId"] = "o"; }, lossy},
      {"folder", [&](auto& d) { item(d)["folderId"] = "f"; }, lossy},
      {"deleted", [&](auto& d) { item(d)["deletedDate"] = "2020"; }, lossy},
      {"favorite", [&](auto& d) { item(d)["favorite"] = true; }, lossy},
      {"reprompt", [&](auto& d) { item(d)["reprompt"] = 1; }, lossy},
      {"attachments", [&](auto& d) { item(d)["attachments"] = {1}; }, lossy},
      {"history", [&](auto& d) { item(d)["passwordHistory"] = {1}; }, lossy},
      {"collection ids", [&](auto& d) { item(d)["collectionIds"] = {"c"}; }, lossy},
      {"two uris",
       [&](auto& d) {
         // A Record has one url, so a second URI cannot be kept.
         item(d)["login"]["uris"] = {{{"uri", "a"}}, {{"uri", "b"}}};
       },
       lossy},
      {"uri match",
       [&](auto& d) {
         item(d)["login"]["uris"] = {{{"uri", "a"}, {"match", 0}}};
       },
       lossy},
      {"totp", [&](auto& d) { item(d)["login"]["totp"] = "otpauth://x"; }, lossy},
      {"passkey", [&](auto& d) { item(d)["login"]["fido2Credentials"] = {1}; }, lossy},
      {"account kind",
       [&](auto& d) {
         // A kind field is accepted only with a known kind value. "server" is not one of them.
         item(d)["fields"] = {
             {{"name", "password_manager_kind"}, {"value", "server"}, {"type", 0}}};
       },
       lossy},
      {"other field",
       [&](auto& d) {
         // Any custom field other than the kind field is lossy, even when its value names a known
         // kind.
         item(d)["fields"] = {{{"name", "pin"}, {"value", "ssh"}, {"type", 0}}};
       },
       lossy},
      {"hidden field",
       [&](auto& d) {
         // The kind field must be type 0. Type 1 is refused even with a valid kind.
         item(d)["fields"] = {{{"name", "password_manager_kind"}, {"value", "ssh"}, {"type", 1}}};
       },
       lossy},
      {"blank title", [&](auto& d) { item(d)["name"] = "  "; }, invalid_record},
      {"long username", [&](auto& d) { item(d)["login"]["username"] = std::string(301, 'u'); },
       invalid_record},
      {"not json", [](auto& d) { d = "{"; }, bad_document},
  };
  // Each case starts from a fresh two-item document, so changes never accumulate across cases.
  for (const Refusal& c : cases) {
    nlohmann::json doc = document({minimal_item(), minimal_item()});
    c.change(doc);
    // Assigning "{" to a json makes a valid JSON string, so the "not json" case parses truncated
    // raw text instead.
    auto result = c.name == std::string_view("not json") ? from_bitwarden(bytes("{\"encrypted\":"))
                                                         : read(doc);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
}

// Both an empty fields array and a missing fields member give the default kind login.
TEST(Portability, KindComesFromTheKindFieldOrIsLogin) {
  nlohmann::json with_kind = minimal_item();
  with_kind["fields"] = {{{"name", "password_manager_kind"}, {"value", "note"}, {"type", 0}}};
  nlohmann::json without = minimal_item();
  without["fields"] = nlohmann::json::array();
  auto records = read(document({with_kind, without, minimal_item()}));
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ((*records)[0].kind.view(), "note");
  EXPECT_EQ((*records)[1].kind.view(), "login");
  EXPECT_EQ((*records)[2].kind.view(), "login");
}

}  // namespace
