// The local commands through the dispatcher on the real engine, with a fake
// clock, the in-memory window system watching the state lock, an account
// part that records how it was ended, and a private data directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/deep_links.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/engine_vault.hpp"
#include "doubles.hpp"
#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "temp_dir.hpp"

namespace desktop_test {

inline constexpr std::string_view kMaster = "correct horse battery";

class LocalCommands : public ::testing::Test {
 protected:
  LocalCommands() {
    std::filesystem::create_directory(data_dir());
    ::chmod(data_dir().c_str(), 0700);
    std::filesystem::create_directory(vaults());
    desktop::Native native(clock);
    native.engine = desktop::make_engine_vault(clock);
    native.app_handle = shell;
    native.data_dir = data_dir();
    auto account_owned = std::make_unique<StubAccount>();
    account = account_owned.get();
    native.account = std::move(account_owned);
    context.native = std::make_shared<desktop::SharedNative>(std::move(native));
    context.deep_links = std::make_shared<desktop::SharedDeepLinks>();
    context.window = shell;
    context.runtime = &runtime;
    shell->state = context.native;
  }

  std::filesystem::path data_dir() const { return home.path() / "data"; }
  std::filesystem::path recent_file() const { return data_dir() / "recent-vault.json"; }
  // Where the tests' vault folders are made.
  std::filesystem::path vaults() const { return home.path() / "vaults"; }

  // One page call, awaited.
  desktop::Answer call(std::string_view name, std::string_view args_json = "{}") {
    auto args = record::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    if (!args) return std::unexpected(std::string("bad test arguments"));
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    auto answer = promise->get_future();
    bool handled =
        dispatcher.dispatch(name, std::make_shared<record::Value>(std::move(*args)), context,
                            [promise](desktop::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(handled) << name;
    if (!handled) return std::unexpected(std::string("not a command"));
    return answer.get();
  }
  // The answer's JSON text as written (field order kept); fails the test on a message.
  std::string raw(std::string_view name, std::string_view args_json = "{}") {
    auto answer = call(name, args_json);
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error();
    return answer ? std::string(answer->view()) : "failed: " + answer.error();
  }
  // The answer as JSON; fails the test on a message.
  nlohmann::json ok(std::string_view name, std::string_view args_json = "{}") {
    auto answer = call(name, args_json);
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error();
    if (!answer) return nlohmann::json("failed: " + answer.error());
    return nlohmann::json::parse(answer->view());
  }

  client::Engine& engine() { return *desktop::local_engine(**context.native->lock()); }
  nlohmann::json status() { return ok("status"); }

  // A new vault made in `vaults()`, through the command, left unlocked.
  std::filesystem::path create_vault(std::string_view master = kMaster) {
    shell->queue_path(vaults());
    const std::string password = nlohmann::json(std::string(master)).dump();
    auto reply = ok("create_vault", "{\"master\":" + password + ",\"confirm\":" + password + "}");
    EXPECT_TRUE(reply["status"]["unlocked"].get<bool>()) << reply.dump();
    return reply["status"]["location"].get<std::string>();
  }
  // An item saved through the command; its id.
  std::string save(std::string_view record_json) {
    return ok("save_entry",
              std::string(R"({"id":null,"revision":0,"record":)") + std::string(record_json) + "}")
        .get<std::string>();
  }

  TempDir home;
  testing_support::FakeClock clock;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  StubAccount* account = nullptr;
  desktop::Runtime runtime{2};
  desktop::CommandContext context;
  desktop::Dispatcher dispatcher{desktop::command_table()};
};

}  // namespace desktop_test
