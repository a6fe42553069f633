// The link services over real sockets in temporary folders: the supervisor's
// two channels, their rounds while a vault is unlocked, the log and warnings,
// a silent client, a channel held by another instance, and the page's browser
// query.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../../vault-client/tests/engine/engine_test_support.hpp"
#include "desktop/browser_link.hpp"
#include "desktop/lock_sweep.hpp"
#include "doubles.hpp"
#include "expect_error.hpp"
#include "link_client.hpp"
#include "waiting.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;
namespace fs = std::filesystem;
using desktop::LinkOutcome;
using testing_support::connect_link;
using testing_support::read_reply;
using testing_support::send_request;

// A channel_status request needs no stored item, so the tests use it as a probe that a channel is
// answering.
constexpr const char* status_json =
    R"({"operation":"channel_status","format":7,"request_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f"})";
// A fill request that fails on the scripted vault, so it leaves one log line and one warning.
constexpr const char* fill_json =
    R"({"operation":"fill","format":2,"id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","revision":1,
        "target":{"format":1,"tab_id":4,"frame_id":0,
        "document_id":"6f1c1a9e-2f3b-4d5c-8e7f-0a1b2c3d4e5f",
        "request_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","top_origin":"https://example.com",
        "frame_origin":"https://example.com","action_origin":"https://example.com"}})";

// Sends one request on a new connection and reads the reply.
std::expected<nlohmann::json, std::string> ask(const fs::path& socket, const char* json) {
  // Each failing step returns its own text, so an assertion message shows where the exchange
  // stopped.
  auto fd = connect_link(socket);
  if (!fd.valid()) return std::unexpected(std::string("no connection"));
  if (!send_request(fd.get(), json)) return std::unexpected(std::string("not sent"));
  auto reply = read_reply(fd.get());
  if (!reply) return std::unexpected(reply.error());
  // A malformed reply makes parse throw instead of returning an error value.
  return nlohmann::json::parse(*reply);
}

class LinkChannels : public ::testing::Test {
 protected:
  // Keeps a raw pointer to the scripted vault before its ownership moves into the shared state, so
  // tests can later switch unlocked through it.
  void SetUp() override {
    auto vault = std::make_unique<desktop_test::ScriptedVault>();
    this->vault = vault.get();
    vault->unlocked = true;
    desktop::Native state(platform::system_clock());
    state.engine = std::move(vault);
    state.app_handle = shell;
    state.link = link;
    native = std::make_shared<desktop::SharedNative>(std::move(state));
    // The recording shell is the link's window, so warnings land in shell->events where warnings()
    // reads them.
    link->attach_window(shell);
  }
  // Cancels first so the supervisor loop can return; joining a supervisor whose token was never
  // cancelled would not return.
  void TearDown() override {
    stop.cancel();
    if (supervisor.joinable()) supervisor.join();
  }

  // Stores the token in the shared state under its lock before the thread starts, so the
  // supervisor and the requests it serves see the same token.
  void start_supervisor() {
    {
      auto guard = native->lock();
      (*guard)->supervisor_stop = stop;
    }
    supervisor = std::thread([this] { link->supervise(native, stop); });
  }
  // Switched under the native lock because the supervisor thread reads the vault state
  // concurrently.
  void set_unlocked(bool unlocked) {
    auto guard = native->lock();
    vault->unlocked = unlocked;
  }
  // Copied under the shell mutex; each browser-warning payload is a JSON string and is parsed back
  // to its text.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    std::lock_guard lock(shell->mutex);
    for (const auto& e : shell->events) {
      if (e.name == "browser-warning") out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }

  engine_test::TempDir home;
  fs::path browser = home.path() / "browser";
  fs::path autofill = home.path() / "autofill";
  fs::path log = home.path() / "state" / "browser.log";
  std::shared_ptr<desktop_test::RecordingShell> shell =
      std::make_shared<desktop_test::RecordingShell>();
  // All three places lie inside the one temporary home: a folder for each channel and the log
  // file.
  std::shared_ptr<desktop::BrowserLink> link =
      std::make_shared<desktop::BrowserLink>(desktop::LinkPlaces{
          [this]() -> std::expected<fs::path, std::string> { return browser; },
          [this]() -> std::expected<fs::path, std::string> { return autofill; },
          [this]() -> std::optional<fs::path> { return log; },
      });
  desktop_test::ScriptedVault* vault = nullptr;
  desktop::NativeHandle native;
  desktop::StopToken stop;
  std::thread supervisor;
};

