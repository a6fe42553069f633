// Reply bodies of the cloud device service. Health and Config skip keys they
// do not know (the service may grow them before the client checks versions);
// every other reply refuses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vault_client/local_vault_records.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace cloud {

// GET health.
struct Health {
  std::string status;
  std::string version;
  std::uint32_t format = 0;
};

// GET config.
struct Config {
  bool initialized = false;
  std::optional<std::string> vault_id;
  std::uint32_t format = 0;
};

// POST challenge.
struct Challenge {
  std::string id;
  std::string message;
};

// POST login.
struct Login {
  core::SecretText token;  // bearer token of the session
};

// GET items.
struct Items {
  std::vector<core::Item> items;
};

// One entry of GET devices.
struct RegisteredDevice {
  std::string id;
  std::string name;
  std::string public_key;  // base64url, decoded where it is used
  std::uint32_t wrap_revision = 0;
  bool revoked = false;
};

// GET devices.
struct Devices {
  std::vector<RegisteredDevice> devices;
};

// POST devices.
struct DeviceAdditionAck {
  bool ok = false;
  std::string device_id;
};

// POST enroll, PUT of a device package, DELETE of a device, rotation logout.
struct EnrollmentAck {
  bool ok = false;
};

}  // namespace cloud

template <>
struct record::Schema<cloud::Health> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&cloud::Health::status>("status"),
      field<&cloud::Health::version>("version"),
      field<&cloud::Health::format>("format"),
  };
};

template <>
struct record::Schema<cloud::Config> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&cloud::Config::initialized>("initialized"),
      field<&cloud::Config::vault_id>("vault_id").or_absent(),
      field<&cloud::Config::format>("format"),
  };
};

template <>
struct record::Schema<cloud::Challenge> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&cloud::Challenge::id>("id"),
      field<&cloud::Challenge::message>("message"),
  };
};

template <>
struct record::Schema<cloud::Login> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field<&cloud::Login::token>("token")};
};

template <>
struct record::Schema<cloud::Items> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field<&cloud::Items::items>("items")};
};

template <>
struct record::Schema<cloud::RegisteredDevice> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&cloud::RegisteredDevice::id>("id"),
      field<&cloud::RegisteredDevice::name>("name"),
      field<&cloud::RegisteredDevice::public_key>("public_key"),
      field<&cloud::RegisteredDevice::wrap_revision>("wrap_revision"),
      field<&cloud::RegisteredDevice::revoked>("revoked"),
  };
};

template <>
struct record::Schema<cloud::Devices> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field<&cloud::Devices::devices>("devices")};
};

template <>
struct record::Schema<cloud::DeviceAdditionAck> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&cloud::DeviceAdditionAck::ok>("ok"),
      field<&cloud::DeviceAdditionAck::device_id>("device_id"),
  };
};

template <>
struct record::Schema<cloud::EnrollmentAck> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field<&cloud::EnrollmentAck::ok>("ok")};
};
