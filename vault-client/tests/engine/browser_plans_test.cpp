// Browser plans from the open local vault, on an injected clock: a plan is
// bound to the unlock, the files, the page and the item, lives at most 60 s
// and never past the vault's idle point, and releases nothing unless every
// check passes again at confirmation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "expect_error.hpp"
#include "link_request.hpp"
#include "vault_client/browser_fill.hpp"
#include "vault_client/link_endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using engine_test::make_record;
using engine_test::read_text;
using engine_test::write_text;
using testing_support::candidates_query;
using testing_support::fill_query;
using testing_support::page_target;
using testing_support::PairedRequest;

// Messages are compared as exact text. This one covers every fill refusal that is not about
// locking, a busy writer or a site mismatch.
constexpr const char* plan_void =
    "填充计划已失效或页面、条目、设备已改变；请重新选择，未释放凭据。";
constexpr const char* query_void = "账号查询已失效或页面、保险库、设备已改变；未提供账号信息。";
// Prepare returns this once the idle point is reached, because the vault then counts as locked.
constexpr const char* locked = "保险库已锁定，请重新解锁。";
// This is returned when another holder of write.lock is found. The refusal comes at once, without
// waiting.
constexpr const char* busy = "另一个进程正在写入保险库；未释放凭据，没有等待或重试。";

class BrowserPlans : public ::testing::Test {
 protected:
  // Of the four saved items, only bob and alice are logins at page_target's origin. carol is at
  // another host, and dave is a note at the same origin. Each save counts as use of the vault at
  // uptime 0.
  void SetUp() override {
    vault = engine_test::open_copy(clock);
    bob = save("Mail", "https://example.com/login", "bob", "pw-bob");
    alice = save("mail", "https://example.com", "alice", "pw-alice");
    save("Elsewhere", "https://other.example.com", "carol", "pw-carol");
    save("Note", "https://example.com", "dave", "pw-dave", "note");
  }

  std::string save(std::string_view title, std::string_view url, std::string_view user,
                   std::string_view secret, std::string_view kind = "login") {
    // make_record takes the kind second, while this helper takes it last.
    auto id = engine().save(std::nullopt, 0, make_record(title, kind, url, user, secret));
    EXPECT_TRUE(id) << id.error();
    // An empty id stands for a failed save, which the EXPECT above already reports.
    return id ? *id : std::string();
  }

  client::Engine& engine() { return *vault->engine; }
  std::filesystem::path file(const char* name) const { return vault->folder / name; }

  client::Result<client::BrowserFillPlan> prepare_fill(const std::string& id,
                                                       std::uint64_t revision = 1) {
    return engine().prepare_browser_fill(target, id, revision);
  }
  // Confirms `plan` for the page's request; the client's end stays open.
  client::Result<void> confirm(client::BrowserFillPlan plan, PairedRequest& e,
                               const browser_fill::BrowserTarget& confirmed) {
    return engine().confirm_browser_fill(std::move(plan), confirmed, e.take());
  }
  client::Result<void> confirm(client::BrowserFillPlan plan, PairedRequest& e) {
    return confirm(std::move(plan), e, target);
  }

  testing_support::FakeClock clock;
  std::unique_ptr<engine_test::OpenVault> vault;
  // Tests may change this target in place. page_target() rebuilds the original.
  browser_fill::BrowserTarget target = page_target();
  std::string bob;
  std::string alice;
};

TEST_F(BrowserPlans, AConfirmedFillReleasesTheLoginToThePageThatAskedForIt) {
  auto plan = prepare_fill(bob);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->candidate.title.view(), "Mail");
  EXPECT_EQ(plan->candidate.origin.view(), "https://example.com");
  // 30 s after planning is inside the 60 s life and the 300 s idle window.
  clock.advance(30s);
  auto e = testing_support::paired_request(clock, fill_query(target, bob, 1));
  ASSERT_TRUE(confirm(std::move(*plan), e));
  auto reply = e.reply();
  ASSERT_TRUE(reply) << reply.error();
  // The reply echoes the request and document ids of the page's target. Its origin is the bare
  // origin, not the saved URL with /login.
  EXPECT_EQ(*reply, nlohmann::json::parse(R"({"status":"credentials","format":2,
      "request_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","credentials":{"id":")" +
                                          bob +
                                          R"(","revision":1,"origin":"https://example.com",
      "username":"bob","password":"pw-bob","document_id":"6f1c1a9e-2f3b-4d5c-8e7f-0a1b2c3d4e5f"}})"));
}

