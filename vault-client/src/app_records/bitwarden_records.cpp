/*
 * Writes items as an unencrypted JSON export with an empty folders array and one login entry per
 * item. Each entry has fixed type, reprompt and favorite values and null organization, folder and
 * one-time-code fields. The item's own kind goes into a custom field named password_manager_kind.
 */
#include "vault_client/bitwarden_records.hpp"

namespace portability {

core::SecretText write_export(std::span<const ExportItem> items) {
  record::Writer w;
  w.begin_object();
  w.key("encrypted");
  w.boolean(false);
  w.key("folders");
  w.begin_array();
  w.end_array();
  w.key("items");
  w.begin_array();
  for (const ExportItem& item : items) {
    w.begin_object();
    w.key("id");
    w.text(item.id);
    w.key("organizationId");
    w.null();
    w.key("folderId");
    w.null();
    w.key("type");
    w.unsigned_integer(1);
    w.key("reprompt");
    w.unsigned_integer(0);
    w.key("name");
    w.text(item.name);
    w.key("notes");
    w.text(item.notes);
    w.key("favorite");
    w.boolean(false);
    w.key("fields");
    w.begin_array();
    w.begin_object();
    w.key("name");
    w.text("password_manager_kind");
    w.key("value");
    w.text(item.kind);
    w.key("type");
    w.unsigned_integer(0);
    w.end_object();
    w.end_array();
    w.key("login");
    w.begin_object();
    w.key("uris");
    w.begin_array();
    // An empty URL gives an empty uris array, not an entry with an empty uri.
    if (!item.url.empty()) {
      w.begin_object();
      w.key("match");
      w.null();
      w.key("uri");
      w.text(item.url);
      w.end_object();
    }
    w.end_array();
    w.key("username");
    w.text(item.username);
    w.key("password");
    w.text(item.password);
    w.key("totp");
    w.null();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // The document holds passwords, so it is handed back as secret text.
  return w.take();
}

}  // namespace portability
