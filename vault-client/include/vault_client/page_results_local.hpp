// What the local-mode page commands answer: compact JSON, keys in the fixed
// order below, optional values written as null and never left out. A command
// whose native dialog was cancelled answers `null` (write an empty
// std::optional of its record); a list result is one JSON array of its rows.
// These results are only written, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vault_client/engine.hpp"
#include "vault_core/record.hpp"

namespace client {

// The status after start-up or after opening or creating a local vault.
struct StatusWithWarning {
  VaultStatus status;
  std::optional<std::string> warning;
};

struct CloudSetupResult {
  VaultStatus status;
  bool enrollment_acknowledged = false;  // false: unknown whether it was registered
};

struct DeviceAdditionResult {
  VaultStatus status;
  std::string saved_device;  // path of the new device file
  bool enrollment_acknowledged = false;
};

struct CloudRotationResult {
  VaultStatus status;
  std::string saved_device;
  bool rotation_confirmed = false;
};

struct PasswordChangeResult {
  VaultStatus status;
  std::string saved_device;
  bool replacement_confirmed = false;
};

// One device of the open vault.
struct DeviceRow {
  std::string id;
  std::string name;
  std::uint32_t revision = 0;  // wrap revision
  bool current = false;
  bool revoked = false;
  bool can_revoke = false;
};

struct DeviceList {
  bool local_only = true;
  std::string vault_id;
  std::vector<DeviceRow> devices;
};

}  // namespace client

namespace client::page_detail {
// Page results are written only.
struct WriteOnly {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = false;
};
}  // namespace client::page_detail

template <>
struct record::Schema<client::VaultStatus> : client::page_detail::WriteOnly {
  using R = client::VaultStatus;
  static constexpr auto fields = std::tuple{
      field<&R::selected>("selected"),     field<&R::unlocked>("unlocked"),
      field<&R::location>("location"),     field<&R::count>("count"),
      field<&R::local_only>("local_only"), field<&R::read_only>("read_only"),
  };
};

template <>
struct record::Schema<client::StatusWithWarning> : client::page_detail::WriteOnly {
  using R = client::StatusWithWarning;
  static constexpr auto fields = std::tuple{
      field<&R::status>("status"),
      field<&R::warning>("warning"),
  };
};

template <>
struct record::Schema<client::CloudSetupResult> : client::page_detail::WriteOnly {
  using R = client::CloudSetupResult;
  static constexpr auto fields = std::tuple{
      field<&R::status>("status"),
      field<&R::enrollment_acknowledged>("enrollment_acknowledged"),
  };
};

template <>
struct record::Schema<client::DeviceAdditionResult> : client::page_detail::WriteOnly {
  using R = client::DeviceAdditionResult;
  static constexpr auto fields = std::tuple{
      field<&R::status>("status"),
      field<&R::saved_device>("saved_device"),
      field<&R::enrollment_acknowledged>("enrollment_acknowledged"),
  };
};

template <>
struct record::Schema<client::CloudRotationResult> : client::page_detail::WriteOnly {
  using R = client::CloudRotationResult;
  static constexpr auto fields = std::tuple{
      field<&R::status>("status"),
      field<&R::saved_device>("saved_device"),
      field<&R::rotation_confirmed>("rotation_confirmed"),
  };
};

template <>
struct record::Schema<client::PasswordChangeResult> : client::page_detail::WriteOnly {
  using R = client::PasswordChangeResult;
  static constexpr auto fields = std::tuple{
      field<&R::status>("status"),
      field<&R::saved_device>("saved_device"),
      field<&R::replacement_confirmed>("replacement_confirmed"),
  };
};

template <>
struct record::Schema<client::DeviceRow> : client::page_detail::WriteOnly {
  using R = client::DeviceRow;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::revision>("revision"),
      field<&R::current>("current"),
      field<&R::revoked>("revoked"),
      field<&R::can_revoke>("can_revoke"),
  };
};

template <>
struct record::Schema<client::DeviceList> : client::page_detail::WriteOnly {
  using R = client::DeviceList;
  static constexpr auto fields = std::tuple{
      field<&R::local_only>("local_only"),
      field<&R::vault_id>("vault_id"),
      field<&R::devices>("devices"),
  };
};

template <>
struct record::Schema<client::EntrySummary> : client::page_detail::WriteOnly {
  using R = client::EntrySummary;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),       field<&R::revision>("revision"), field<&R::kind>("kind"),
      field<&R::title>("title"), field<&R::url>("url"),           field<&R::username>("username"),
  };
};
