// A local vault at its item limit (1,000 items) behind a real link
// endpoint that answers every browser request at once (the user's decision
// takes no time), for the benchmarks and end-to-end tests of the browser
// link and the host. Every 100th item is a login of the page the requests
// name: 10 candidates. Users link client_local_fill.
#pragma once

#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault_client/engine.hpp"
#include "vault_client/local_fill.hpp"
#include "vault_client/local_vault_records.hpp"

namespace testing_support {

namespace local_vault_channel_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native_transport::fill::PendingBrowser;
using native_transport::unix_transport::Deadline;
using native_transport::unix_transport::LocalEndpoint;
inline constexpr const char* kPassword = "correct horse battery staple";
inline constexpr const char* kPageOrigin = "https://shop.example.com";

// Every 100th item is a login of the benchmark's page: 10 candidates.
inline core::Record record(int i) {
  core::Record r;
  r.kind = core::SecretText("login");
  r.title = core::SecretText("Site " + std::to_string(i));
  r.url =
      core::SecretText(i % 100 == 0 ? std::string(kPageOrigin) + "/login"
                                    : "https://site" + std::to_string(i) + ".example.com/login");
  r.username = core::SecretText("user" + std::to_string(i) + "@example.com");
  r.secret = core::SecretText("correct-horse-" + std::to_string(i * 7919));
  r.notes = core::SecretText("Recovery codes and other notes for item " + std::to_string(i));
  return r;
}

inline nlohmann::json target() {
  return {{"format", 1},
          {"tab_id", 7},
          {"frame_id", 0},
          {"document_id", "6f1c1a9e-2f3b-4d5c-8e7f-0a1b2c3d4e5f"},
          {"request_id", "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f"},
          {"top_origin", kPageOrigin},
          {"frame_origin", kPageOrigin},
          {"action_origin", kPageOrigin}};
}

// A vault of 1,000 items and an endpoint that answers every request at once
// (the user's decision takes no time), on a thread of its own. The channel is
// `channel` (made when missing), or a folder beside the vault when empty.
struct LocalVaultChannel {
  fs::path parent;
  client::Engine engine;
  std::optional<LocalEndpoint> endpoint;
  std::string fill_request;
  std::string candidates_request;
  std::atomic<bool> stop{false};
  std::thread server;

  explicit LocalVaultChannel(const fs::path& channel = {}) {
    std::string tmpl = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    parent = tmpl;
    const core::SecretText password(kPassword);
    if (!engine.create(parent, password, password)) std::abort();
    std::vector<core::Record> records;
    for (int i = 0; i < 1000; ++i) records.push_back(record(i));
    if (!engine.append_records(records)) std::abort();
    auto listed = engine.list("Site 500", "");
    if (!listed || listed->size() != 1) std::abort();

    fill_request = nlohmann::json{
        {"operation", "fill"},
        {"format", 2},
        {"target", target()},
        {"id", (*listed)[0].id},
        {"revision",
         1}}.dump();
    candidates_request =
        nlohmann::json{{"operation", "candidates"}, {"format", 1}, {"target", target()}}.dump();

    auto bound = LocalEndpoint::bind(channel.empty() ? parent / "browser" : channel);
    if (!bound) std::abort();
    endpoint.emplace(std::move(*bound));
    server = std::thread([this] { serve(); });
  }
  ~LocalVaultChannel() {
    stop = true;
    server.join();
    endpoint.reset();
    fs::remove_all(parent);
  }

  void serve() {
    while (!stop) {
      pollfd p{endpoint->listener(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      auto request = endpoint->accept_ready(Deadline::after(platform::system_clock(), 5s));
      if (!request) continue;
      auto pending = PendingBrowser::prepare(std::move(*request), engine);
      if (!pending) continue;
      const auto plan_target = pending->target();
      (void)std::move(*pending).confirm(engine, plan_target);
    }
  }
};

}  // namespace local_vault_channel_detail

using local_vault_channel_detail::kPageOrigin;
using local_vault_channel_detail::LocalVaultChannel;

}  // namespace testing_support
