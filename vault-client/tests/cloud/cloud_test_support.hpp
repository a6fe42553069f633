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
#include "waiting.hpp"

namespace cloud_test {

using namespace std::chrono_literals;
using cloud::Method;
using testing_doubles::Fault;
using testing_support::generous_bound;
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
// after an unlock change, and a device of another vault at another origin;
// each made when first asked for.
struct Devices {
  const core::UnlockedVault& a() const {
    static const auto vault = must(core::UnlockedVault::create(password(), service().origin()));
    return vault;
  }
  const core::UnlockedVault& b() const {
    static const auto vault = must(a().add_device(password()));
    return vault;
  }
  const core::UnlockedVault& c() const {
    static const auto vault = must(a().add_device(password()));
    return vault;
  }
  const core::UnlockedVault& a_rotated() const {
    static const auto vault = [this] {
      auto file = a().device_file_json();
      if (!file) throw std::runtime_error("device file");
      auto copy = must(core::UnlockedVault::unlock(password(), file->view()));
      if (!copy.rotate_unlock(password())) throw std::runtime_error("rotate");
      return copy;
    }();
    return vault;
  }
  const core::UnlockedVault& elsewhere() const {
    static const auto vault =
        must(core::UnlockedVault::create(password(), "https://elsewhere.example"));
    return vault;
  }

 private:
  static std::span<const unsigned char> password() { return core::as_bytes(kPassword); }
};

inline Devices devices() {
  return {};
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

// One clock and one client of the double for the program: the client keeps
// its loaded roots between tests. Deadlines are taken from the clock's now,
// so a clock moved forward by one test does not matter to the next.
inline testing_support::FakeClock& shared_clock() {
  static testing_support::FakeClock clock;
  return clock;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().reset();
    service().set_bootstrap(std::string(kBootstrap));
  }

  // Generous timings: only a test whose subject is a deadline shortens one.
  cloud::Settings settings() const { return service().client_settings(); }

  // A client of its own, for other settings.
  cloud::CloudClient client(cloud::Settings s) const {
    auto made = cloud::CloudClient::create(std::move(s), clock);
    if (!made) throw std::runtime_error("client: " + made.error());
    return std::move(*made);
  }
  const cloud::CloudClient& client() const {
    static const cloud::CloudClient shared = client(settings());
    return shared;
  }

  // Devices a and b registered and active; the vault initialised.
  void register_ab() const {
    service().register_device(devices().a().package(), "笔记本");
    service().register_device(devices().b().package(), "desktop");
  }

  std::string last_request() const {
    const auto all = requests();
    return all.empty() ? std::string() : all.back();
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : service().log()) out.push_back(r.method + " " + r.path);
    return out;
  }

  testing_support::FakeClock& clock = shared_clock();
};

}  // namespace cloud_test
