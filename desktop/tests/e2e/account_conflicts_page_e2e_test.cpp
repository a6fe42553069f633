// Sync conflicts on the account page: two items edited here while the
// service refused pushes, and on another device of the account meanwhile;
// the next sync shows the conflicts, and resolving each way through the
// page leaves the chosen side on the service.
#include <gtest/gtest.h>

#include <string>

#include "account_page_fixture.hpp"
#include "other_device.hpp"

namespace {

using namespace account_page_e2e;

class ConflictsPage : public AccountPage {
 protected:
  // The id of the personal item titled `title`, as the commands list it.
  std::string id_of(const std::string& title) {
    for (const auto& item : invoke("account_items").value("ok", json::array())) {
      if (item["record"]["title"] == title) return item["id"];
    }
    return {};
  }
  // Opens the item and gives it a new title through the form.
  void retitle_here(const std::string& title, const std::string& next) {
    ASSERT_TRUE(click_text("#acct-rows .row-title", title));
    ASSERT_TRUE(wait_visible("acct-form"));
    ASSERT_TRUE(idle());
    js("document.getElementById('acct-f-title').value = ''; return true;");
    ASSERT_TRUE(session->type("#acct-f-title", next));
    ASSERT_TRUE(session->click("#acct-save"));
    // The push is refused: the edit stays pending here.
    ASSERT_TRUE(banner("请求失败，请稍后重试。"));
    ASSERT_TRUE(idle());
  }
  // Presses `label` on the conflict card headed `title`.
  bool keep(const std::string& title, const std::string& label) {
    const auto marked = session->run(R"JS(
      const card = [...document.querySelectorAll('#acct-conflict-rows .conflict')].find(
          (c) => c.querySelector('h3').textContent === arguments[0]);
      card?.setAttribute('data-e2e-card', '');
      return !!card;
    )JS",
                                     json::array({title}));
    return marked == json(true) && click_text("[data-e2e-card] button", label);
  }
  json conflict_cards() {
    return js(R"JS(
      return [...document.querySelectorAll('#acct-conflict-rows .conflict')].map((c) => ({
        title: c.querySelector('h3').textContent,
        sides: [...c.querySelectorAll('.conflict-cols > div')].map((d) => d.textContent),
      }));
    )JS");
  }
};

TEST_F(ConflictsPage, EditsOnTwoDevicesShowAsConflictsAndResolveEitherWay) {
  start();
  ASSERT_TRUE(wait_visible("acct-form-login"));
  register_and_enter();
  add_item("login", "Mail",
           {{"url", "https://mail.example"}, {"username", "ann"}, {"password", "mail-pass"}});
  add_item("secure_note", "Wiki", {{"body", "the wiki's first words"}});
  const std::string mail = id_of("Mail"), wiki = id_of("Wiki");
  ASSERT_FALSE(mail.empty());
  ASSERT_FALSE(wiki.empty());

  e2e::OtherDevice phone(service.origin(), email, account_master, secret_key);
  ASSERT_TRUE(phone.ok()) << phone.error();

  // A proxy's page in place of the service's answer.
  testing_doubles::Fault refused;
  refused.status = 503;
  refused.body = "Service Unavailable";
  refused.before_change = true;
  service.script("POST", "sync/push", refused);
  retitle_here("Mail", "Mail (desktop)");
  retitle_here("Wiki", "Wiki (desktop)");
  service.clear_faults();
  ASSERT_TRUE(phone.retitle(mail, "Mail (phone)"));
  ASSERT_TRUE(phone.retitle(wiki, "Wiki (phone)"));

  // The next sync meets both: an error notice, the badge and the banner.
  ASSERT_TRUE(session->click("#acct-sync"));
  ASSERT_TRUE(banner("同步完成：推送 0，拉取 2，冲突 2。"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(js("return document.getElementById('message').classList.contains('error');"), true);
  EXPECT_TRUE(visible("acct-conflict-badge"));
  EXPECT_EQ(text("acct-conflict-badge"), "2");
  EXPECT_TRUE(visible("acct-conflict-banner"));

  // Both sides of each, secrets masked.
  ASSERT_TRUE(session->click("#acct-open-conflicts"));
  ASSERT_TRUE(wait_visible("acct-conflicts-dialog"));
  ASSERT_TRUE(idle());
  const json cards = conflict_cards();
  ASSERT_EQ(cards.size(), 2u) << cards.dump();
  json mail_card, wiki_card;
  for (const auto& card : cards) (card["title"] == "Mail (desktop)" ? mail_card : wiki_card) = card;
  EXPECT_EQ(
      mail_card["sides"],
      json({"本机名称：Mail (desktop)\n类型：网站账号\n网址：https://mail.example\n账号：ann\n"
            "密码 / 密钥：••••••••\n备注：—\n验证码密钥：—",
            "服务器（修订 2）名称：Mail (phone)\n类型：网站账号\n网址：https://mail.example\n"
            "账号：ann\n密码 / 密钥：••••••••\n备注：—\n验证码密钥：—"}))
      << cards.dump();
  EXPECT_EQ(wiki_card["title"], "Wiki (desktop)") << cards.dump();
  EXPECT_EQ(js("return document.getElementById('acct-conflicts-dialog').textContent.includes("
               "'mail-pass');"),
            false);
  expect_names("conflicts");

  // This device's side of one, the service's side of the other.
  ASSERT_TRUE(keep("Mail (desktop)", "保留本机"));
  ASSERT_TRUE(banner("冲突已裁决并同步。"));
  ASSERT_TRUE(idle());
  ASSERT_EQ(conflict_cards().size(), 1u);
  ASSERT_TRUE(keep("Wiki (desktop)", "保留服务器"));
  ASSERT_TRUE(banner("冲突已裁决并同步。"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(text("acct-conflict-rows"), "没有待裁决的冲突。");
  ASSERT_TRUE(session->click("#acct-conflicts-dialog .dialog-close"));
  EXPECT_FALSE(visible("acct-conflict-badge"));
  EXPECT_FALSE(visible("acct-conflict-banner"));

  EXPECT_EQ(js("return [...document.querySelectorAll('#acct-rows .row-title')].map((t) => "
               "t.textContent).sort();"),
            json({"Mail (desktop)", "Wiki (phone)"}));
  EXPECT_EQ(phone.title_after_sync(mail), "Mail (desktop)");
  EXPECT_EQ(phone.title_after_sync(wiki), "Wiki (phone)");
  e2e::expect_banners_are_sentences(*session, "conflict screens");
}

}  // namespace
