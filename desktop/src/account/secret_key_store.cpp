// The Secret Key store over libsecret. Entries carry their name as label and
// as the one attribute, so a lookup matches exactly one account and a search
// over the schema lists every account that has a key here.
#include "desktop/secret_key_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "vault_core/account.hpp"
#include "vault_core/record.hpp"

namespace desktop {

namespace secret_keys {

namespace {

// The schema has one string attribute, "entry", followed by a null terminator. It is a
// function-local static, built on first use, so the pointer stays valid for every later call.
const SecretSchema* schema() {
  static const SecretSchema schema = {
      "com.orvane.passwordmanager.SecretKey",
      SECRET_SCHEMA_NONE,
      {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

// This deleter lets Error free a GError on every return path; a null pointer is never passed to
// it.
struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

}  // namespace

// A plain address and a differently spaced or cased one that srp_identity maps to the same
// identity share one entry. An address whose identity is empty gets no entry name, and every
// caller refuses it.
std::optional<std::string> entry_name(std::string_view email) {
  // The same trimming and lower-casing as the account's sign-in identity.
  std::string normalised = account::srp_identity(email);
  if (normalised.empty()) return std::nullopt;
  return std::string(secret_key_entry_prefix) + normalised;
}

// The email is checked before the key, so a bad address with an empty key reports the email text.
// The entry name serves as both the label and the "entry" attribute, so storing again for the same
// identity updates the same item.
Outcome<void> store(std::string_view email, const core::SecretText& secret_key) {
  auto entry = entry_name(email);
  if (!entry) return std::unexpected(std::string(secret_key_email_text));
  if (secret_key.empty()) return std::unexpected(std::string(secret_key_empty_text));
  // The value is made from the key's own bytes with size and content type; no terminator is relied
  // on.
  SecretValue* value =
      secret_value_new(secret_key.data(), static_cast<gssize>(secret_key.size()), "text/plain");
  GError* raw = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, entry->c_str(), value,
                                        nullptr, &raw, "entry", entry->c_str(), nullptr);
  secret_value_unref(value);  // libsecret wipes its copy
  // Wrapped only so the GError is freed; its message is not used, and failure is judged from
  // stored.
  Error error(raw);
  if (!stored) return std::unexpected(std::string(secret_key_store_failed_text));
  return {};
}

// This yields an error only for an unusable email. A missing entry, a failed lookup and an empty
// stored value all read as no key.
Outcome<std::optional<core::SecretText>> read(std::string_view email) {
  auto entry = entry_name(email);
  if (!entry) return std::unexpected(std::string(secret_key_email_text));
  GError* raw = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(schema(), nullptr, &raw, "entry", entry->c_str(), nullptr);
  Error error(raw);
  // The lookup error is freed and dropped here, so a keyring failure looks the same as an absent
  // key.
  if (value == nullptr) return std::optional<core::SecretText>();
  gsize length = 0;
  const gchar* text = secret_value_get(value, &length);
  // The text belongs to value, so it is copied into SecretText before the unref.
  core::SecretText key(std::string_view(text, length));
  secret_value_unref(value);
  // A zero-length entry reads as absent, in line with store refusing empty keys.
  if (key.empty()) return std::optional<core::SecretText>();
  return std::optional<core::SecretText>(std::move(key));
}

Outcome<void> remove(std::string_view email) {
  auto entry = entry_name(email);
  if (!entry) return std::unexpected(std::string(secret_key_email_text));
  GError* raw = nullptr;
  // False with no error when there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &raw, "entry", entry->c_str(), nullptr);
  Error error(raw);
  // Only an error fails the call; clearing an identity that has no entry succeeds.
  if (error) return std::unexpected(std::string(secret_key_remove_failed_text));
  return {};
}

std::vector<std::string> emails() {
  GError* raw = nullptr;
  // There is no attribute filter, only the terminator, and SECRET_SEARCH_ALL returns every match
  // rather than the first. A failed search gives a null list and so an empty result.
  GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &raw, nullptr);
  Error error(raw);
  std::vector<std::string> out;
  for (GList* node = found; node != nullptr; node = node->next) {
    // The attribute table is owned here and is unreffed at the end of each pass.
    GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(node->data));
    const auto* entry = static_cast<const char*>(g_hash_table_lookup(attributes, "entry"));
    if (entry != nullptr) {
      std::string_view name(entry);
      // An attribute equal to the bare prefix is skipped, so only non-empty identities are listed.
      if (name.starts_with(secret_key_entry_prefix) &&
          name.size() > secret_key_entry_prefix.size()) {
        out.emplace_back(name.substr(secret_key_entry_prefix.size()));
      }
    }
    g_hash_table_unref(attributes);
  }
  g_list_free_full(found, g_object_unref);
  // The list is sorted, then repeats are dropped, so ["b","a","b"] becomes ["a","b"].
  std::ranges::sort(out);
  out.erase(std::ranges::unique(out).begin(), out.end());
  return out;
}

}  // namespace secret_keys

namespace {

Answer secret_key_store_command(const CommandContext&, const Args& args) {
  auto email = args.text("email");
  if (!email) return std::unexpected(email.error());
  auto secret_key = args.secret("secretKey");
  if (!secret_key) return std::unexpected(secret_key.error());
  auto stored = secret_keys::store(*email, *secret_key);
  if (!stored) return std::unexpected(stored.error());
  return answer_null();
}

Answer secret_key_read_command(const CommandContext&, const Args& args) {
  auto email = args.text("email");
  if (!email) return std::unexpected(email.error());
  auto key = secret_keys::read(*email);
  if (!key) return std::unexpected(key.error());
  // No stored key answers null rather than an empty string.
  if (!*key) return answer_null();
  record::Writer writer;
  writer.text((*key)->view());
  return writer.take();
}

Answer secret_key_remove_command(const CommandContext&, const Args& args) {
  auto email = args.text("email");
  if (!email) return std::unexpected(email.error());
  auto removed = secret_keys::remove(*email);
  if (!removed) return std::unexpected(removed.error());
  return answer_null();
}

Answer secret_key_emails_command(const CommandContext&, const Args&) {
  // The reply is a JSON array of the sorted, unique identities, empty when nothing is found.
  return answer_json(nlohmann::json(secret_keys::emails()));
}

}  // namespace

std::vector<Command> secret_key_commands() {
  return {
      {"secret_key_store", false, secret_key_store_command},
      {"secret_key_read", false, secret_key_read_command},
      {"secret_key_remove", false, secret_key_remove_command},
      {"secret_key_emails", false, secret_key_emails_command},
  };
}

}  // namespace desktop
