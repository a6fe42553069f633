// One HTTPS double of the cloud service and one set of devices per test
// program (each device costs an Argon2id derivation), and a fixture that
// resets the double and builds clients on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cloud_service_double.hpp"
#include "fake_clock.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace cloud_test {

using namespace std::chrono_literals;
using cloud::Method;
using testing_doubles::Fault;
namespace messages = cloud::messages;

inline constexpr std::string_view kPassword = "correct horse battery";
inline constexpr std::string_view kBootstrap = "setup-code-7f3a";

inline testing_doubles::CloudServiceDouble& service() {
  static testing_doubles::CloudServiceDouble double_;
  return double_;
}

inline core::UnlockedVault must(core::Result<core::UnlockedVault> vault) {
  if (!vault) throw std::runtime_error("vault: " + vault.error().code);
  return std::move(*vault);
}

// Three devices of one vault at the double's origin, device a once more
// after an unlock change, and a device of another vault at another origin.
struct Devices {
  core::UnlockedVault a;
  core::UnlockedVault b;
  core::UnlockedVault c;
  core::UnlockedVault a_rotated;
  core::UnlockedVault elsewhere;
};

inline const Devices& devices() {
  static const Devices made = [] {
    const auto password = core::as_bytes(kPassword);
    auto a = must(core::UnlockedVault::create(password, service().origin()));
    auto b = must(a.add_device(password));
    auto c = must(a.add_device(password));
    auto file = a.device_file_json();
    if (!file) throw std::runtime_error("device file");
    auto a_rotated = must(core::UnlockedVault::unlock(password, file->view()));
    if (!a_rotated.rotate_unlock(password)) throw std::runtime_error("rotate");
    auto elsewhere = must(core::UnlockedVault::create(password, "https://elsewhere.example"));
    return Devices{std::move(a), std::move(b), std::move(c), std::move(a_rotated),
                   std::move(elsewhere)};
  }();
  return made;
}

inline cloud::RegisteredDevice listed(const core::UnlockedVault& device, std::string name,
                                      bool revoked = false) {
  return {device.device_id(), std::move(name), device.package().public_key, device.wrap_revision(),
          revoked};
}

inline Fault status_fault(int status) {
  Fault fault;
  fault.status = status;
  return fault;
}
inline Fault body_fault(std::string body) {
  Fault fault;
  fault.body = std::move(body);
  return fault;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().reset();
    service().set_bootstrap(std::string(kBootstrap));
  }

  cloud::Settings settings() const {
    cloud::Settings s;
    s.origin = service().origin();
    s.extra_ca_pem = service().ca_pem();
    return s;
  }

  cloud::CloudClient client(cloud::Settings s) const {
    auto made = cloud::CloudClient::create(std::move(s), clock);
    if (!made) throw std::runtime_error("client: " + made.error());
    return std::move(*made);
  }
  cloud::CloudClient client() const { return client(settings()); }

  // Devices a and b registered and active; the vault initialised.
  void register_ab() const {
    service().register_device(devices().a.package(), "笔记本");
    service().register_device(devices().b.package(), "desktop");
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : service().log()) out.push_back(r.method + " " + r.path);
    return out;
  }

  testing_support::FakeClock clock;
};

}  // namespace cloud_test
