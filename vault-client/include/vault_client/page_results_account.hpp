// What the account-mode, biometric and OAuth vault-list commands answer, and
// the payload of "account-unlocked" (an AccountStatus). The conventions of the
// local-mode results hold: compact, fixed key order, null for an absent value
// (never a left-out key), except inside an AccountRecord, whose empty kind and
// extra are left out. The generic objects at the end are written with their
// keys in ascending byte order instead.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vault_client/account_item.hpp"
#include "vault_client/account_records.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_client/page_results_local.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace client {

// The state of the account session; everything null or 0 when signed out.
struct AccountStatus {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> account_id;
  std::optional<std::string> vault_id;
  std::uint64_t items = 0;
  std::uint64_t conflicts = 0;
};

// One item of an account vault as the page shows it.
struct AccountItem {
  std::string id;
  std::int32_t revision = 0;
  bool pending = false;
  bool sealed = false;  // the envelope did not open or the plaintext did not read
  std::optional<account_session::AccountRecord> record;  // none when sealed
};

enum class ConflictState : std::uint8_t { ready, deleted, sealed };

struct ConflictSide {
  ConflictState state = ConflictState::ready;
  std::optional<account_session::AccountRecord> record;  // only when ready
};

struct ConflictRow {
  std::string id;
  ConflictSide local;
  ConflictSide server;
  std::int32_t server_revision = 0;
};

// The outcome of one sync round.
struct SyncSummary {
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
  std::vector<std::string> conflicts;  // item ids
};

struct RegistrationResult {
  std::string account_id;
  std::string vault_id;
  core::SecretText secret_key;
  core::SecretText kit;  // the emergency kit text
};

// The page's device list holds the service's account::AccountDevice rows.

struct VaultRow {
  std::string vault_id;
  std::string kind;
  std::optional<std::string> name;
  std::string role;
  std::string access;
  std::int64_t member_count = 0;
  std::optional<std::string> owner_email;
  bool openable = true;
};

struct MemberRow {
  std::string account_id;
  std::string email;
  std::string role;
  std::string access;
  bool has_wrap = false;
  bool has_identity = false;
};

struct VaultDetailView {
  std::string vault_id;
  std::optional<std::string> name;
  std::string role;
  std::string access;
  std::vector<MemberRow> members;
};

// ------------------------------------------------ generic objects

struct ImportSummary {
  std::uint64_t count = 0;
  std::vector<core::SecretText> failed;  // "「title」：message" per item
  std::string format;                    // label of the detected source format
  std::vector<core::SecretText> skipped;
};

struct ExportSummary {
  std::uint64_t count = 0;
};

struct OAuthVaultList {
  std::vector<account::VaultSummary> vaults;
};

// A generic object's JSON text: assembled as a JSON object value, then written
// with every object's keys in ascending byte order.
template <class T>
core::SecretText write_generic_result(const T& result) {
  return write_generic(to_generic(result));
}

}  // namespace client

namespace biometric {

// What the page is told about biometric unlock on this device.
struct BiometricStatus {
  bool available = false;
  bool enabled = false;  // a biometric record exists
  std::optional<std::string> email;
  std::optional<std::string> reason;  // none when available
  std::optional<std::string> kind;    // "touch_id", "face_id", ...; none when unknown
  std::string name;
  std::string label;
};

}  // namespace biometric

template <>
struct record::EnumNames<client::ConflictState> {
  using E = client::ConflictState;
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::ready, "ready"},
      {E::deleted, "deleted"},
      {E::sealed, "sealed"},
  }};
};

template <>
struct record::Schema<client::AccountStatus> : client::page_detail::WriteOnly {
  using R = client::AccountStatus;
  static constexpr auto fields = std::tuple{
      field<&R::signed_in>("signed_in"),   field<&R::email>("email"),
      field<&R::account_id>("account_id"), field<&R::vault_id>("vault_id"),
      field<&R::items>("items"),           field<&R::conflicts>("conflicts"),
  };
};

