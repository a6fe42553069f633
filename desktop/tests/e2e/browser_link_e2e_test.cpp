// A browser fill through the real program: the page creates a local vault
// and saves a login, a client on the browser channel asks for that login,
// the confirmation sheet is read and pressed over the accessibility bus, and
// the client receives the credentials. The program finds its channel from the
// password database, which nss_wrapper points at the test's home.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "accessibility.hpp"
#include "file_chooser_portal.hpp"
#include "link_client.hpp"
#include "nss_home.hpp"
#include "session_bus.hpp"
#include "skip_missing.hpp"
#include "waiting.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using std::chrono::seconds;

constexpr const char* program = QUILLET_DESKTOP_PROGRAM;
constexpr const char* program_name = "quillet-desktop";
constexpr const char* master = "correct horse battery staple";

TEST(BrowserLink, AFillAskedOnTheSheetReachesTheClient) {
  REQUIRE_OR_SKIP(std::getenv("DISPLAY") != nullptr, "a display (xvfb-run)");
  REQUIRE_OR_SKIP(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "a session bus");
  REQUIRE_OR_SKIP(e2e::NssHome::available(), "nss_wrapper (libnss-wrapper)");
  e2e::NssHome nss;
  ASSERT_TRUE(nss.ok());
  const fs::path& home = nss.home();
  auto portal = e2e::FileChooserPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  ASSERT_TRUE(e2e::a11y::connect());
  fs::create_directories(home / "vaults");

  e2e::Session session(program, nss.environment());
  ASSERT_TRUE(session.wait_for("return document.body && document.body.dataset.ready === 'true'",
                               seconds(90)));
  (*portal)->choose(home / "vaults");
  auto created = session.invoke("create_vault", {{"master", master}, {"confirm", master}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  auto saved = session.invoke("save_entry", {{"revision", 0},
                                             {"record",
                                              {{"title", "邮箱"},
                                               {"url", "https://mail.example"},
                                               {"username", "ann"},
                                               {"secret", "s3cret-Pw!"}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"].get<std::string>();

  // The supervisor starts once the vault is unlocked.
  const fs::path socket = home / ".local/share/com.orvane.passwordmanager/browser/link.sock";
  ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(socket); }));
  const json target = {{"format", 1},
                       {"tab_id", 4},
                       {"frame_id", 0},
                       {"document_id", "6f1c1a9e-2f3b-4d5c-8e7f-0a1b2c3d4e5f"},
                       {"request_id", "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f"},
                       {"top_origin", "https://mail.example"},
                       {"frame_origin", "https://mail.example"},
                       {"action_origin", "https://mail.example"}};
  const json fill = {
      {"operation", "fill"}, {"format", 2}, {"target", target}, {"id", id}, {"revision", 1}};
  auto reply = std::async(std::launch::async, [&] {
    auto fd = testing_support::connect_link(socket);
    std::expected<std::string, std::string> got = std::unexpected(std::string("no connection"));
    if (fd.valid() && testing_support::send_request(fd.get(), fill.dump())) {
      got = testing_support::read_reply(fd.get());
    }
    return got;
  });

  auto sheet = e2e::a11y::wait_for_alert(program_name, seconds(60));
  ASSERT_TRUE(sheet) << "no sheet on the accessibility bus";
  ASSERT_FALSE(sheet->texts.empty());
  EXPECT_EQ(sheet->texts[0], "填入这个账号？");
  EXPECT_EQ(sheet->buttons, (std::vector<std::string>{"取消", "填入"}));
  ASSERT_TRUE(e2e::a11y::press(program_name, "填入"));

  auto body = reply.get();
  ASSERT_TRUE(body) << body.error();
  auto credentials = json::parse(*body);
  EXPECT_EQ(credentials["status"], "credentials");
  EXPECT_EQ(credentials["credentials"]["username"], "ann");
  EXPECT_EQ(credentials["credentials"]["password"], "s3cret-Pw!");
  EXPECT_TRUE(e2e::a11y::wait_for_no_alert(program_name, seconds(30)));

  // The successful fill is in browser.log below the test's home.
  auto log = home / ".local/state/Quillet/browser.log";
  ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(log); }));
}

}  // namespace
