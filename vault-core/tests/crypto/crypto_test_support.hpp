// Helpers shared by the crypto tests: hex and byte views, and vaults made
// once per test program (each Argon2id derivation costs a fifth of a second).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"
#include "vault_core/device_package.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/record.hpp"
#include "vault_core/unlocked_vault.hpp"

namespace crypto_test {

using testing_support::hex;
using testing_support::to_hex;

inline std::span<const unsigned char> bytes(std::string_view text) {
  return core::as_bytes(text);
}

inline constexpr std::string_view kPassword = "correct horse battery";
inline constexpr std::string_view kOtherPassword = "another long password";
inline constexpr std::string_view kOrigin = "https://vault.example.test";

// One vault for the whole program, made by create and kept as its device
// file text; tests that need an unchanged vault unlock nothing and share it.
struct SharedVault {
  core::UnlockedVault vault;
  core::SecretText device_file;
};

inline const SharedVault& shared_vault() {
  static const SharedVault shared = [] {
    auto vault = core::UnlockedVault::create(bytes(kPassword), kOrigin);
    if (!vault) throw std::runtime_error("create failed: " + vault.error().code);
    auto json = vault->device_file_json();
    if (!json) throw std::runtime_error("device_file_json failed");
    return SharedVault{std::move(*vault), std::move(*json)};
  }();
  return shared;
}

// A second, unrelated vault.
inline const core::UnlockedVault& other_vault() {
  static const core::UnlockedVault vault = [] {
    auto made = core::UnlockedVault::create(bytes(kOtherPassword), kOrigin);
    if (!made) throw std::runtime_error("create failed: " + made.error().code);
    return std::move(*made);
  }();
  return vault;
}

inline core::DeviceFile read_device_file(std::string_view json) {
  auto file = record::read<core::DeviceFile>(json);
  if (!file) throw std::runtime_error("device file does not read");
  return std::move(*file);
}

inline std::string write_text(const core::DeviceFile& file) {
  return std::string(record::write(file).view());
}

}  // namespace crypto_test
