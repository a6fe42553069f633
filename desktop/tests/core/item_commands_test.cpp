// The item commands on the real engine: what the arguments mean, and the
// reply shapes the page reads.
#include "local_commands_fixture.hpp"

namespace {

class ItemCommands : public desktop_test::LocalCommands {
 protected:
  // Builds the list_entries arguments by pasting query and kind into the JSON text without
  // escaping, so a case must not contain quotes or backslashes.
  nlohmann::json list(std::string_view query, std::string_view kind) {
    return ok("list_entries",
              R"({"query":")" + std::string(query) + R"(","kind":")" + std::string(kind) + R"("})");
  }
  // Collects each row's title in reply order; callers sort the result, so no case depends on the
  // order the engine lists entries in.
  std::vector<std::string> titles(const nlohmann::json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["title"]);
    return out;
  }
};

TEST_F(ItemCommands, SaveListGetUpdateDelete) {
  create_vault();
  // An absent id and a null id both create; no kind means a login.
  const std::string mail = ok("save_entry", R"({"revision":0,"record":{"title":"Mail"}})");
  const std::string note = save(R"({"kind":"note","title":"Diary","notes":"dear"})");
  // The array form gives the fields by position; this entry is later found by "OPS" and by
  // "api.example", so listing matches more than the title and ignores letter case there.
  save(R"(["api_key","Cloud key","https://api.example","ops","k3y",""])");
  EXPECT_NE(mail, note);

  EXPECT_EQ(raw("get_entry", R"({"id":")" + mail + R"("})"),
            R"({"kind":"login","title":"Mail","url":"","username":"","secret":"","notes":""})");
  EXPECT_EQ(raw("list_entries", R"({"query":"mail","kind":""})"),
            R"([{"id":")" + mail +
                R"(","revision":1,"kind":"login","title":"Mail","url":"","username":""}])");
  // Kind filters match exactly: "note" finds the diary, "Note" finds nothing, and an empty kind
  // lists all three entries.
  struct Case {
    std::string_view query, kind;
    std::vector<std::string> titles;
  } cases[] = {
      {"", "", {"Cloud key", "Diary", "Mail"}},
      {"", "note", {"Diary"}},
      {"", "ssh", {}},
      {"", "Note", {}},
      {"OPS", "", {"Cloud key"}},
      {"api.example", "api_key", {"Cloud key"}},
  };
  for (const auto& c : cases) {
    auto rows = list(c.query, c.kind);
    ASSERT_TRUE(rows.is_array());
    auto got = titles(rows);
    std::ranges::sort(got);
    EXPECT_EQ(got, c.titles) << c.query << "/" << c.kind;
  }

  const std::string update = R"({"id":")" + mail + R"(","revision":1,"record":{"title":"Post"}})";
  EXPECT_EQ(ok("save_entry", update), mail);
  // The same request still names revision 1, which the save just replaced with revision 2, so the
  // replay must be refused.
  auto stale = call("save_entry", update);
  ASSERT_FALSE(stale.has_value()) << "revision 1 is no longer the latest";
  EXPECT_EQ(ok("get_entry", R"({"id":")" + mail + R"("})")["title"], "Post");

  auto stale_delete = call("delete_entry", R"({"id":")" + mail + R"(","revision":1})");
  EXPECT_FALSE(stale_delete.has_value());
  // Only the current revision 2 deletes; a successful delete replies with the JSON null.
  EXPECT_EQ(raw("delete_entry", R"({"id":")" + mail + R"(","revision":2})"), "null");
  EXPECT_ERROR(call("get_entry", R"({"id":")" + mail + R"("})"), "条目不存在。");
  EXPECT_EQ(status()["count"], 2);
}

TEST_F(ItemCommands, TheEnginesRulesAndLockedStateReachThePage) {
  EXPECT_ERROR(call("list_entries", R"({"query":"","kind":""})"), "保险库已锁定，请重新解锁。");
  create_vault();
  EXPECT_ERROR(call("save_entry", R"({"revision":0,"record":{"title":"  "}})"),
               "条目类型、名称或字段长度不符合要求。");
  EXPECT_ERROR(call("save_entry", R"({"revision":0,"record":{"kind":"card","title":"t"}})"),
               "条目类型、名称或字段长度不符合要求。");
  // Neither the blank title nor the unknown kind created an entry.
  EXPECT_EQ(status()["count"], 0);
}

}  // namespace
