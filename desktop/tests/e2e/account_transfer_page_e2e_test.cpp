// Import and export on the account page, through the real file pickers (the
// portal double) and the real question (read and answered over the
// accessibility bus): an import shows what it read and its counts, and its
// items appear; an export leaves a file only its owner can read; a "No"
// changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "account_page_fixture.hpp"
#include "bitwarden_sample.hpp"

namespace {

using namespace account_page_e2e;
using local_vault_e2e::program_name;

const std::vector<std::string> yes_no{"No", "Yes"};

class TransferPage : public AccountPage {
 protected:
  TransferPage() : AccountPage(Bus::test_own_with_accessibility) {}

  // Opens "导入与导出", checks its names and presses the tile of `css`.
  void press_tile(const std::string& css) {
    ASSERT_TRUE(session->click("#acct-migration"));
    ASSERT_TRUE(wait_visible("acct-transfer-dialog"));
    expect_names("import and export");
    ASSERT_TRUE(session->click("#acct-transfer-dialog " + css));
  }
  // The question on screen, offering `buttons` and answered with `button`;
  // its texts.
  std::vector<std::string> answer_question(const std::vector<std::string>& buttons,
                                           const std::string& button) {
    auto question = e2e::a11y::wait_for_alert(program_name, seconds(60));
    if (!question) {
      ADD_FAILURE() << "no question on the accessibility bus";
      return {};
    }
    EXPECT_EQ(question->buttons, buttons);
    EXPECT_TRUE(e2e::a11y::press(program_name, button));
    EXPECT_TRUE(e2e::a11y::wait_for_no_alert(program_name, seconds(30)));
    return question->texts;
  }
  json row_titles() {
    return js(
        "return [...document.querySelectorAll('#acct-rows .row-title')].map((t) => "
        "t.textContent);");
  }
};

TEST_F(TransferPage, ImportShowsWhatItReadAndExportLeavesAPrivateFile) {
  start();
  ASSERT_TRUE(wait_visible("acct-form-login"));
  register_and_enter();

  // The kit's save dialog came first.
  const std::size_t asked_before = portal->requests().size();
  const fs::path source = home.path() / "bitwarden.json";
  std::ofstream(source) << testing_support::bitwarden_three_to_import_two_to_skip;
  portal->choose(source);
  ASSERT_NO_FATAL_FAILURE(press_tile(".tile[data-op=import]"));
  EXPECT_EQ(answer_question({"Cancel", "OK"}, "OK"),
            (std::vector<std::string>{
                "导入到账号保险库",
                "识别为 Bitwarden JSON：3 条将作为新条目加入个人库，另有 2 条跳过。是否继续？"}));
  ASSERT_TRUE(session->wait_for(
      "return window.e2eBannersSeen.some((t) => t.startsWith('已从 Bitwarden JSON 导入 3 "
      "条。跳过 2 条：'));",
      seconds(60)))
      << js("return window.e2eBannersSeen;");
  ASSERT_TRUE(idle());
  EXPECT_EQ(row_titles(), json({"Bank", "Mail", "Note"}));
  EXPECT_EQ(text("acct-count"), "· 显示 3 / 3");
  ASSERT_EQ(portal->requests().size(), asked_before + 1);
  EXPECT_EQ(portal->requests().back().method, "OpenFile");

  // An export answered "Yes" writes a file for its owner alone.
  const fs::path out = home.path() / "export.csv";
  portal->choose(out);
  ASSERT_NO_FATAL_FAILURE(press_tile(".tile[data-format=csv]"));
  const auto asked = answer_question(yes_no, "Yes");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], "导出明文文件");
  ASSERT_TRUE(banner("已导出 3 条明文，迁移完成后请删除文件。"));
  ASSERT_TRUE(idle());
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream written(out);
  const std::string csv{std::istreambuf_iterator<char>(written), {}};
  EXPECT_NE(csv.find("p2"), std::string::npos);
  ASSERT_EQ(portal->requests().size(), asked_before + 2);
  EXPECT_EQ(portal->requests().back().method, "SaveFile");

  // "No" to the question: nothing is asked for or written.
  ASSERT_NO_FATAL_FAILURE(press_tile(".tile[data-format=keepass_xml]"));
  EXPECT_EQ(answer_question(yes_no, "No").size(), 2u);
  ASSERT_TRUE(banner("操作已取消，保险库未修改。"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(portal->requests().size(), asked_before + 2);
  e2e::expect_banners_are_sentences(*session, "import and export");
}

}  // namespace
