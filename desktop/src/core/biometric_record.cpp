/*
 * Stores, reads and removes the biometric unlock record: one file in the app's data directory
 * holding the email, service origin, base64url key blob and sealed secret, and a bundle of unlock
 * secrets sealed under the secret from a scan. The bundle is sealed against a context built from
 * the origin, email and stored sealed text, so open_biometric_bundle fails if any of those fields
 * was altered. Loading treats a missing file as no record and any unreadable, oversize or
 * wrong-version file as an error; saving replaces the file through a temporary name in a private
 * directory.
 */
#include "desktop/biometric_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "private_files.hpp"
#include "vault_client/platform_file.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/record.hpp"

namespace biometric {

namespace {

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// origin LF email LF wrapped, the wrapped text exactly as stored.
std::string seal_context(std::string_view origin, std::string_view email,
                         std::string_view wrapped) {
  // For origin "o", email "e" and wrapped "w" the context is "o\ne\nw", five bytes: the three
  // fields plus the two separators reserved for.
  std::string context;
  context.reserve(origin.size() + email.size() + wrapped.size() + 2);
  context.append(origin).append("\n").append(email).append("\n").append(wrapped);
  return context;
}

std::expected<core::SecretBytes, std::string> decode(std::string_view text) {
  auto bytes = core::base64url_decode(text);
  // Bad base64url in a stored field is reported as a damaged record, not a read failure.
  if (!bytes) return failure(record_damaged_text);
  return std::move(*bytes);
}

}  // namespace

std::expected<BiometricRecord, std::string> build_biometric_record(
    std::string_view email, std::string_view origin, std::span<const unsigned char> key_blob,
    std::span<const unsigned char> sealed, std::span<const unsigned char> secret,
    const account::UnlockSecrets& secrets) {
  BiometricRecord record;
  record.email = std::string(email);
  record.origin = std::string(origin);
  record.key_blob = core::base64url_encode(key_blob);
  record.wrapped.text = core::base64url_encode(sealed);
  // The context uses the record's own encoded text, so opening must rebuild it from exactly the
  // stored strings.
  auto bundle =
      secrets.seal(secret, seal_context(record.origin, record.email, record.wrapped.text));
  if (!bundle) return std::unexpected(bundle.error().code);
  record.bundle = std::move(*bundle);
  // Version 1 is the only version load_biometric_record accepts.
  record.version = 1;
  return record;
}

std::expected<account::UnlockSecrets, std::string> open_biometric_bundle(
    const BiometricRecord& record, std::span<const unsigned char> secret) {
  auto secrets = account::UnlockSecrets::open(
      secret, seal_context(record.origin, record.email, record.wrapped.text), record.bundle);
  // A wrong secret and an altered field give the same damaged-record text.
  if (!secrets) return failure(record_damaged_text);
  return std::move(*secrets);
}

std::expected<core::SecretBytes, std::string> decode_key_blob(const BiometricRecord& record) {
  return decode(record.key_blob);
}

std::expected<core::SecretBytes, std::string> decode_sealed_secret(const BiometricRecord& record) {
  return decode(record.wrapped.text);
}

std::expected<std::optional<BiometricRecord>, std::string> load_biometric_record(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / std::string(record_file_name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is the normal no-record case; any other lstat error is a read failure.
    if (errno == ENOENT) return std::optional<BiometricRecord>();
    return failure(record_read_failed_text);
  }
  // A private regular file of this user, read without following a link.
  auto fd = platform::open_existing(path, true);
  if (!fd) return failure(record_read_failed_text);
  auto bytes = platform::read_bounded(fd->get(), record_max_bytes);
  if (!bytes) {
    // A file over record_max_bytes counts as damaged; other read faults as read failures.
    return failure(bytes.error() == platform::FileFault::too_large ? record_damaged_text
                                                                   : record_read_failed_text);
  }
  auto record = record::read<BiometricRecord>(bytes->span());
  // Unparseable content and any version other than 1 are both reported as damaged.
  if (!record || record->version != 1) return failure(record_damaged_text);
  return std::optional<BiometricRecord>(std::move(*record));
}

std::expected<void, std::string> save_biometric_record(const std::filesystem::path& data_dir,
                                                       const BiometricRecord& record) {
  // The parents as the user's mask has them, the data directory itself private.
  std::error_code error;
  // Only the parents are created here; ensure_private_directory then makes or checks the data
  // directory itself.
  std::filesystem::create_directories(data_dir.parent_path(), error);
  if (error || !desktop::ensure_private_directory(data_dir)) {
    return failure(record_save_failed_text);
  }
  core::SecretText json = record::write(record);
  // The rename is what replaces the old record; the folder flush after it
  // keeps a crash from losing a record the page already reports as on.
  const auto outcome = desktop::replace_private_file_through(data_dir, record_file_name,
                                                             record_temporary_name, json.bytes());
  // Any outcome other than written, including a written-but-unflushed one, is reported as a save
  // failure.
  if (outcome != desktop::ReplaceOutcome::written) return failure(record_save_failed_text);
  return {};
}

std::expected<void, std::string> delete_biometric_record(const std::filesystem::path& data_dir) {
  const auto path = data_dir / std::string(record_file_name);
  // Deleting a record that does not exist succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(record_delete_failed_text);
  return {};
}

}  // namespace biometric
