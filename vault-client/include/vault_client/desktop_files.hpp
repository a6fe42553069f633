// The desktop program's own small files: recent-vault.json (the local vault
// folder to reopen at start-up), browser-settings.json (the fill-confirmation
// settings) and biometric-unlock.json (what biometric unlock of the account
// session needs). Each is one compact JSON record; every key is required and
// unknown keys are refused. Whether a read record is used (its version, its
// level texts) is for the file's owner to judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "vault_core/envelope.hpp"
#include "vault_core/record.hpp"

namespace client {

// recent-vault.json.
struct Preference {
  std::uint32_t version = 1;
  std::string directory;  // absolute path of the folder last created or opened

  bool operator==(const Preference&) const = default;
};

}  // namespace client

namespace browser_settings {

// browser-settings.json.
struct SettingsFile {
  std::uint32_t version = 1;
  std::string fill_level;  // "strict", "balanced" or "convenient"
  bool manual_start = false;
  // Level text by origin, in byte order of the origins.
  std::map<std::string, std::string> per_origin;

  bool operator==(const SettingsFile&) const = default;
};

}  // namespace browser_settings

namespace biometric {

// The 32-byte unlock secret sealed to the Secure Enclave key (125 bytes), as
// base64url text without padding: exactly 167 characters, or the record does
// not read. Decoding it is the loader's.
struct WrappedSecretText {
  static constexpr std::size_t length = 167;
  std::string text;

  bool operator==(const WrappedSecretText&) const = default;
};

// biometric-unlock.json.
struct BiometricRecord {
  std::uint32_t version = 1;
  std::string email;
  std::string origin;
  std::string key_blob;  // base64url of the Secure Enclave key data
  WrappedSecretText wrapped;
  core::Envelope bundle;  // the unlock secrets, sealed under the unlock secret

  bool operator==(const BiometricRecord&) const = default;
};

}  // namespace biometric

template <>
struct record::Codec<biometric::WrappedSecretText> {
  static bool read(const Value& v, biometric::WrappedSecretText& out) {
    if (!v.is_text() || v.text_view().size() != biometric::WrappedSecretText::length) return false;
    out.text.assign(v.text_view());
    return true;
  }
  static void write(Writer& w, const biometric::WrappedSecretText& v) { w.text(v.text); }
};

template <>
struct record::Schema<client::Preference> {
  using R = client::Preference;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::version>("version"),
      field<&R::directory>("directory"),
  };
};

template <>
struct record::Schema<browser_settings::SettingsFile> {
  using R = browser_settings::SettingsFile;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::version>("version"),
      field<&R::fill_level>("fill_level"),
      field<&R::manual_start>("manual_start"),
      field<&R::per_origin>("per_origin"),
  };
};

template <>
struct record::Schema<biometric::BiometricRecord> {
  using R = biometric::BiometricRecord;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::version>("version"),   field<&R::email>("email"),     field<&R::origin>("origin"),
      field<&R::key_blob>("key_blob"), field<&R::wrapped>("wrapped"), field<&R::bundle>("bundle"),
  };
};