TEST_F(LinkChannels, BothChannelsServeWhileUnlockedAndVanishWhenLocked) {
  start_supervisor();
  for (const auto& channel : {browser, autofill}) {
    // The socket file appears once the supervisor's service for that channel is listening.
    ASSERT_TRUE(wait_until([&] { return fs::exists(channel / "link.sock"); }));
    auto reply = ask(channel / "link.sock", status_json);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["state"], "unlocked");
    EXPECT_EQ((*reply)["policy"], "balanced");
  }
  // A successful status leaves no line; a failed request leaves one and a
  // warning naming the channel and the kind of request.
  EXPECT_FALSE(fs::exists(log));
  auto fd = connect_link(browser / "link.sock");
  ASSERT_TRUE(send_request(fd.get(), fill_json));
  // The service closes the connection on failure, so read_reply has nothing to return.
  EXPECT_FALSE(read_reply(fd.get()));  // closed without a reply
  ASSERT_TRUE(wait_until([&] { return fs::exists(log); }));
  auto line = engine_test::read_text(log);
  EXPECT_TRUE(line.ends_with(" fill ERROR 保险库已锁定，请重新解锁。\n")) << line;
  // The kind of request starts right after a fixed-width timestamp, whose length the sample string
  // supplies.
  EXPECT_EQ(line.find(" fill ERROR "), std::string("2027-01-15 08:00:00").size());
  ASSERT_TRUE(wait_until([&] { return !warnings().empty(); }));
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"浏览器插件填入没有完成：保险库已锁定，请重新解锁。"}));

  // Locking removes both the socket and lock files of each channel; unlocking again brings the
  // browser channel back.
  set_unlocked(false);
  for (const auto& channel : {browser, autofill}) {
    EXPECT_TRUE(wait_until(
        [&] { return !fs::exists(channel / "link.sock") && !fs::exists(channel / "link.lock"); }));
  }
  set_unlocked(true);
  EXPECT_TRUE(wait_until([&] { return fs::exists(browser / "link.sock"); }));

  // Cancelling the token ends both services and the supervisor.
  stop.cancel();
  supervisor.join();
  EXPECT_FALSE(fs::exists(browser / "link.sock"));
  EXPECT_FALSE(fs::exists(autofill / "link.sock"));
}

TEST_F(LinkChannels, ASilentClientIsClosedAfterItsTimeWhileTheNextIsAnswered) {
  start_supervisor();
  ASSERT_TRUE(wait_until([&] { return fs::exists(browser / "link.sock"); }));
  auto silent = connect_link(browser / "link.sock");
  ASSERT_TRUE(silent.valid());
  // The pause lets the service accept the silent connection first, so the probe below has to wait
  // behind it.
  std::this_thread::sleep_for(100ms);  // the service takes the silent one first
  auto started = std::chrono::steady_clock::now();
  auto reply = ask(browser / "link.sock", status_json);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "channel_status");
  // The silent client's connection was closed without a reply (it got its
  // full frame time: the next client waited behind it).
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  // recv returning 0 means the service closed the silent connection without sending anything.
  unsigned char byte = 0;
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);
  // The endpoint itself was kept.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(LinkChannels, AChannelHeldElsewhereWarnsOnceAndIsTakenWhenFreed) {
  // Binding the browser folder first stands for another instance holding that channel; the
  // autofill channel still comes up.
  std::optional<native_transport::unix_transport::LocalEndpoint> held;
  {
    auto bound = native_transport::unix_transport::LocalEndpoint::bind(browser);
    ASSERT_TRUE(bound) << bound.error();
    held.emplace(std::move(*bound));
  }
  start_supervisor();
  ASSERT_TRUE(wait_until([&] { return fs::exists(autofill / "link.sock"); }));
  // During this wait the supervisor retries the busy channel, yet the warning list holds only one
  // message.
  std::this_thread::sleep_for(4500ms);  // two silent retries
  EXPECT_EQ(
      warnings(),
      (std::vector<std::string>{"浏览器插件连不上：浏览器连接位置已存在；没有覆盖或删除旧连接。"}));
  // Releasing the endpoint lets a later retry take the channel, and taking it adds no second
  // warning.
  held.reset();
  ASSERT_TRUE(wait_until([&] { return ask(browser / "link.sock", status_json).has_value(); }));
  EXPECT_EQ(warnings().size(), 1u);
}

