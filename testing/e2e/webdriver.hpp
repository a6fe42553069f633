// A small WebDriver client for the end-to-end tests: starts WebKitWebDriver on
// a free loopback port, opens a session on the real program in automation
// mode, and speaks the protocol over HTTP with libcurl.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "waiting.hpp"

namespace e2e {

using nlohmann::json;

inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct Response {
  long status = 0;
  json body;
};

inline Response http(const std::string& method, const std::string& url,
                     const std::optional<json>& body, long timeout_seconds = 120) {
  CURL* curl = curl_easy_init();
  std::string received, sent = body ? body->dump() : "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  Response response;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = json::parse(received, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

// One WebKitWebDriver with one session on the program.
class Session {
 public:
  // The driver, and through it the program, runs in `env`.
  Session(const std::string& program, Environment env, std::vector<std::string> extra_args = {}) {
    port_ = free_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    driver_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(port_)}, std::move(env));
    if (driver_ < 0) throw std::runtime_error("WebKitWebDriver could not be started");
    testing_support::wait_until(
        [&] { return http("GET", base_ + "/status", std::nullopt, 2).status == 200; });
    std::vector<std::string> args = {"--automation"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", args}}}}}}}};
    auto created = http("POST", base_ + "/session", capabilities);
    if (created.status != 200) {
      throw std::runtime_error("no session: " + created.body.dump());
    }
    id_ = created.body["value"]["sessionId"].get<std::string>();
  }

  ~Session() {
    if (!id_.empty()) http("DELETE", url(""), std::nullopt, 20);
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      wait_exit(driver_, std::chrono::seconds(10));
    }
  }

  std::string url(const std::string& path) const { return base_ + "/session/" + id_ + path; }

  json run(const std::string& script, json args = json::array()) {
    auto r = http("POST", url("/execute/sync"), json{{"script", script}, {"args", args}});
    return r.body["value"];
  }
  // The script gets a callback as its last argument.
  json run_async(const std::string& script, json args = json::array()) {
    auto r = http("POST", url("/execute/async"), json{{"script", script}, {"args", args}});
    return r.body["value"];
  }
  // Calls a command of the page's channel: {"ok": value} or {"error": text}.
  json invoke(const std::string& cmd, json args = json::object()) {
    static constexpr const char* script = R"JS(
      const [cmd, args, done] = arguments;
      window.__QUILLET__.core.invoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ error: e }));
    )JS";
    return run_async(script, json::array({cmd, std::move(args)}));
  }
  // Starts a command and returns at once; its answer is kept in the page
  // under `slot` for `take_result`. For commands that wait on a dialog.
  void start_invoke(const std::string& slot, const std::string& cmd, json args = json::object()) {
    run(R"JS(
      const [slot, cmd, args] = arguments;
      window.__e2eResults = window.__e2eResults || {};
      delete window.__e2eResults[slot];
      window.__QUILLET__.core.invoke(cmd, args).then(
          (v) => { window.__e2eResults[slot] = { ok: v }; },
          (e) => { window.__e2eResults[slot] = { error: e }; });
      return true;
    )JS",
        json::array({slot, cmd, std::move(args)}));
  }
  // The answer of a started command, waited for; none when it did not come.
  std::optional<json> take_result(const std::string& slot, std::chrono::seconds timeout) {
    const std::string script =
        "return (window.__e2eResults || {})[" + json(slot).dump() + "] !== undefined;";
    if (!wait_for(script, timeout)) return std::nullopt;
    return run("return window.__e2eResults[arguments[0]];", json::array({slot}));
  }
  std::string current_url() { return http("GET", url("/url"), std::nullopt).body["value"]; }

  // Polls `script` until it returns true.
  bool wait_for(const std::string& script,
                std::chrono::steady_clock::duration bound = testing_support::generous_bound) {
    return testing_support::wait_until([&] { return run(script) == json(true); }, bound);
  }

  void close_window() { http("DELETE", url("/window"), std::nullopt, 30); }

  // Elements, found by CSS selector and used as a user would: clicks and
  // typing go through the driver's input events, not through scripts.
  static constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";
  // The element's handle, or empty when none matches.
  std::string element(const std::string& css) {
    auto r = http("POST", url("/element"), json{{"using", "css selector"}, {"value", css}});
    if (r.status != 200 || !r.body["value"].contains(element_key)) return {};
    return r.body["value"][element_key].get<std::string>();
  }
  bool click(const std::string& css) {
    auto id = element(css);
    return !id.empty() &&
           http("POST", url("/element/" + id + "/click"), json::object()).status == 200;
  }
  bool type(const std::string& css, const std::string& text) {
    auto id = element(css);
    return !id.empty() &&
           http("POST", url("/element/" + id + "/value"), json{{"text", text}}).status == 200;
  }
  // Presses keys on the focused element; `keys` uses WebDriver's key codes
  // ("\uE009" Control, "\uE004" Tab, "\uE00C" Escape, "\uE007" Enter).
  bool keys(const std::vector<std::string>& keys) {
    json down = json::array(), up = json::array();
    for (const auto& k : keys) down.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
      up.push_back({{"type", "keyUp"}, {"value", *k}});
    }
    for (auto& a : up) down.push_back(a);
    json actions = {
        {"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", down}}})}};
    bool ok = http("POST", url("/actions"), actions).status == 200;
    http("DELETE", url("/actions"), std::nullopt);
    return ok;
  }
  // The accessible name and role the engine computes for an element.
  std::string computed_label(const std::string& element_id) {
    auto r = http("GET", url("/element/" + element_id + "/computedlabel"), std::nullopt);
    return r.body["value"].is_string() ? r.body["value"].get<std::string>() : std::string();
  }
  std::string computed_role(const std::string& element_id) {
    auto r = http("GET", url("/element/" + element_id + "/computedrole"), std::nullopt);
    return r.body["value"].is_string() ? r.body["value"].get<std::string>() : std::string();
  }
  bool set_window_size(int width, int height) {
    return http("POST", url("/window/rect"), json{{"width", width}, {"height", height}}).status ==
           200;
  }
  // The window as a PNG file at `path`.
  bool screenshot(const std::filesystem::path& path) {
    auto r = http("GET", url("/screenshot"), std::nullopt);
    if (r.status != 200 || !r.body["value"].is_string()) return false;
    gsize size = 0;
    guchar* png = g_base64_decode(r.body["value"].get<std::string>().c_str(), &size);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(size));
    g_free(png);
    return static_cast<bool>(out);
  }

 private:
  int port_ = 0;
  std::string base_;
  pid_t driver_ = -1;
  std::string id_;
};

}  // namespace e2e