template <>
struct record::Schema<client::AccountItem> : client::page_detail::WriteOnly {
  using R = client::AccountItem;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),         field<&R::revision>("revision"), field<&R::pending>("pending"),
      field<&R::sealed>("sealed"), field<&R::record>("record"),
  };
};

template <>
struct record::Schema<client::ConflictSide> : client::page_detail::WriteOnly {
  using R = client::ConflictSide;
  static constexpr auto fields = std::tuple{
      field<&R::state>("state"),
      field<&R::record>("record"),
  };
};

template <>
struct record::Schema<client::ConflictRow> : client::page_detail::WriteOnly {
  using R = client::ConflictRow;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::local>("local"),
      field<&R::server>("server"),
      field<&R::server_revision>("server_revision"),
  };
};

template <>
struct record::Schema<client::SyncSummary> : client::page_detail::WriteOnly {
  using R = client::SyncSummary;
  static constexpr auto fields = std::tuple{
      field<&R::pulled>("pulled"),
      field<&R::pushed>("pushed"),
      field<&R::conflicts>("conflicts"),
  };
};

template <>
struct record::Schema<client::RegistrationResult> : client::page_detail::WriteOnly {
  using R = client::RegistrationResult;
  static constexpr auto fields = std::tuple{
      field<&R::account_id>("account_id"),
      field<&R::vault_id>("vault_id"),
      field<&R::secret_key>("secret_key"),
      field<&R::kit>("kit"),
  };
};

template <>
struct record::Schema<client::VaultRow> : client::page_detail::WriteOnly {
  using R = client::VaultRow;
  static constexpr auto fields = std::tuple{
      field<&R::vault_id>("vault_id"),
      field<&R::kind>("kind"),
      field<&R::name>("name"),
      field<&R::role>("role"),
      field<&R::access>("access"),
      field<&R::member_count>("member_count"),
      field<&R::owner_email>("owner_email"),
      field<&R::openable>("openable"),
  };
};

template <>
struct record::Schema<client::MemberRow> : client::page_detail::WriteOnly {
  using R = client::MemberRow;
  static constexpr auto fields = std::tuple{
      field<&R::account_id>("account_id"),
      field<&R::email>("email"),
      field<&R::role>("role"),
      field<&R::access>("access"),
      field<&R::has_wrap>("has_wrap"),
      field<&R::has_identity>("has_identity"),
  };
};

template <>
struct record::Schema<client::VaultDetailView> : client::page_detail::WriteOnly {
  using R = client::VaultDetailView;
  static constexpr auto fields = std::tuple{
      field<&R::vault_id>("vault_id"), field<&R::name>("name"),       field<&R::role>("role"),
      field<&R::access>("access"),     field<&R::members>("members"),
  };
};

template <>
struct record::Schema<biometric::BiometricStatus> : client::page_detail::WriteOnly {
  using R = biometric::BiometricStatus;
  static constexpr auto fields = std::tuple{
      field<&R::available>("available"), field<&R::enabled>("enabled"), field<&R::email>("email"),
      field<&R::reason>("reason"),       field<&R::kind>("kind"),       field<&R::name>("name"),
      field<&R::label>("label"),
  };
};

template <>
struct record::Schema<client::ImportSummary> : client::page_detail::WriteOnly {
  using R = client::ImportSummary;
  static constexpr auto fields = std::tuple{
      field<&R::count>("count"),
      field<&R::failed>("failed"),
      field<&R::format>("format"),
      field<&R::skipped>("skipped"),
  };
};

template <>
struct record::Schema<client::ExportSummary> : client::page_detail::WriteOnly {
  using R = client::ExportSummary;
  static constexpr auto fields = std::tuple{field<&R::count>("count")};
};

template <>
struct record::Schema<client::OAuthVaultList> : client::page_detail::WriteOnly {
  using R = client::OAuthVaultList;
  static constexpr auto fields = std::tuple{field<&R::vaults>("vaults")};
};
