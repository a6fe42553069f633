// The per-user device key in the Secret Service's default collection. It is
// stored nowhere else: without a Secret Service there is no biometric unlock.
#include <libsecret/secret.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform.hpp"

namespace biometric::detail {

// The schema is static, so the returned pointer stays valid for the whole process. Its one
// attribute, "uid", holds the effective user id as decimal text, so lookups and stores made by the
// same user meet the same item.
const SecretSchema* device_key_schema() {
  static const SecretSchema schema = {
      "com.orvane.passwordmanager.BiometricDeviceKey",
      SECRET_SCHEMA_NONE,
      {{"uid", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

namespace {

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The GError's raw code is kept as system_code. A cancelled I/O becomes kCancelled, any other
// Secret Service error becomes kOtherFailure, and every remaining domain, such as an unreachable
// bus, becomes kUnavailable.
Fault fault_of(const GError* error) {
  const auto system_code = static_cast<std::int32_t>(error->code);
  // The keyring's own unlock prompt, dismissed.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {kCancelled, system_code};
  if (error->domain == SECRET_ERROR) return {kOtherFailure, system_code};
  return {kUnavailable, system_code};
}

std::string uid_text() {
  return std::to_string(::geteuid());
}

}  // namespace

// Only opens and then releases a session, to prove the service answers; a failure carries the
// GError as mapped by fault_of.
Outcome<void> SecretServiceKeyStore::reachable() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  if (service == nullptr) return std::unexpected(fault_of(Error(raw).get()));
  g_object_unref(service);
  return {};
}

Outcome<std::optional<core::SecretBytes>> SecretServiceKeyStore::load() {
  GError* raw = nullptr;
  const std::string uid = uid_text();
  SecretValue* value = secret_password_lookup_binary_sync(device_key_schema(), nullptr, &raw, "uid",
                                                          uid.c_str(), nullptr);
  // An error wins even when a value came back: the value is released and the fault is reported.
  if (raw != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(fault_of(Error(raw).get()));
  }
  // Finding no item for this uid is not an error: the empty optional lets the caller create a key.
  if (value == nullptr) return std::optional<core::SecretBytes>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  core::SecretBytes key(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes), length));
  secret_value_unref(value);  // libsecret keeps it in memory it wipes
  // A key of another length is not ours: as if it were gone.
  if (key.size() != 32) return std::optional<core::SecretBytes>();
  return std::optional<core::SecretBytes>(std::move(key));
}

Outcome<void> SecretServiceKeyStore::store(std::span<const unsigned char> key) {
  GError* raw = nullptr;
  const std::string uid = uid_text();
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                       "application/octet-stream");
  const gboolean stored = secret_password_store_binary_sync(
      device_key_schema(), SECRET_COLLECTION_DEFAULT, "Quillet biometric unlock", value, nullptr,
      &raw, "uid", uid.c_str(), nullptr);
  // The value is released on both outcomes, before the result of the store is checked.
  secret_value_unref(value);
  if (!stored) return std::unexpected(fault_of(Error(raw).get()));
  return {};
}

}  // namespace biometric::detail
