// The files of a local vault: the decrypted item, items.json, backups and the
// first cloud set-up file.
//
// The engine identifies the version of items.json by the digest of what the
// Disk writer gives for the record it read (not of the file's bytes), so the
// writer must give the same bytes for the same record every time: fixed key
// order, compact, the framework's one escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vault_core/envelope.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace core {

// One decrypted item of a local vault: the plaintext sealed in its envelope
// and the page's item argument and result. Every text may hold a secret, so
// all of them wipe themselves when dropped.
struct Record {
  core::SecretText kind{std::string_view("login")};
  core::SecretText title;
  core::SecretText url;
  core::SecretText username;
  core::SecretText secret;
  core::SecretText notes;

  bool operator==(const Record&) const = default;
};

// One encrypted entry of items.json, of a backup and of the cloud item list.
struct Item {
  std::string id;
  std::uint64_t revision = 0;
  core::Envelope envelope;
};

// items.json.
struct Disk {
  std::uint32_t format = 0;
  std::string vault_id;
  std::uint64_t generation = 0;
  std::vector<Item> items;
};

// An authenticated backup: the manifest seals the digest of backup_body().
struct Backup {
  std::uint32_t backup_format = 0;
  std::uint32_t format = 0;
  std::string vault_id;
  std::string backup_id;
  std::vector<Item> items;
  core::Envelope manifest;
};

// The older backup form without manifest; only read, on restore, when a file
// does not read as Backup.
struct LegacyBackup {
  std::uint32_t format = 0;
  std::string vault_id;
  std::vector<Item> items;
};

// The file the user picks for the first set-up of a cloud vault. Its keys are
// the service's Chinese labels.
struct SetupFile {
  std::string address;
  core::SecretText init_code;  // sent once as the enrolment's bootstrap value
};

// The bytes whose digest a backup's manifest seals: the backup written
// compactly without its last field (manifest). Written again from a read
// record on restore, so a backup re-indented by hand still restores while a
// changed value does not.
core::SecretText backup_body(const Backup& backup);

}  // namespace core

template <>
struct record::Schema<core::Record> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&core::Record::kind>("kind").or_default(),
      field<&core::Record::title>("title"),
      field<&core::Record::url>("url").or_default(),
      field<&core::Record::username>("username").or_default(),
      field<&core::Record::secret>("secret").or_default(),
      field<&core::Record::notes>("notes").or_default(),
  };
};

template <>
struct record::Schema<core::Item> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&core::Item::id>("id"),
      field<&core::Item::revision>("revision"),
      field<&core::Item::envelope>("envelope"),
  };
};

template <>
struct record::Schema<core::Disk> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&core::Disk::format>("format"),
      field<&core::Disk::vault_id>("vault_id"),
      field<&core::Disk::generation>("generation"),
      field<&core::Disk::items>("items"),
  };
};

template <>
struct record::Schema<core::Backup> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&core::Backup::backup_format>("backup_format"),
      field<&core::Backup::format>("format"),
      field<&core::Backup::vault_id>("vault_id"),
      field<&core::Backup::backup_id>("backup_id"),
      field<&core::Backup::items>("items"),
      field<&core::Backup::manifest>("manifest"),
  };
};

template <>
struct record::Schema<core::LegacyBackup> {
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&core::LegacyBackup::format>("format"),
      field<&core::LegacyBackup::vault_id>("vault_id"),
      field<&core::LegacyBackup::items>("items"),
  };
};

template <>
struct record::Schema<core::SetupFile> {
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&core::SetupFile::address>("地址"),
      field<&core::SetupFile::init_code>("初始化代码"),
  };
};
