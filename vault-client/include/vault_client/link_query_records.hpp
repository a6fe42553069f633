// A local link query as read from the wire: the tag "operation" names one of
// twelve operations and the other keys are that operation's record. The tag
// may stand anywhere in the object; in the array form it comes first and the
// record's values follow in field order (passkey_register has no array form).
// Only the reading lives here; the link checks the values afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vault_client/link_target_records.hpp"
#include "vault_core/record.hpp"

namespace native_transport {

// In the order of WireQuery::Body's alternatives.
enum class Operation : std::uint8_t {
  candidates,
  fill,
  save_login,
  save_check,
  save_targets,
  mode1_pending,
  channel_status,
  passkey_candidates,
  passkey_assert,
  passkey_register,
  otp_candidates,
  otp_code,
};

std::string_view operation_name(Operation op) noexcept;
// Exact, case-sensitive match of one of the twelve names.
std::optional<Operation> operation_from_name(std::string_view name) noexcept;

// The choice for a save that would duplicate an existing entry.
enum class OnExisting : std::uint8_t { update, new_ };

// Queries that name the page and nothing else.
template <Operation Op>
struct TargetQuery {
  std::uint32_t format = 0;
  browser_fill::BrowserTarget target;
  bool operator==(const TargetQuery&) const = default;
};

// The release of one item chosen from an earlier list reply.
template <Operation Op>
struct ItemQuery {
  std::uint32_t format = 0;
  browser_fill::BrowserTarget target;
  std::string id;
  std::uint64_t revision = 0;
  bool operator==(const ItemQuery&) const = default;
};

struct WireQuery {
  using Candidates = TargetQuery<Operation::candidates>;
  using SaveTargets = TargetQuery<Operation::save_targets>;
  using Mode1Pending = TargetQuery<Operation::mode1_pending>;
  using OtpCandidates = TargetQuery<Operation::otp_candidates>;
  using Fill = ItemQuery<Operation::fill>;
  using OtpCode = ItemQuery<Operation::otp_code>;

  struct PasskeyAssert {
    std::uint32_t format = 0;
    browser_fill::BrowserTarget target;
    std::string id;
    std::uint64_t revision = 0;
    std::string client_data_hash;
    bool operator==(const PasskeyAssert&) const = default;
  };

  struct SaveLogin {
    std::uint32_t format = 0;
    browser_fill::BrowserTarget target;
    SaveEntryWire entry;
    std::optional<std::string> vault_id;    // null is the same as absent
    std::optional<OnExisting> on_existing;  // null is the same as absent
    bool operator==(const SaveLogin&) const = default;
  };

  struct SaveCheck {
    std::uint32_t format = 0;
    browser_fill::BrowserTarget target;
    SaveEntryWire entry;
    bool operator==(const SaveCheck&) const = default;
  };

  // The only query without a target.
  struct ChannelStatus {
    std::uint32_t format = 0;
    std::string request_id;
    bool operator==(const ChannelStatus&) const = default;
  };

  struct PasskeyCandidates {
    std::uint32_t format = 0;
    browser_fill::BrowserTarget target;
    std::string rp_id;
    std::vector<std::string> allow_credential_ids;  // base64url each
    bool operator==(const PasskeyCandidates&) const = default;
  };

  // The registration's keys stand beside format and target in the object.
  struct PasskeyRegister {
    std::uint32_t format = 0;
    browser_fill::BrowserTarget target;
    PasskeyRegistration registration;
    bool operator==(const PasskeyRegister&) const = default;
  };

  // Alternatives in the order of Operation.
  using Body =
      std::variant<Candidates, Fill, SaveLogin, SaveCheck, SaveTargets, Mode1Pending, ChannelStatus,
                   PasskeyCandidates, PasskeyAssert, PasskeyRegister, OtpCandidates, OtpCode>;
  Body body;

  Operation operation() const noexcept { return static_cast<Operation>(body.index()); }
  std::string_view operation_name() const noexcept {
    return native_transport::operation_name(operation());
  }

  // The complete body of one request: one JSON value, white space around it.
  static record::Result<WireQuery> read(std::string_view json);
  static record::Result<WireQuery> read(std::span<const unsigned char> json) {
    return read(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  }
  // An already parsed value.
  static record::Result<WireQuery> read(const record::Value& value);

  bool operator==(const WireQuery&) const = default;
};

}  // namespace native_transport

// "update" or "new", or an object with exactly one of them as its key and null
// or an empty object as its value.
template <>
struct record::Codec<native_transport::OnExisting> {
  static bool read(const Value& v, native_transport::OnExisting& out);
  static void write(Writer& w, native_transport::OnExisting v);
};

template <native_transport::Operation Op>
struct record::Schema<native_transport::TargetQuery<Op>> {
  using R = native_transport::TargetQuery<Op>;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"),
      field<&R::target>("target"),
  };
};

template <native_transport::Operation Op>
struct record::Schema<native_transport::ItemQuery<Op>> {
  using R = native_transport::ItemQuery<Op>;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"),
      field<&R::target>("target"),
      field<&R::id>("id"),
      field<&R::revision>("revision"),
  };
};

template <>
struct record::Schema<native_transport::WireQuery::PasskeyAssert> {
  using R = native_transport::WireQuery::PasskeyAssert;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"),
      field<&R::target>("target"),
      field<&R::id>("id"),
      field<&R::revision>("revision"),
      field<&R::client_data_hash>("client_data_hash"),
  };
};

template <>
struct record::Schema<native_transport::WireQuery::SaveLogin> {
  using R = native_transport::WireQuery::SaveLogin;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // The two optional values may also be left off the end of the array form.
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"),
      field<&R::target>("target"),
      field<&R::entry>("entry"),
      field<&R::vault_id>("vault_id").or_default(),
      field<&R::on_existing>("on_existing").or_default(),
  };
};

template <>
struct record::Schema<native_transport::WireQuery::SaveCheck> {
  using R = native_transport::WireQuery::SaveCheck;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"),
      field<&R::target>("target"),
      field<&R::entry>("entry"),
  };
};

template <>
struct record::Schema<native_transport::WireQuery::ChannelStatus> {
  using R = native_transport::WireQuery::ChannelStatus;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"),
      field<&R::request_id>("request_id"),
  };
};

template <>
struct record::Schema<native_transport::WireQuery::PasskeyCandidates> {
  using R = native_transport::WireQuery::PasskeyCandidates;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"),
      field<&R::target>("target"),
      field<&R::rp_id>("rp_id"),
      field<&R::allow_credential_ids>("allow_credential_ids").or_default(),
  };
};
