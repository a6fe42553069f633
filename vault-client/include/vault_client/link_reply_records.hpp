// The replies of the local link: "status" names the kind, "format" and
// "request_id" echo the query, then come the kind's own keys. The desktop
// program only writes them (compact, keys in this fixed order, nothing left
// out); the link checks a reply against its query before it is written.
//
// Enumerated values are small numbers in memory and texts on the wire; an
// absent optional value is std::nullopt and is written as null.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "vault_client/link_target_records.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace browser_settings {

// How often the confirmation sheet is shown.
enum class FillLevel : std::uint8_t { strict = 0, balanced = 1, convenient = 2 };

}  // namespace browser_settings

namespace browser_mode1 {

enum class Mode1Op : std::uint8_t { list_items = 0, get_item = 1, create_item = 2 };
enum class WaitingOn : std::uint8_t { user = 0, device = 1 };
enum class WaitingReason : std::uint8_t { approval = 0, input = 1, no_unlocked_device = 2 };

inline constexpr std::string_view pending_refusal = "模式 1 执行请求格式或票据不符合要求。";

// One pending request of the mode-1 list.
struct Mode1PendingMeta {
  std::string request_id;
  std::string app_name;
  std::string vault_name;
  Mode1Op op = Mode1Op::list_items;
  std::optional<WaitingOn> waiting_on;
  std::optional<WaitingReason> waiting_reason;
  std::string created_at;

  // Checked by the link (native_transport): a canonical request_id, app and
  // vault names 1..=200 characters and not blank, created_at 1..=64 bytes.
  // Failure: pending_refusal.
  std::expected<void, std::string> validate() const;
};

}  // namespace browser_mode1

namespace native_transport {

enum class DenyReason : std::uint8_t {
  locked = 0,
  cancelled = 1,
  busy = 2,
  expired = 3,
  unavailable = 4,
  rejected = 5,
  response_too_large = 6,
  signed_out = 7,
  invalid_entry = 8,
};

enum class ChannelState : std::uint8_t { unlocked = 0, locked = 1 };

// The login released by a fill.
struct Credentials {
  std::string id;
  std::uint64_t revision = 0;
  std::string origin;
  core::SecretText username;
  core::SecretText password;
  std::string document_id;
};

// One item offered for a fill or a one-time code.
struct Candidate {
  std::string id;
  std::uint64_t revision = 0;
  core::SecretText title;
  core::SecretText username;
  std::string origin;
};

// One passkey offered for an assertion.
struct PasskeyRow {
  std::string id;
  std::uint64_t revision = 0;
  core::SecretText title;
  core::SecretText user_name;
  std::string user_handle;    // base64url
  std::string credential_id;  // base64url
  std::string rp_id;
};

// One vault a login may be saved into.
struct SaveTarget {
  std::string id;
  std::string name;
  bool personal = false;
};

struct Query;  // vault_client/link_query.hpp

// A one-time-code row as the account lists it (signed revision).
struct OtpRow {
  std::string_view id;
  std::int32_t revision = 0;
  std::string_view title;
  std::string_view username;
  std::string_view origin;
};

// A passkey row as the account lists it (signed revision).
struct PasskeyRowInput {
  std::string_view id;
  std::int32_t revision = 0;
  std::string_view title;
  std::string_view user_name;
  std::string_view user_handle;
  std::string_view credential_id;
  std::string_view rp_id;
};

// A reply over the frame limit; the caller writes nothing.
inline constexpr std::string_view reply_too_large_text =
    "匹配账号信息超过消息上限，未提供部分结果。";

struct Reply {
  struct Candidates {
    std::vector<Candidate> candidates;
  };
  struct CredentialsReply {
    Credentials credentials;
  };
  struct Denied {
    DenyReason reason = DenyReason::locked;
  };
  struct Saved {
    std::string id;
    std::uint64_t revision = 0;
    bool updated = false;
  };
  struct Mode1Pending {
    std::vector<browser_mode1::Mode1PendingMeta> pending;
  };
  struct SaveCheck {
    std::optional<core::SecretText> existing;  // a stored login's title
    bool same_password = false;
  };
  struct SaveTargets {
    std::vector<SaveTarget> vaults;
  };
  struct OtpCandidates {
    std::vector<Candidate> candidates;
  };
  struct OtpCode {
    core::SecretText code;
    std::uint64_t period = 0;
    std::uint64_t remaining = 0;
  };
  struct PasskeyCandidates {
    std::vector<PasskeyRow> candidates;
  };
  struct PasskeyAssertion {
    std::string credential_id;
    std::string user_handle;  // empty when there is none
    std::string authenticator_data;
    std::string signature;
  };
  struct PasskeyRegistered {
    std::string id;
    std::uint64_t revision = 0;
    std::string credential_id;
    std::string attestation_object;
  };
  struct ChannelStatus {
    ChannelState state = ChannelState::locked;
    std::optional<browser_settings::FillLevel> policy;  // none exactly when locked
  };

  // In the order of the status words.
  using Body = std::variant<Candidates, CredentialsReply, Denied, Saved, Mode1Pending, SaveCheck,
                            SaveTargets, OtpCandidates, OtpCode, PasskeyCandidates,
                            PasskeyAssertion, PasskeyRegistered, ChannelStatus>;

  std::uint32_t format = 0;
  std::string request_id;
  Body body;

  // The status word of the reply's kind.
  std::string_view status() const noexcept;