TEST_F(BrowserPlans, AConfirmedQueryListsThePagesLoginsSortedAndWithoutPasswords) {
  auto plan = engine().prepare_browser_query(target);
  ASSERT_TRUE(plan) << plan.error();
  auto e = testing_support::paired_request(clock, candidates_query(target));
  ASSERT_TRUE(engine().confirm_browser_query(std::move(*plan), target, e.take()));
  auto reply = e.reply();
  ASSERT_TRUE(reply) << reply.error();
  // "Mail" and "mail" are one title in lower case: the username decides.
  EXPECT_EQ(
      (*reply)["candidates"],
      nlohmann::json::parse(
          R"([
      {"id":")" +
          alice +
          R"(","revision":1,"title":"mail","username":"alice","origin":"https://example.com"},
      {"id":")" +
          bob +
          R"(","revision":1,"title":"Mail","username":"bob","origin":"https://example.com"}])"));
  // Every saved password starts with "pw-", so none of them appears anywhere in the reply.
  EXPECT_EQ(reply->dump().find("pw-"), std::string::npos);

  // A page without a login gets an empty list.
  target.top_origin = target.frame_origin = target.action_origin = "https://nothing.example";
  auto none = engine().prepare_browser_query(target);
  ASSERT_TRUE(none) << none.error();
  auto e2 = testing_support::paired_request(clock, candidates_query(target));
  ASSERT_TRUE(engine().confirm_browser_query(std::move(*none), target, e2.take()));
  auto empty = e2.reply();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["candidates"], nlohmann::json::array());
}

TEST_F(BrowserPlans, TheRequestedItemMustExistAtThatRevisionAndFitThePage) {
  // Only the current revision 1 is accepted. 2, 0 and 2^31 all get the same refusal as an unknown
  // id.
  EXPECT_ERROR(prepare_fill(bob, 2), plan_void);
  EXPECT_ERROR(prepare_fill(bob, 0), plan_void);
  EXPECT_ERROR(prepare_fill(bob, 2147483648), plan_void);
  std::string upper = bob;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids compare exactly, so the same id in upper case names no item.
  EXPECT_ERROR(prepare_fill(upper), plan_void);
  EXPECT_ERROR(prepare_fill("6f1c1a9e-2f3b-4d5c-8e7f-0a1b2c3d4e50"), plan_void);
  auto other = engine().list("Elsewhere", "");
  ASSERT_TRUE(other && other->size() == 1);
  // An item that exists but does not fit the page gets its own message instead of plan_void. Here
  // that is another host or a note.
  EXPECT_ERROR(prepare_fill((*other)[0].id), "此条目不能填入当前站点；未释放凭据。");
  auto note = engine().list("Note", "");
  ASSERT_TRUE(note && note->size() == 1);
  EXPECT_ERROR(prepare_fill((*note)[0].id), "此条目不能填入当前站点；未释放凭据。");

  target.action_origin = "https://evil.example";
  // A form that posts to another site makes the target itself invalid, for the fill and the query
  // alike.
  EXPECT_ERROR(prepare_fill(bob), "填充目标无效；只支持本网站（含同站内嵌登录框）的 HTTPS 表单。");
  EXPECT_ERROR(engine().prepare_browser_query(target),
               "填充目标无效；只支持本网站（含同站内嵌登录框）的 HTTPS 表单。");
}

TEST_F(BrowserPlans, APlanNeverOutlivesTheVaultsIdlePointAndBrowserStepsNeverPushItBack) {
  clock.advance(290s);  // since the last save
  auto plan = prepare_fill(bob);
  ASSERT_TRUE(plan) << plan.error();
  // 300 − 290 leaves 10 s, less than 60 s, so the plan expires 10 s after it was created.
  EXPECT_EQ(browser_fill::fill_plan_expiry(*plan), plan->created + 10s);
  auto query = engine().prepare_browser_query(target);
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(query->deadline, query->created + 10s);

  // Confirming at the idle point fails, and the vault locks.
  clock.advance(10s);
  auto e = testing_support::paired_request(clock, fill_query(target, bob, 1));
  // Preparing the plan and the query did not count as use, so 10 s later the idle point is
  // reached.
  EXPECT_ERROR(confirm(std::move(*plan), e), plan_void);
  // The page's request is closed with nothing written to it.
  EXPECT_TRUE(e.closed_without_reply());
  EXPECT_FALSE(engine().status().unlocked);
  EXPECT_ERROR(prepare_fill(bob), locked);
}

