// Answer bodies of the account service: sign-up, login and recovery; vaults,
// members and wraps; devices and identity. Every one refuses keys it does not
// know and every non-optional key is required and refuses null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace account {

// ------------------------------------------------ sign-up, login, recovery

// Every request that returns no data.
struct OkBody {
  // Required by its schema, so a reply without "ok" fails to decode; false here is only the value
  // before a read. request_ok hands this member back and acknowledged turns false into
  // "request_failed".
  bool ok = false;
};

// POST verify and POST recover/verify. The ticket must be there even when
// ok is false.
struct VerifyBody {
  // Read as it comes; a false ok still decodes when the ticket key is present.
  bool ok = false;
  core::SecretText ticket;  // proves the verified address to init/rotate
};

// POST account/init.
struct InitBody {
  bool ok = false;
  // Both ids are required texts: a successful init reply must name the new account and its
  // personal vault.
  std::string account_id;
  std::string vault_id;
};

// POST vault/reset.
struct ResetBody {
  bool ok = false;
  // The count that reset_vault passes back to its caller.
  std::uint64_t items_deleted = 0;
};

// POST login/srp/start. salt and b_pub are base64url texts, decoded by the
// login.
struct SrpStartBody {
  // All three members are plain required texts; nothing is decoded from base64url while the body
  // is read.
  std::string id;
  std::string salt;
  std::string b_pub;
};

// POST login/srp/finish.
struct SrpFinishBody {
  // Held as SecretText rather than std::string, as LoginResult carries it on to the caller.
  core::SecretText token;  // bearer token of the signed-in account
  std::string proof;
  std::string account_id;
  std::string vault_id;
};

// ------------------------------------------------ vaults, members, wraps

// A vault key wrapped for one account.
struct WrapInfo {
  std::string wrapped_key;  // compact WrappedVaultKey text
  // May be left out of the reply; when it is given it must be a text.
  std::optional<std::string> key_fp;
};

// One vault as the signed-in account sees it.
struct VaultSummary {
  std::string vault_id;
  std::string kind;  // exactly "shared" marks a shared vault
  std::optional<std::string> name;
  std::string role;
  std::string access;
  // Signed 64-bit, read from the reply as it stands.
  std::int64_t member_count = 0;
  std::optional<std::string> owner_email;
  // Decoded by WrapInfo's own schema, so an unknown key inside the wrap fails the whole list, not
  // just this vault.
  std::optional<WrapInfo> my_wrap;
};

// GET vaults.
struct VaultsBody {
  // Required even when empty; one element that fails VaultSummary's rules fails the whole body,
  // and request_json then reports "account_network_error".
  std::vector<VaultSummary> vaults;
};

// POST vaults.
struct CreateVaultBody {
  std::string vault_id;
};

// One member of a vault.
struct VaultMember {
  std::string account_id;
  std::string email;
  std::string role;
  std::string access;
  std::optional<std::string> public_key;  // absent until the member has an identity key
  std::optional<std::string> key_fp;
  // Required, unlike public_key and key_fp, so every member row states whether a wrap is held for
  // it.
  bool has_wrap = false;
};

// GET vaults/{id}.
struct VaultDetail {
  std::string vault_id;
  std::string kind;
  std::optional<std::string> name;
  std::string role;
  std::string access;
  // Each row is a VaultMember, with that schema's required keys and refused unknown keys.
  std::vector<VaultMember> members;
};

// POST vaults/{id}/invite.
struct InviteResult {
  std::string account_id;
  std::string email;
  std::string public_key;  // required here, unlike in VaultMember
  std::string access;
};

// ------------------------------------------------ devices, identity

// One device of the account; also an element of the page's device list.
struct AccountDevice {
  std::string id;
  std::string name;
  std::string public_key;
  // Signed 32-bit; a reply number that does not fit this member fails the read.
  std::int32_t wrap_revision = 0;
  bool revoked = false;
  std::string created_at;
  std::optional<std::int64_t> last_active;  // Unix seconds
};

// GET devices.
struct DevicesBody {
  // The page's device list takes these same AccountDevice rows.
  std::vector<AccountDevice> devices;
};

// The account's identity key as the service stores it.
struct IdentityInfo {
  std::string public_key;
  // Both members are required, so a stored identity always arrives as a pair.
  std::string wrapped_private;  // compact Envelope text
};

// GET account/identity.
struct IdentityBody {
  // Left empty when the reply has no "identity" key, which get_identity returns as an empty
  // optional.
  std::optional<IdentityInfo> identity;
};

}  // namespace account

// Every schema below refuses unknown keys; a reply with one extra key fails to decode just as a
// malformed one does.
template <>
struct record::Schema<account::OkBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // The only key: a body with anything besides "ok" fails.
  static constexpr auto fields = std::tuple{field<&account::OkBody::ok>("ok")};
};

template <>
struct record::Schema<account::VerifyBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // Neither key has or_default or or_absent, so a reply without the ticket fails even when ok is
  // false.
  static constexpr auto fields = std::tuple{
      field<&account::VerifyBody::ok>("ok"),
      field<&account::VerifyBody::ticket>("ticket"),
  };
};

template <>
struct record::Schema<account::InitBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // All three keys are required; a reply with only "ok" does not decode.
  static constexpr auto fields = std::tuple{
      field<&account::InitBody::ok>("ok"),
      field<&account::InitBody::account_id>("account_id"),
      field<&account::InitBody::vault_id>("vault_id"),
  };
};

