#include "vault_client/local_vault_records.hpp"

namespace core {

core::SecretText backup_body(const Backup& backup) {
  // Exactly the first five members as the whole record's writer gives them.
  record::Writer w;
  w.begin_object();
  w.key("backup_format");
  record::write_value(w, backup.backup_format);
  w.key("format");
  record::write_value(w, backup.format);
  w.key("vault_id");
  record::write_value(w, backup.vault_id);
  w.key("backup_id");
  record::write_value(w, backup.backup_id);
  w.key("items");
  record::write_value(w, backup.items);
  w.end_object();
  return w.take();
}

}  // namespace core
