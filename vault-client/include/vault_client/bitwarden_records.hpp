// Bitwarden's unencrypted JSON export, as read for import into a local vault
// and as the local vault's export writes it.
//
// The readers know more keys than the writer writes: a key no reader knows
// fails the whole document (nothing is dropped unseen), and the import logic
// refuses the values it cannot keep. Texts that may hold item content wipe
// themselves when dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace portability {

// One address of a login.
struct Uri {
  std::optional<core::SecretText> uri;
  std::optional<std::uint32_t> match;
};

// One custom field of an item.
struct Field {
  core::SecretText name;
  core::SecretText value;
  std::uint32_t type = 0;
};

// The login part of an item.
struct Login {
  std::optional<core::SecretText> username;
  std::optional<core::SecretText> password;
  std::optional<std::vector<Uri>> uris;
  std::optional<core::SecretText> totp;
  std::optional<std::vector<record::Value>> fido2_credentials;
  std::optional<std::string> password_revision_date;
};

// One item of the export.
struct LoginItem {
  std::uint32_t type = 0;
  core::SecretText name;
  std::optional<core::SecretText> notes;
  Login login;
  std::optional<std::string> id;
  std::optional<std::string> organization_id;
  std::optional<std::string> folder_id;
  bool favorite = false;
  std::uint32_t reprompt = 0;
  std::optional<std::vector<Field>> fields;
  std::optional<std::vector<record::Value>> attachments;
  std::optional<std::vector<record::Value>> password_history;
  std::optional<std::vector<std::string>> collection_ids;
  std::optional<std::string> creation_date;
  std::optional<std::string> revision_date;
  std::optional<std::string> deleted_date;
};

// A whole export document as read for import.
struct Input {
  bool encrypted = false;
  std::vector<record::Value> folders;
  std::vector<record::Value> collections;
  std::vector<LoginItem> items;
};

// One local item as the export writes it; the texts are borrowed.
struct ExportItem {
  std::string_view id;  // a fresh random UUID, lower-case and hyphenated
  std::string_view name;
  std::string_view notes;
  std::string_view kind;  // the local item's kind, kept in a custom field
  std::string_view url;   // empty: no address
  std::string_view username;
  std::string_view password;
};

// The local vault's export: compact, keys in Bitwarden's order, the values the
// local vault has no use for written as null or as empty lists.
core::SecretText write_export(std::span<const ExportItem> items);

}  // namespace portability

template <>
struct record::Schema<portability::Uri> {
  using R = portability::Uri;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::uri>("uri").or_absent(),
      field<&R::match>("match").or_absent(),
  };
};

template <>
struct record::Schema<portability::Field> {
  using R = portability::Field;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::name>("name"),
      field<&R::value>("value"),
      field<&R::type>("type"),
  };
};

template <>
struct record::Schema<portability::Login> {
  using R = portability::Login;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::username>("username").or_default(),
      field<&R::password>("password").or_default(),
      field<&R::uris>("uris").or_default(),
      field<&R::totp>("totp").or_default(),
      field<&R::fido2_credentials>("fido2Credentials").or_default(),
      field<&R::password_revision_date>("passwordRevisionDate").or_default(),
  };
};

// type, name, notes and login need their array elements; the later fields may
// be left off the end of the array form.
template <>
struct record::Schema<portability::LoginItem> {
  using R = portability::LoginItem;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::type>("type"),
      field<&R::name>("name"),
      field<&R::notes>("notes").or_absent(),
      field<&R::login>("login"),
      field<&R::id>("id").or_default(),
      field<&R::organization_id>("organizationId").or_default(),
      field<&R::folder_id>("folderId").or_default(),
      field<&R::favorite>("favorite").or_default(),
      field<&R::reprompt>("reprompt").or_default(),
      field<&R::fields>("fields").or_default(),
      field<&R::attachments>("attachments").or_default(),
      field<&R::password_history>("passwordHistory").or_default(),
      field<&R::collection_ids>("collectionIds").or_default(),
      field<&R::creation_date>("creationDate").or_default(),
      field<&R::revision_date>("revisionDate").or_default(),
      field<&R::deleted_date>("deletedDate").or_default(),
  };
};

template <>
struct record::Schema<portability::Input> {
  using R = portability::Input;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::encrypted>("encrypted"),
      field<&R::folders>("folders").or_default(),
      field<&R::collections>("collections").or_default(),
      field<&R::items>("items"),
  };
};
