// The local commands on a cloud device vault: the engine's client reaches the
// HTTPS double of the cloud device service, and a first device is made with
// the set-up command and opened, as a user would.
#pragma once

#include <nlohmann/json.hpp>

#include "cloud_service_double.hpp"
#include "desktop/lock_sweep.hpp"
#include "local_commands_fixture.hpp"
#include "vault_client/cloud_client.hpp"

namespace desktop_test {

inline constexpr std::string_view kBootstrap = "setup-code-7f3a";

// One double per test program; opening a cloud vault resets it.
inline testing_doubles::CloudServiceDouble& cloud_service() {
  static testing_doubles::CloudServiceDouble double_;
  return double_;
}

class CloudVault : public LocalCommands {
 protected:
  void SetUp() override {
    cloud_service().set_bootstrap(std::string(kBootstrap));
    engine().set_cloud_client_maker([](const platform::Clock& clock) {
      cloud::Settings settings;
      settings.origin = cloud_service().origin();
      settings.extra_ca_pem = cloud_service().ca_pem();
      return cloud::CloudClient::create(std::move(settings), clock);
    });
  }

  // The first device of a new cloud vault, saved in vaults(), opened and
  // unlocked with kMaster; its device file. Dialogs asked so far are cleared.
  // The service starts empty each time.
  std::filesystem::path open_cloud_vault() {
    cloud_service().reset();
    const auto setup = home.path() / "setup.json";
    write_file(setup,
               R"({"地址":")" + cloud_service().origin() + R"(","初始化代码":")" +
                   std::string(kBootstrap) + R"("})",
               0600);
    shell->queue_path(setup);
    shell->queue_path(vaults());
    shell->queue_alert(true);
    auto created = ok("create_cloud", R"({"master":"correct horse battery",)"
                                      R"("confirm":"correct horse battery","name":"笔记本"})");
    const std::filesystem::path device = created["status"]["location"].get<std::string>();
    shell->queue_path(device);
    ok("open_cloud");
    ok("unlock", R"({"master":"correct horse battery"})");
    shell->dialogs.clear();
    return device;
  }

  // Our own text on the clipboard under a lease, as a copy leaves it.
  void copy_to_clipboard(std::string_view text) {
    auto guard = context.native->lock();
    ASSERT_TRUE(desktop::copy_secret(**guard, core::SecretText(text)));
  }
};

}  // namespace desktop_test
