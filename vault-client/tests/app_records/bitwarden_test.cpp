// Bitwarden transfer records: what an import document may hold, the exact
// bytes of the local export, and the byte-ordered indented account export.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault_client/bitwarden_records.hpp"
#include "vault_client/generic_json.hpp"

namespace {

using portability::Input;

// Reads the text as a Bitwarden import document; the tests only look at whether a value came back
// and, when one did, at its fields.
record::Result<Input> read(const std::string& json) {
  return record::read<Input>(json);
}

// Wraps one item's JSON in the smallest document the reader accepts, which leaves out folders and
// collections: doc_with_item("X") gives {"encrypted":false,"items":[X]}.
std::string doc_with_item(const std::string& item) {
  return R"({"encrypted":false,"items":[)" + item + "]}";
}

// Each pair is a JSON text and whether it reads. At document level: "encrypted" must be a boolean
// and "items" must be present; "folders" may hold values of any kind but may not be null;
// "collections" must be an array; repeated and unknown keys fail; the array form takes exactly
// four values; trailing text fails. An item needs its login part; "favorite" and "reprompt" refuse
// null where the other optional keys take it; the item array form runs from four to sixteen
// values.
TEST(BitwardenInput, AcceptAndRefuse) {
  const std::string login = R"("login":{"username":"u","password":"p"})";
  const std::vector<std::pair<std::string, bool>> cases = {
      // the document
      {R"({"encrypted":false,"items":[]})", true},
      {R"({"encrypted":false,"folders":[{"id":"f"},1,null,"x",[]],"collections":[],"items":[]})",
       true},
      {R"({"encrypted":false,"folders":null,"items":[]})", false},
      {R"({"encrypted":false,"collections":{},"items":[]})", false},
      {R"({"encrypted":false})", false},
      {R"({"items":[]})", false},
      {R"({"encrypted":"false","items":[]})", false},
      {R"({"encrypted":false,"items":[],"items":[]})", false},
      {R"({"encrypted":false,"items":[],"extra":1})", false},
      {R"([false,[],[],[]])", true},
      {R"([false,[],[]])", false},
      {R"([false,[],[],[],1])", false},
      {R"({"encrypted":false,"items":[]} [])", false},
      // an item
      {doc_with_item(R"({"type":1,"name":"N",)" + login + "}"), true},
      {doc_with_item(R"({"type":1,"name":"N",)" + login + R"(,"card":{}})"), false},
      {doc_with_item(R"({"type":1,"name":"N"})"), false},
      {doc_with_item(R"({"type":1,"name":"N","login":null})"), false},
      {doc_with_item(R"({"type":1,"name":"N","reprompt":null,)" + login + "}"), false},
      {doc_with_item(R"({"type":1,"name":"N","favorite":null,)" + login + "}"), false},
      {doc_with_item(R"({"type":1,"name":"N","notes":null,"id":null,"organizationId":null,)"
                     R"("folderId":null,"fields":null,"attachments":null,"passwordHistory":null,)"
                     R"("collectionIds":null,"creationDate":null,"revisionDate":null,)"
                     R"("deletedDate":null,)" +
                     login + "}"),
       true},
      {doc_with_item(R"({"type":1,"name":"N","name":"N",)" + login + "}"), false},
      {doc_with_item(R"({"type":-1,"name":"N",)" + login + "}"), false},
      {doc_with_item(R"({"type":1,"name":null,)" + login + "}"), false},
      {doc_with_item(R"([1,"N",null,{}])"), true},
      {doc_with_item(R"([1,"N",{}])"), false},
      {doc_with_item(R"([1,"N",null,{},"id",null,null,true,0,[],[],[],["c"],"d","d","d"])"), true},
      {doc_with_item(R"([1,"N",null,{},"id",null,null,true,0,[],[],[],["c"],"d","d","d",1])"),
       false},
      {doc_with_item(R"({"type":1,"name":"N","collectionIds":[1],)" + login + "}"), false},
      // the login part
      {doc_with_item(R"({"type":1,"name":"N","login":{}})"), true},
      {doc_with_item(R"({"type":1,"name":"N","login":[]})"), true},
      {doc_with_item(R"({"type":1,"name":"N","login":[null,null,null,null,null,null]})"), true},
      {doc_with_item(R"({"type":1,"name":"N","login":[null,null,null,null,null,null,null]})"),
       false},
      {doc_with_item(R"({"type":1,"name":"N","login":{"fido2Credentials":[{"k":1}],)"
                     R"("passwordRevisionDate":"d","totp":"t"}})"),
       true},
      {doc_with_item(R"({"type":1,"name":"N","login":{"autofillOnPageLoad":true}})"), false},
      // addresses
      {doc_with_item(R"({"type":1,"name":"N","login":{"uris":[{}]}})"), true},
      {doc_with_item(R"({"type":1,"name":"N","login":{"uris":[[null]]}})"), false},
      {doc_with_item(R"({"type":1,"name":"N","login":{"uris":[[null,null]]}})"), true},
      {doc_with_item(R"({"type":1,"name":"N","login":{"uris":[{"uri":"x","match":-1}]}})"), false},
      // custom fields
      {doc_with_item(R"({"type":1,"name":"N","fields":[{"name":"a","value":"b","type":0}],)" +
                     login + "}"),
       true},
      {doc_with_item(R"({"type":1,"name":"N","fields":[{"name":"a","type":0}],)" + login + "}"),
       false},
      {doc_with_item(R"({"type":1,"name":"N","fields":[{"name":"a","value":"b","type":-1}],)" +
                     login + "}"),
       false},
      {doc_with_item(R"({"type":1,"name":"N","fields":[["a","b",0]],)" + login + "}"), true},
  };
  // Streaming the JSON names the failing case in the test output.
  for (const auto& [json, ok] : cases) EXPECT_EQ(read(json).has_value(), ok) << json;
}

// The shortest array form of an item gives these defaults: no notes, favorite false, reprompt 0,
// and a login part with neither username nor uris. The absent folders and collections read as
// empty.
TEST(BitwardenInput, DefaultsAndValues) {
  auto doc = read(doc_with_item(R"([1,"N",null,{}])"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(doc->encrypted);
  EXPECT_TRUE(doc->folders.empty());
  EXPECT_TRUE(doc->collections.empty());
  ASSERT_EQ(doc->items.size(), 1u);
  const auto& item = doc->items[0];
  EXPECT_EQ(item.type, 1u);
  EXPECT_EQ(item.name, "N");
  EXPECT_FALSE(item.notes.has_value());
  EXPECT_FALSE(item.favorite);
  EXPECT_EQ(item.reprompt, 0u);
  EXPECT_FALSE(item.login.username.has_value());
  EXPECT_FALSE(item.login.uris.has_value());

  // The object form with every common key set, to show each value landing in its field; notes,
  // password and uri read as core::SecretText.
  auto full = read(doc_with_item(
      R"({"type":1,"name":"N","notes":"n","favorite":true,"reprompt":1,)"
      R"("login":{"username":"u","password":"p","uris":[{"uri":"https://a","match":3}]}})"));
  ASSERT_TRUE(full.has_value());
  const auto& f = full->items[0];
  EXPECT_EQ(f.notes, core::SecretText("n"));
  EXPECT_TRUE(f.favorite);
  EXPECT_EQ(f.reprompt, 1u);
  EXPECT_EQ(f.login.password, core::SecretText("p"));
  ASSERT_EQ(f.login.uris->size(), 1u);
  EXPECT_EQ((*f.login.uris)[0].uri, core::SecretText("https://a"));
  EXPECT_EQ((*f.login.uris)[0].match, 3u);
}

// An empty list still writes empty "folders" and "items" arrays and no "collections" key.
TEST(BitwardenExport, ExactBytes) {
  EXPECT_EQ(portability::write_export({}).view(), R"({"encrypted":false,"folders":[],"items":[]})");

  // Positions in ExportItem, as the expected text shows: id, name, notes, kind, url, username,
  // password. The second item's empty url comes out as an empty "uris" array, not as an entry with
  // an empty uri.
  const std::vector<portability::ExportItem> items = {
      {"0b5e8f6c-0c44-4bb0-9a52-1c8a7c1e2f30", "Mail", "", "login", "https://mail.example", "ann",
       "p\"w"},
      {"6f1c1d1e-2b7a-4c39-8d3e-0f4a5b6c7d8e", "Key", "line1\nline2", "api_key", "", "", "k"},
  };
  // Keys come out in a fixed order, not sorted. Every item gets type 1, reprompt 0, favorite
  // false, null organizationId, folderId, totp and match, and its kind as a custom field named
  // password_manager_kind. The quote in the password is written as \" and the newline in the notes
  // as \n.
  EXPECT_EQ(portability::write_export(items).view(),
            R"({"encrypted":false,"folders":[],"items":[)"
            R"({"id":"0b5e8f6c-0c44-4bb0-9a52-1c8a7c1e2f30","organizationId":null,)"
            R"("folderId":null,"type":1,"reprompt":0,"name":"Mail","notes":"","favorite":false,)"
            R"("fields":[{"name":"password_manager_kind","value":"login","type":0}],)"
            R"("login":{"uris":[{"match":null,"uri":"https://mail.example"}],"username":"ann",)"
            R"("password":"p\"w","totp":null}},)"
            R"({"id":"6f1c1d1e-2b7a-4c39-8d3e-0f4a5b6c7d8e","organizationId":null,)"
            R"("folderId":null,"type":1,"reprompt":0,"name":"Key","notes":"line1\nline2",)"
            R"("favorite":false,)"
            R"("fields":[{"name":"password_manager_kind","value":"api_key","type":0}],)"
            R"("login":{"uris":[],"username":"","password":"k","totp":null}}]})");
}

// The export must read back through the import reader; fields is optional on input, hence the
// dereference before indexing.
TEST(BitwardenExport, ReadsBackAsInput) {
  const std::vector<portability::ExportItem> items = {
      {"0b5e8f6c-0c44-4bb0-9a52-1c8a7c1e2f30", "Mail", "n", "login", "https://m", "ann", "pw"}};
  const auto text = portability::write_export(items);
  auto doc = record::read<Input>(text.view());
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->items.size(), 1u);
  EXPECT_EQ(doc->items[0].id, "0b5e8f6c-0c44-4bb0-9a52-1c8a7c1e2f30");
  EXPECT_EQ(doc->items[0].login.password, core::SecretText("pw"));
  EXPECT_EQ((*doc->items[0].fields)[0].value, "login");
}

// Members are added out of order at both levels, so the expected text shows the writer sorting
// keys itself.
TEST(GenericJson, IndentedExportIsSortedByKeyBytes) {
  using record::Value;
  std::vector<Value::Member> login;
  login.push_back({record::Text("username"), Value::text(std::string_view("u"))});
  login.push_back({record::Text("uris"), Value::array()});
  std::vector<Value::Member> item;
  item.push_back({record::Text("type"), Value::unsigned_integer(1)});
  item.push_back({record::Text("name"), Value::text(std::string_view("N"))});
  item.push_back({record::Text("login"), Value::object(std::move(login))});
  item.push_back({record::Text("Zed"), Value::object()});
  item.push_back({record::Text("é"), Value::null()});
  std::vector<Value::Member> doc;
  doc.push_back({record::Text("items"), Value::array({Value::object(std::move(item))})});
  doc.push_back({record::Text("folders"), Value::array()});
  doc.push_back({record::Text("encrypted"), Value::boolean(false)});

  // Keys are sorted by raw bytes at every depth: "Zed" comes before "login" because 'Z' (0x5A) is
  // below 'l' (0x6C), and "é", whose UTF-8 bytes lie above every ASCII byte, comes last. The
  // indented layout uses two spaces per level and ": " between key and value, writes empty
  // containers as {} and [], and adds no trailing newline.
  EXPECT_EQ(client::write_generic(Value::object(std::move(doc)), record::Layout::indented).view(),
            "{\n"
            "  \"encrypted\": false,\n"
            "  \"folders\": [],\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"Zed\": {},\n"
            "      \"login\": {\n"
            "        \"uris\": [],\n"
            "        \"username\": \"u\"\n"
            "      },\n"
            "      \"name\": \"N\",\n"
            "      \"type\": 1,\n"
            "      \"é\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
