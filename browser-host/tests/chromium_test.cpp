// The host under a real browser: headless Chromium loads a small extension
// written here, whose worker opens one native-messaging port to the host
// (found through the manifest in a home of its own) and posts every reply to
// a loopback listener of the test. The desktop side is a local vault behind
// the link endpoint with its fill plans; the unlock starts a stand-in desktop
// program beside the host.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "local_vault_channel.hpp"
#include "nss_home.hpp"
#include "skip_missing.hpp"
#include "temp_dir.hpp"
#include "vault_client/link_endpoint.hpp"
#include "waiting.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
// The test extension's public key; its id is deelamcgfplapgcbibkcefmcalkbpeln.
constexpr const char* kExtensionKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAo6P36eYVR5jMGBg42XP+lQodrj+Zg70QdinnY+cqEDqUs6tesZ"
    "Hnk46ucjFa7pcl3rAeen32XPwZ5eKao0guHlBXy57UdypH0H4CTSK2ok6w931nYxhiWmPWm9ltAkYLvqG8uqEHJKDcyffS"
    "hjidTCMzSPXXkwkRPOlc9BoyekLNItedRH1c0oq8EAjYFEltOPwcvSkUPmqV4nv4QHzZtARuIUKEUuqUezpTCsOK4qRP26"
    "Oq6nUYr0qQMpr78G/85edQtrimkYMScEL/s3rNP/PkSa3/Qmr5zLHAgVlJVrOmpjoeJjqA518P+S41+F8BbG6n8GdOXj7U"
    "YuYSPspfaQIDAQAB";
constexpr const char* kExtensionOrigin = "chrome-extension://deelamcgfplapgcbibkcefmcalkbpeln/";

const std::string kRequest = "22222222-2222-4222-8222-222222222222";

// The worker: one port, four requests in turn, each reply posted to the test.
std::string worker_script(int port, const std::string& candidates, const std::string& fill) {
  return "const report = (path, body) => fetch('http://127.0.0.1:" + std::to_string(port) +
         "' + path, {method: 'POST', body});\n"
         "const requests = [\n"
         "  {operation: 'channel_status', format: 7, request_id: '" +
         kRequest + "'},\n  " + candidates + ",\n  " + fill +
         ",\n"
         "  {format: 6, operation: 'unlock', request_id: '" +
         kRequest +
         "'},\n"
         "];\n"
         "const port = chrome.runtime.connectNative('com.orvane.passwordmanager');\n"
         "port.onDisconnect.addListener(() => report('/gone', String(chrome.runtime.lastError &&\n"
         "    chrome.runtime.lastError.message)));\n"
         "port.onMessage.addListener(async (reply) => {\n"
         "  await report('/reply', JSON.stringify(reply));\n"
         "  if (requests.length) port.postMessage(requests.shift());\n"
         "});\n"
         "port.postMessage(requests.shift());\n";
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Ends what the browser left running after it ended (its crash handler
// outlives it): the processes whose command line names `marker`, a folder of
// this test.
void end_leftovers(const fs::path& marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    const std::string command((std::istreambuf_iterator<char>(in)), {});
    if (command.find(marker.string()) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
}

// What the worker posted, in order.
class Listener {
 public:
  Listener() {
    server_.Post(R"(/(reply|gone))", [this](const httplib::Request& request, httplib::Response&) {
      const std::lock_guard lock(mutex_);
      posts_.push_back(request.path + " " + request.body);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Listener() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> posts() {
    const std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> posts_;
};

TEST(Chromium, TheExtensionTalksToTheDesktopThroughTheHost) {
  REQUIRE_OR_SKIP(fs::exists(kChromium), "chromium");
  REQUIRE_OR_SKIP(e2e::NssHome::available(), "libnss-wrapper");
  e2e::NssHome home;
  testing_support::TempDir scratch;

  // The host (serving the test extension) with a stand-in desktop program.
  const fs::path bin = scratch.path() / "bin";
  fs::create_directory(bin);
  fs::copy_file(QUILLET_TEST_ORIGIN_HOST, bin / "quillet-browser-host");
  fs::copy_file(QUILLET_DESKTOP_STANDIN, bin / "quillet-desktop");
  const fs::path record = scratch.path() / "record";

  // The browser's profile in the home, with the host's manifest in it.
  const fs::path profile = home.home() / ".config" / "chromium";
  fs::create_directories(profile / "NativeMessagingHosts");
  std::ofstream(profile / "NativeMessagingHosts" / "com.orvane.passwordmanager.json")
      << R"({"name":"com.orvane.passwordmanager","description":"Quillet","path":")"
      << (bin / "quillet-browser-host").string() << R"(","type":"stdio","allowed_origins":[")"
      << kExtensionOrigin << R"("]})";

  // The desktop program's channel below the home the password database
  // names, answering from a vault of 1,000 items.
  const fs::path link_directory =
      native_transport::unix_transport::installed_directory(home.home());
  home.make_parents_of(link_directory);
  testing_support::LocalVaultChannel vault(link_directory);

  Listener listener;
  const fs::path extension = scratch.path() / "extension";
  fs::create_directory(extension);
  std::ofstream(extension / "manifest.json")
      << R"({"manifest_version":3,"name":"Quillet host test","version":"1.0","key":")"
      << kExtensionKey
      << R"(","permissions":["nativeMessaging"],"host_permissions":["http://127.0.0.1/*"],)"
      << R"("background":{"service_worker":"worker.js"}})";
  std::ofstream(extension / "worker.js")
      << worker_script(listener.port(), vault.candidates_request, vault.fill_request);

  auto environment = home.environment();
  environment.set("QUILLET_STANDIN_RECORD", record.string());
  const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  e2e::ChildProcess browser(kChromium,
                            {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + profile.string(),
                             "--load-extension=" + extension.string(), "about:blank"},
                            {quiet, quiet, quiet}, environment);
  ::close(quiet);
  ASSERT_TRUE(browser.started());

  EXPECT_TRUE(testing_support::wait_until([&] { return listener.posts().size() >= 4; },
                                          std::chrono::seconds(60)));
  ::kill(browser.pid(), SIGTERM);
  browser.wait(30s);
  end_leftovers(home.home());

  const auto posts = listener.posts();
  ASSERT_GE(posts.size(), 4u);
  // The browser hands each reply to the worker as a value; its JSON text
  // keeps the order the host wrote. The vault's channel leaves a channel
  // status to the host ("locked"), lists the page's 10 logins without their
  // passwords and fills one.
  EXPECT_EQ(posts[0], R"(/reply {"status":"channel_status","format":7,"request_id":")" + kRequest +
                          R"(","state":"locked","policy":null})");
  EXPECT_TRUE(posts[1].starts_with(R"(/reply {"status":"candidates","format":1,)")) << posts[1];
  EXPECT_EQ(count_of(posts[1], R"("origin":")" + std::string(testing_support::kPageOrigin)), 10u);
  EXPECT_EQ(count_of(posts[1], "correct-horse"), 0u);
  EXPECT_TRUE(posts[2].starts_with(R"(/reply {"status":"credentials","format":2,)")) << posts[2];
  EXPECT_EQ(count_of(posts[2], R"("password":"correct-horse-3959500")"), 1u) << posts[2];
  EXPECT_EQ(posts[3], R"(/reply {"format":6,"launched":true,"request_id":")" + kRequest +
                          R"(","status":"unlock"})");
  EXPECT_TRUE(testing_support::wait_until([&] { return fs::exists(record); }));
}

}  // namespace
