// Cloud device vaults under test: one HTTPS double of the service and one set
// of devices per test program (each device costs an Argon2id derivation), and
// a fixture with an engine on a fake clock whose cloud client talks to the
// double.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_service_double.hpp"
#include "engine_test_support.hpp"
#include "fake_clock.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_client/cloud_plans.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_client/page_results_local.hpp"
#include "vault_core/record.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace cloud_engine_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine_test::read_text;
using engine_test::TempDir;
using engine_test::write_text;

// Every shared device is created and unlocked with this password; kNewPassword is used for new
// devices and for rotation.
inline constexpr std::string_view kPassword = "correct horse battery staple";
inline constexpr std::string_view kNewPassword = "a new and longer passphrase";
// Installed as the double's bootstrap code in each SetUp and written into the set-up files of the
// setup tests.
inline constexpr std::string_view kBootstrap = "setup-code-7f3a";
// Expected whenever an operation needs an open vault after the engine has locked it.
inline constexpr const char* kLocked = "保险库已锁定，请重新解锁。";

inline core::SecretText secret(std::string_view text) {
  return core::SecretText(text);
}

inline testing_doubles::CloudServiceDouble& service() {
  // A function-local static, so one double is built on first use and shared by every test in the
  // program; SetUp resets it before each test.
  static testing_doubles::CloudServiceDouble double_;
  return double_;
}

// Turns a failed vault result into an exception carrying its error code, so it also works inside
// the static initialiser of devices().
inline core::UnlockedVault must(core::Result<core::UnlockedVault> vault) {
  if (!vault) throw std::runtime_error("vault: " + vault.error().code);
  return std::move(*vault);
}

inline std::string device_file_text(const core::UnlockedVault& vault) {
  auto text = vault.device_file_json();
  if (!text) throw std::runtime_error("device file");
  return std::string(text->view());
}

// Devices a and b of one vault at the double's origin, a's device at wrap
// revision 3 (rotated twice), and two items sealed under the vault's key.
struct Devices {
  core::UnlockedVault a;
  core::UnlockedVault b;
  core::UnlockedVault a3;
  std::vector<core::Item> items;
};

inline core::Item sealed_item(const core::UnlockedVault& vault, std::string id,
                              std::string_view title) {
  core::Record record;
  record.title = core::SecretText(title);
  record.secret = core::SecretText("s3cret");
  // The record is serialised to plain text, then encrypted under the item id. The same 1 is passed
  // to encrypt and stored in the item.
  const core::SecretText plain = record::write(record);
  auto envelope = vault.encrypt(id, 1, plain.bytes());
  if (!envelope) throw std::runtime_error("seal");
  return core::Item{std::move(id), 1, std::move(*envelope)};
}

inline const Devices& devices() {
  // A static initialised by a lambda, so the costly derivations run once per program and every
  // test shares these const vaults.
  static const Devices made = [] {
    const auto password = core::as_bytes(kPassword);
    auto a = must(core::UnlockedVault::create(password, service().origin()));
    auto b = must(a.add_device(password));
    auto a3 = must(core::UnlockedVault::unlock(password, device_file_text(a)));
    for (int i = 0; i < 2; ++i) {
      if (!a3.rotate_unlock(password)) throw std::runtime_error("rotate");
    }
    std::vector<core::Item> items;
    items.push_back(sealed_item(a, "6f1c3a52-0b8e-4d7e-9a41-3c2f5e8d9b10", "beta"));
    items.push_back(sealed_item(a, "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d", "Alpha"));
    return Devices{std::move(a), std::move(b), std::move(a3), std::move(items)};
  }();
  return made;
}

// Builds the service's row for a device from its id, public key and wrap revision, with the given
// name and revoked flag.
inline cloud::RegisteredDevice listed(const core::UnlockedVault& device, std::string name,
                                      bool revoked = false) {
  return {device.device_id(), std::move(name), device.package().public_key, device.wrap_revision(),
          revoked};
}

// Lists requests as "METHOD path" in log order, so tests can compare the exact sequence sent.
inline std::vector<std::string> requests() {
  std::vector<std::string> out;
  for (const auto& r : service().log()) out.push_back(r.method + " " + r.path);
  return out;
}

inline std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  // std::filesystem::directory_iterator throws if the directory is missing, so callers must pass a
  // directory that exists.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// lstat reports a symbolic link's own mode rather than its target's. Masking with 07777 drops the
// file-type bits and keeps the permission and special bits; a failed lstat gives 0.
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class CloudEngineTest : public ::testing::Test {
 protected:
  // The service is reset before a new bootstrap code is set, and the engine's cloud clients are
  // made to reach this double.
  void SetUp() override {
    service().reset();
    service().set_bootstrap(std::string(kBootstrap));
    engine.set_cloud_client_maker(maker());
  }

  client::Engine::CloudClientMaker maker() const {
    // The maker captures nothing; each call builds a client from the double's settings on whatever
    // clock the engine passes in.
    return [](const platform::Clock& clock) {
      return cloud::CloudClient::create(service().client_settings(), clock);
    };
  }

  // The device's file written as <dir>/<name>/device.json.
  fs::path write_device(const core::UnlockedVault& device, std::string name = "a",
                        mode_t mode = 0600) const {
    const fs::path folder = dir.path() / name;
    // create_directories leaves the permissions to the umask, so the folder is then set to 0700
    // explicitly.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path file = folder / "device.json";
    write_text(file, device_file_text(device), mode);
    return file;
  }

  // Devices a and b registered and active, the two items on the service.
  void register_ab() const {
    service().register_device(devices().a.package(), "笔记本");
    service().register_device(devices().b.package(), "desktop");
    service().seed_items(devices().items);
  }

  // Device a registered with b, its file selected and unlocked.
  fs::path open_a() {
    register_ab();
    const fs::path file = write_device(devices().a);
    auto selected = engine.select_cloud(file);
    EXPECT_TRUE(selected) << selected.error();
    unlock();
    return file;
  }

  // gtest's ASSERT macros only return from this helper, so a failed unlock is recorded while the
  // calling test keeps running.
  void unlock(std::string_view password = kPassword) {
    auto unlocked = engine.unlock(secret(password));
    ASSERT_TRUE(unlocked) << unlocked.error();
    ASSERT_TRUE(unlocked->unlocked);
  }

  // Declared before engine, so the clock is already built when the engine is constructed with a
  // reference to it.
  testing_support::FakeClock clock;
  client::Engine engine{clock};
  TempDir dir;
};

}  // namespace cloud_engine_test