TEST_F(BrowserPlans, APlanPreparedAtTheIdleLimitIsRefused) {
  clock.advance(300s);
  // Exactly at 300 s the vault is already locked, so the refusal is the locked message, not
  // plan_void.
  EXPECT_ERROR(prepare_fill(bob), locked);
}

TEST_F(BrowserPlans, ConfirmingSixtySecondsAfterPlanningBeganFails) {
  for (const auto& [wait, ok] :
       {std::pair{60s - 1ns, true}, std::pair{platform::Uptime(60s), false}}) {
    auto plan = prepare_fill(bob);
    ASSERT_TRUE(plan) << plan.error();
    clock.advance(wait);
    auto e = testing_support::paired_request(clock, fill_query(target, bob, 1));
    auto confirmed = confirm(std::move(*plan), e);
    EXPECT_EQ(confirmed.has_value(), ok) << wait.count();
    if (!ok) {
      EXPECT_ERROR(confirmed, plan_void);
      EXPECT_TRUE(e.closed_without_reply());
    }
    // Browser steps do not count as use, so only this call moves the idle point between runs.
    engine().list("", "");  // the window's use keeps the vault open
  }
}

TEST_F(BrowserPlans, ATargetThatDiffersInOneFieldIsRefused) {
  const auto change = [](void (*edit)(browser_fill::BrowserTarget&)) {
    // A lambda with no captures converts to the function pointer, so each case edits one field of
    // a fresh page target.
    auto t = page_target();
    edit(t);
    return t;
  };
  const browser_fill::BrowserTarget others[] = {
      change([](auto& t) { t.tab_id = 5; }),
      change([](auto& t) { t.frame_id = 1; }),
      change([](auto& t) { t.document_id = "7f1c1a9e-2f3b-4d5c-8e7f-0a1b2c3d4e5f"; }),
      change([](auto& t) { t.request_id = "1c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f"; }),
  };
  for (const auto& other : others) {
    // Each plan is prepared for the original target, then confirmed against a target that differs
    // in one field.
    auto plan = prepare_fill(bob);
    ASSERT_TRUE(plan) << plan.error();
    auto e = testing_support::paired_request(clock, fill_query(other, bob, 1));
    EXPECT_ERROR(confirm(std::move(*plan), e, other), plan_void);
    EXPECT_TRUE(e.closed_without_reply());

    auto query = engine().prepare_browser_query(target);
    ASSERT_TRUE(query) << query.error();
    auto e2 = testing_support::paired_request(clock, candidates_query(other));
    EXPECT_ERROR(engine().confirm_browser_query(std::move(*query), other, e2.take()), query_void);
  }
}

TEST_F(BrowserPlans, ALockAndUnlockBetweenTheStepsVoidsThePlan) {
  auto plan = prepare_fill(bob);
  auto query = engine().prepare_browser_query(target);
  ASSERT_TRUE(plan && query);
  engine().lock();
  // Unlocking again with the same password still voids both plans, which are bound to the earlier
  // unlock.
  ASSERT_TRUE(engine().unlock(engine_test::secret(engine_test::kPassword)));
  auto e = testing_support::paired_request(clock, fill_query(target, bob, 1));
  EXPECT_ERROR(confirm(std::move(*plan), e), plan_void);
  EXPECT_TRUE(e.closed_without_reply());
  auto e2 = testing_support::paired_request(clock, candidates_query(target));
  EXPECT_ERROR(engine().confirm_browser_query(std::move(*query), target, e2.take()), query_void);
}