template <>
struct record::Schema<account::ResetBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // items_deleted must be present next to ok, even when nothing was deleted.
  static constexpr auto fields = std::tuple{
      field<&account::ResetBody::ok>("ok"),
      field<&account::ResetBody::items_deleted>("items_deleted"),
  };
};

template <>
struct record::Schema<account::SrpStartBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // The salt and b_pub texts still go through the login's own decoding after this read succeeds.
  static constexpr auto fields = std::tuple{
      field<&account::SrpStartBody::id>("id"),
      field<&account::SrpStartBody::salt>("salt"),
      field<&account::SrpStartBody::b_pub>("b_pub"),
  };
};

template <>
struct record::Schema<account::SrpFinishBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // A finish reply without the proof fails here, before the login looks at it.
  static constexpr auto fields = std::tuple{
      field<&account::SrpFinishBody::token>("token"),
      field<&account::SrpFinishBody::proof>("proof"),
      field<&account::SrpFinishBody::account_id>("account_id"),
      field<&account::SrpFinishBody::vault_id>("vault_id"),
  };
};

template <>
struct record::Schema<account::WrapInfo> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // Only key_fp may be missing; wrapped_key is required.
  static constexpr auto fields = std::tuple{
      field<&account::WrapInfo::wrapped_key>("wrapped_key"),
      field<&account::WrapInfo::key_fp>("key_fp").or_absent(),
  };
};

template <>
struct record::Schema<account::VaultSummary> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // name, owner_email and my_wrap are the only keys a summary may leave out; every other key is
  // required.
  static constexpr auto fields = std::tuple{
      field<&account::VaultSummary::vault_id>("vault_id"),
      field<&account::VaultSummary::kind>("kind"),
      field<&account::VaultSummary::name>("name").or_absent(),
      field<&account::VaultSummary::role>("role"),
      field<&account::VaultSummary::access>("access"),
      field<&account::VaultSummary::member_count>("member_count"),
      field<&account::VaultSummary::owner_email>("owner_email").or_absent(),
      field<&account::VaultSummary::my_wrap>("my_wrap").or_absent(),
  };
};

template <>
struct record::Schema<account::VaultsBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // The array key itself is required; an empty array still decodes.
  static constexpr auto fields = std::tuple{field<&account::VaultsBody::vaults>("vaults")};
};

template <>
struct record::Schema<account::CreateVaultBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // A create reply is only the new id; any other key fails it.
  static constexpr auto fields = std::tuple{field<&account::CreateVaultBody::vault_id>("vault_id")};
};

template <>
struct record::Schema<account::VaultMember> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // public_key and key_fp may be left out; has_wrap is required.
  static constexpr auto fields = std::tuple{
      field<&account::VaultMember::account_id>("account_id"),
      field<&account::VaultMember::email>("email"),
      field<&account::VaultMember::role>("role"),
      field<&account::VaultMember::access>("access"),
      field<&account::VaultMember::public_key>("public_key").or_absent(),
      field<&account::VaultMember::key_fp>("key_fp").or_absent(),
      field<&account::VaultMember::has_wrap>("has_wrap"),
  };
};

template <>
struct record::Schema<account::VaultDetail> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // The same keys as VaultSummary's first five, with the member list in place of the summary's
  // remaining members.
  static constexpr auto fields = std::tuple{
      field<&account::VaultDetail::vault_id>("vault_id"),
      field<&account::VaultDetail::kind>("kind"),
      field<&account::VaultDetail::name>("name").or_absent(),
      field<&account::VaultDetail::role>("role"),
      field<&account::VaultDetail::access>("access"),
      field<&account::VaultDetail::members>("members"),
  };
};

template <>
struct record::Schema<account::InviteResult> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // Every key is required here, public_key included, unlike the member rows of VaultDetail.
  static constexpr auto fields = std::tuple{
      field<&account::InviteResult::account_id>("account_id"),
      field<&account::InviteResult::email>("email"),
      field<&account::InviteResult::public_key>("public_key"),
      field<&account::InviteResult::access>("access"),
  };
};

template <>
struct record::Schema<account::AccountDevice> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // Only last_active may be left out; revoked and wrap_revision must always be sent.
  static constexpr auto fields = std::tuple{
      field<&account::AccountDevice::id>("id"),
      field<&account::AccountDevice::name>("name"),
      field<&account::AccountDevice::public_key>("public_key"),
      field<&account::AccountDevice::wrap_revision>("wrap_revision"),
      field<&account::AccountDevice::revoked>("revoked"),
      field<&account::AccountDevice::created_at>("created_at"),
      field<&account::AccountDevice::last_active>("last_active").or_absent(),
  };
};

template <>
struct record::Schema<account::DevicesBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // The array key is required; each element is an AccountDevice read by the schema above.
  static constexpr auto fields = std::tuple{field<&account::DevicesBody::devices>("devices")};
};

template <>
struct record::Schema<account::IdentityInfo> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // Both keys are required; an identity object that misses one fails the whole IdentityBody.
  static constexpr auto fields = std::tuple{
      field<&account::IdentityInfo::public_key>("public_key"),
      field<&account::IdentityInfo::wrapped_private>("wrapped_private"),
  };
};

template <>
struct record::Schema<account::IdentityBody> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  // The one key that may be missing, so an empty object decodes to no identity.
  static constexpr auto fields = std::tuple{
      field<&account::IdentityBody::identity>("identity").or_absent(),
  };
};