// ------------------------------------------------------------ browser query

class BrowserQuery : public LinkChannels {
 protected:
  // browser_query blocks until a request, a cancel or a timeout, so it runs on its own thread
  // while the test plays the client.
  std::future<std::expected<std::string, std::string>> query() {
    return std::async(std::launch::async, [this] { return desktop::browser_query(native); });
  }
};

TEST_F(BrowserQuery, AnswersListeningOrRefusesBeforeServing) {
  {
    // With a supervisor token present the query answers listening at once; with no token and a
    // locked vault it is refused.
    auto guard = native->lock();
    (*guard)->supervisor_stop = desktop::StopToken();
  }
  EXPECT_EQ(desktop::browser_query(native), "listening");
  {
    auto guard = native->lock();
    (*guard)->supervisor_stop.reset();
    vault->unlocked = false;
  }
  EXPECT_ERROR(desktop::browser_query(native), "请先在桌面端登录账号或解锁本机保险库。");
}

TEST_F(BrowserQuery, ServesOneRequestThenDropsTheChannel) {
  auto answer = query();
  ASSERT_TRUE(wait_until([&] { return fs::exists(browser / "link.sock"); }));
  // A second click while the first waits.
  EXPECT_ERROR(desktop::browser_query(native), "已有一次浏览器查询正在等待，请先取消。");
  auto reply = ask(browser / "link.sock", status_json);
  ASSERT_TRUE(reply) << reply.error();
  // The query returns the operation name of the one request it served.
  EXPECT_EQ(answer.get(), "channel_status");
  EXPECT_FALSE(fs::exists(browser / "link.sock"));
  EXPECT_FALSE(fs::exists(browser / "link.lock"));
  // The query serves only the browser channel; the autofill folder is never created.
  EXPECT_FALSE(fs::exists(autofill));  // never opened by the query
  auto guard = native->lock();
  // query_stop is cleared when the query ends, which is what lets a later click start a new one.
  EXPECT_FALSE((*guard)->query_stop);
}

TEST_F(BrowserQuery, TheMenuCancelEndsTheWait) {
  auto answer = query();
  ASSERT_TRUE(wait_until([&] { return fs::exists(browser / "link.sock"); }));
  // The menu cancel reaches the waiting query through the shared state; the wait is bounded so a
  // missed cancel fails instead of hanging.
  desktop::run_menu_action(*native, shell, desktop::MenuAction::cancel);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "cancelled");
  EXPECT_FALSE(fs::exists(browser / "link.sock"));
}

// Replaces the state from SetUp with one on a fake clock, so the thirty seconds pass without real
// waiting.
TEST_F(BrowserQuery, NoRequestWithinThirtySecondsIsATimeout) {
  testing_support::FakeClock clock;
  desktop::Native state(clock);
  auto vault = std::make_unique<desktop_test::ScriptedVault>();
  vault->unlocked = true;
  state.engine = std::move(vault);
  state.link = link;
  native = std::make_shared<desktop::SharedNative>(std::move(state));
  auto answer = query();
  ASSERT_TRUE(wait_until([&] { return fs::exists(browser / "link.sock"); }));
  // After 29 fake seconds the query still waits; one more second ends it with "timeout" and
  // removes both files.
  clock.advance(29s);
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(answer.get(), "timeout");
  EXPECT_FALSE(fs::exists(browser / "link.sock"));
  EXPECT_FALSE(fs::exists(browser / "link.lock"));
}

}  // namespace