TEST_F(BrowserPlans, SavingAnyItemBetweenTheStepsVoidsThePlan) {
  auto plan = prepare_fill(bob);
  auto query = engine().prepare_browser_query(target);
  ASSERT_TRUE(plan && query);
  // The saved item is unrelated and has no URL, yet both plans fail. They are bound to the whole
  // items file, not to the chosen item.
  save("Unrelated", "", "x", "y");
  auto e = testing_support::paired_request(clock, fill_query(target, bob, 1));
  EXPECT_ERROR(confirm(std::move(*plan), e), plan_void);
  EXPECT_TRUE(e.closed_without_reply());
  auto e2 = testing_support::paired_request(clock, candidates_query(target));
  EXPECT_ERROR(engine().confirm_browser_query(std::move(*query), target, e2.take()), query_void);
}

TEST_F(BrowserPlans, AWriterHoldingTheLockMakesBothStepsFailAtOnce) {
  auto plan = prepare_fill(bob);
  ASSERT_TRUE(plan) << plan.error();
  platform::Fd writer(::open(file("write.lock").c_str(), O_RDWR | O_CLOEXEC));
  // LOCK_NB keeps the test itself from waiting. The descriptor stays open, holding the lock, until
  // the test ends.
  ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_ERROR(prepare_fill(bob), busy);
  EXPECT_ERROR(engine().prepare_browser_query(target), busy);
  auto e = testing_support::paired_request(clock, fill_query(target, bob, 1));
  // Even a plan made before the lock was taken releases nothing while another writer holds it.
  EXPECT_ERROR(confirm(std::move(*plan), e), busy);
  EXPECT_TRUE(e.closed_without_reply());
}

TEST_F(BrowserPlans, DeviceFileInAnotherLayoutServesButAChangedFieldDoesNot) {
  auto plan = prepare_fill(bob);
  ASSERT_TRUE(plan) << plan.error();
  const std::string device = read_text(file("device.json"));
  // The device file is re-indented with a trailing newline. Its digest stays the same, so the
  // digest covers the parsed content and the older plan still confirms.
  write_text(file("device.json"), nlohmann::json::parse(device).dump(2) + "\n");
  auto again = prepare_fill(bob);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->device_digest, plan->device_digest);
  auto e = testing_support::paired_request(clock, fill_query(target, bob, 1));
  EXPECT_TRUE(confirm(std::move(*plan), e));

  auto changed = nlohmann::json::parse(device);
  changed["origin"] = "https://elsewhere.example";
  write_text(file("device.json"), changed.dump());
  // A changed origin field gives a different digest: new steps are refused, and so is the plan
  // made before the change.
  EXPECT_ERROR(prepare_fill(bob), plan_void);
  EXPECT_ERROR(engine().prepare_browser_query(target), plan_void);
  auto e2 = testing_support::paired_request(clock, fill_query(target, bob, 1));
  EXPECT_ERROR(confirm(std::move(*again), e2), plan_void);
}

TEST_F(BrowserPlans, ItemsFileIsComparedByItsDocumentNotItsLayout) {
  const std::string items = read_text(file("items.json"));
  // Another writer's layout of the same document still matches.
  write_text(file("items.json"), nlohmann::json::parse(items).dump(1));
  EXPECT_TRUE(prepare_fill(bob));
  // Any change of the document does not.
  auto changed = nlohmann::json::parse(items);
  // Raising the generation by one is a change to the document itself, not to its layout.
  changed["generation"] = changed["generation"].get<std::uint64_t>() + 1;
  write_text(file("items.json"), changed.dump());
  EXPECT_ERROR(prepare_fill(bob), plan_void);
  write_text(file("items.json"), "{");
  // Text that cannot be parsed gets the format error instead of plan_void.
  EXPECT_ERROR(prepare_fill(bob), "文件格式不支持或已经损坏。");
}

TEST_F(BrowserPlans, ACloudDeviceIsNeverServed) {
  // The local vault's device file names the build's service, so it can be
  // selected as a cloud device file.
  ASSERT_TRUE(engine().select_cloud(file("device.json")));
  EXPECT_ERROR(prepare_fill(bob), "云端快照暂不支持浏览器填充；未释放凭据。");
  EXPECT_ERROR(engine().prepare_browser_query(target), "云端快照暂不支持浏览器填充；未释放凭据。");
}

}  // namespace