  // ---- Built, checked and encoded by the link (native_transport component).
  // Each builder echoes the query's request_id, sets the kind's format and
  // runs `check`; a reply that fails it is never returned (format sentence).
  // Revisions of signed rows are widened with their sign.
  using Built = std::expected<Reply, std::string>;
  static Built candidates(const Query& query, std::vector<Candidate> rows);
  static Built candidates(const Query& query, std::span<const browser_fill::FillCandidate> rows);
  // Only the first 200 characters of the existing entry's title are kept.
  static Built save_check(const Query& query, std::optional<std::string_view> existing_title,
                          bool same_password);
  // Only the first 100 targets are kept.
  static Built save_targets(const Query& query, std::span<const SaveTarget> targets);
  static Built mode1_pending(const Query& query,
                             std::span<const browser_mode1::Mode1PendingMeta> pending);
  static Built channel_status(const Query& query, ChannelState state,
                              std::optional<browser_settings::FillLevel> policy);
  static Built otp_candidates(const Query& query, std::span<const OtpRow> rows);
  static Built otp_code(const Query& query, core::SecretText code, std::uint64_t period,
                        std::uint64_t remaining);
  static Built passkey_candidates(const Query& query, std::span<const PasskeyRowInput> rows);
  static Built passkey_assertion(const Query& query, std::string credential_id,
                                 std::string user_handle, std::string authenticator_data,
                                 std::string signature);
  static Built passkey_registered(const Query& query, std::string id, std::string credential_id,
                                  std::string attestation_object, std::int32_t revision);
  // The query's own format and request_id; passes every check.
  static Reply denied(const Query& query, DenyReason reason);

  // The query validates, the kind answers its operation and keeps the kind's
  // rules, and format and request_id echo the query.
  std::expected<void, std::string> check(const Query& query) const;
  // The checked reply as compact JSON of at most 262144 bytes (else
  // reply_too_large_text), in zeroing memory.
  std::expected<core::SecretBytes, std::string> encode(const Query& query) const;
};

// The reply's compact JSON text. Writing into memory does not fail.
core::SecretText write_reply(const Reply& reply);

// Reads a reply as the other end of the link wrote it, refusing anything it
// does not know. The object form may hold "status" anywhere (exactly once);
// the array form starts with the status word followed by every member's value
// in declared order. Records inside follow the same rules, exactly their
// members, none twice. An absent optional member reads as null. A name also
// reads from its general form, an object whose one key is the word and whose
// value is null or {}. Numbers must be exact integers of the member's range.
// Only the kinds' shape is read here; Reply::check holds the reply against its
// query.
record::Result<Reply> read_reply(std::string_view json);

}  // namespace native_transport

// ------------------------------------------------ texts of the enumerations

template <>
struct record::EnumNames<browser_settings::FillLevel> {
  using E = browser_settings::FillLevel;
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::strict, "strict"},
      {E::balanced, "balanced"},
      {E::convenient, "convenient"},
  }};
};

template <>
struct record::EnumNames<browser_mode1::Mode1Op> {
  using E = browser_mode1::Mode1Op;
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::list_items, "list_items"},
      {E::get_item, "get_item"},
      {E::create_item, "create_item"},
  }};
};

template <>
struct record::EnumNames<browser_mode1::WaitingOn> {
  using E = browser_mode1::WaitingOn;
  static constexpr std::array<std::pair<E, std::string_view>, 2> names{{
      {E::user, "user"},
      {E::device, "device"},
  }};
};

template <>
struct record::EnumNames<browser_mode1::WaitingReason> {
  using E = browser_mode1::WaitingReason;
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::approval, "approval"},
      {E::input, "input"},
      {E::no_unlocked_device, "no_unlocked_device"},
  }};
};

template <>
struct record::EnumNames<native_transport::DenyReason> {
  using E = native_transport::DenyReason;
  static constexpr std::array<std::pair<E, std::string_view>, 9> names{{
      {E::locked, "locked"},
      {E::cancelled, "cancelled"},
      {E::busy, "busy"},
      {E::expired, "expired"},
      {E::unavailable, "unavailable"},
      {E::rejected, "rejected"},
      {E::response_too_large, "response_too_large"},
      {E::signed_out, "signed_out"},
      {E::invalid_entry, "invalid_entry"},
  }};
};

template <>
struct record::EnumNames<native_transport::ChannelState> {
  using E = native_transport::ChannelState;
  static constexpr std::array<std::pair<E, std::string_view>, 2> names{{
      {E::unlocked, "unlocked"},
      {E::locked, "locked"},
  }};
};

// ------------------------------------------------ rows

template <>
struct record::Schema<native_transport::Credentials> {
  using R = native_transport::Credentials;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::revision>("revision"),
      field<&R::origin>("origin"),
      field<&R::username>("username"),
      field<&R::password>("password"),
      field<&R::document_id>("document_id"),
  };
};

template <>
struct record::Schema<native_transport::Candidate> {
  using R = native_transport::Candidate;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),         field<&R::revision>("revision"),
      field<&R::title>("title"),   field<&R::username>("username"),
      field<&R::origin>("origin"),
  };
};

template <>
struct record::Schema<native_transport::PasskeyRow> {
  using R = native_transport::PasskeyRow;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::revision>("revision"),
      field<&R::title>("title"),
      field<&R::user_name>("user_name"),
      field<&R::user_handle>("user_handle"),
      field<&R::credential_id>("credential_id"),
      field<&R::rp_id>("rp_id"),
  };
};

template <>
struct record::Schema<native_transport::SaveTarget> {
  using R = native_transport::SaveTarget;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::personal>("personal"),
  };
};

template <>
struct record::Schema<browser_mode1::Mode1PendingMeta> {
  using R = browser_mode1::Mode1PendingMeta;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&R::request_id>("request_id"), field<&R::app_name>("app_name"),
      field<&R::vault_name>("vault_name"), field<&R::op>("op"),
      field<&R::waiting_on>("waiting_on"), field<&R::waiting_reason>("waiting_reason"),
      field<&R::created_at>("created_at"),
  };
};
