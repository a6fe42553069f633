/*
 * Turns a form sent as JSON into an AccountRecord for a new item. from_json copies the known text
 * members and any text-valued members of "extra", while to_record applies the rules for the item's
 * kind. to_record refuses unknown kinds and passkeys and requires a non-blank title. It keeps only
 * the extra fields the kind defines, and then requires a password for logins or every required
 * field for other kinds. is_patchable_field uses the same field lists, and current_timestamp
 * stamps updated_at to the millisecond.
 */
#include "vault_client/create_form.hpp"

#include <chrono>

#include "../items/text.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_client/item_types.hpp"
#include "vault_client/migrate.hpp"

namespace account_session {
namespace {

using client::text_member;

const item_types::FieldDef* field_of(const item_types::KindDef& kind, std::string_view id) {
  // A linear search that returns null when the kind defines no field with that id.
  for (const item_types::FieldDef& field : kind.fields)
    if (field.id == id) return &field;
  return nullptr;
}

std::unexpected<std::string> failure(std::string_view code) {
  return std::unexpected(std::string(code));
}

}  // namespace

CreateCardForm CreateCardForm::from_json(const record::Value& value) {
  CreateCardForm form;
  form.title = core::SecretText(text_member(value, "title"));
  form.url = core::SecretText(text_member(value, "url"));
  form.username = core::SecretText(text_member(value, "username"));
  form.password = core::SecretText(text_member(value, "password"));
  form.notes = core::SecretText(text_member(value, "notes"));
  form.vault_id = std::string(text_member(value, "vault_id"));
  form.kind = std::string(text_member(value, "kind"));
  const record::Value* extra = value.is_object() ? value.find("extra") : nullptr;
  // Extra values are read only when both the form and "extra" are objects; non-text values are
  // dropped, and for a repeated key the later value wins through insert_or_assign.
  if (extra != nullptr && extra->is_object())
    for (const record::Value::Member& m : extra->members())
      if (m.value.is_text())
        form.extra.insert_or_assign(std::string(m.key.data(), m.key.size()),
                                    core::SecretText(m.value.text_view()));
  return form;
}

std::expected<AccountRecord, std::string> CreateCardForm::to_record(
    const platform::Clock& clock) const {
  const auto parsed = item_types::parse_kind(kind);
  if (!parsed || *parsed == "passkey") return failure("unsupported_kind");
  const item_types::KindDef& def = item_types::kind_def(*parsed);
  const std::string_view trimmed_title = migrate::text::trim(title.view());
  // A title of only white space counts as missing.
  if (trimmed_title.empty()) return failure("card_incomplete");

  AccountRecord record;
  for (const auto& [id, text] : extra)
    if (field_of(def, id) != nullptr && !text.empty()) record.extra.emplace(id, text.clone());
  // A login needs only a non-empty password, while every other kind needs each of its required
  // fields to be present and non-blank after trimming.
  if (def.id == "login") {
    if (password.empty()) return failure("card_incomplete");
  } else {
    for (const item_types::FieldDef& field : def.fields) {
      if (!field.required) continue;
      const auto kept = record.extra.find(std::string(field.id));
      if (kept == record.extra.end() || migrate::text::trim(kept->second.view()).empty())
        return failure("card_incomplete");
    }
  }

  // Only the title is stored trimmed; the other texts are cloned as given.
  record.title = core::SecretText(trimmed_title);
  record.username = username.clone();
  record.password = password.clone();
  record.url = url.clone();
  record.notes = notes.clone();
  // A login's record leaves the kind out.
  if (def.id != "login") record.kind = core::SecretText(def.id);
  record.updated_at = core::SecretText(current_timestamp(clock));
  return record;
}

bool is_patchable_field(std::string_view kind, std::string_view field) {
  for (const std::string_view common : {"title", "username", "password", "url", "notes"})
    if (field == common) return true;
  // Beyond the five common fields, a field can be patched only if the kind defines it.
  return field_of(item_types::kind_def(kind), field) != nullptr;
}

std::string current_timestamp(const platform::Clock& clock) {
  using namespace std::chrono;
  const platform::WallTime now = clock.wall_now();
  // The seconds as the importers write them, then the milliseconds in place
  // of their ".000".
  std::string text = migrate::utc_timestamp(now);
  // For a time before the epoch, the text keeps its seconds-only form.
  if (now.time_since_epoch() < system_clock::duration::zero()) return text;
  const auto millis = duration_cast<milliseconds>(now - floor<seconds>(now)).count();
  const std::size_t at = text.size() - 4;  // the three digits before "Z"
  // For example, 437 ms after the second writes '4', '3' and '7' in place of the "000".
  text[at] = static_cast<char>('0' + millis / 100);
  text[at + 1] = static_cast<char>('0' + millis / 10 % 10);
  text[at + 2] = static_cast<char>('0' + millis % 10);
  return text;
}

}  // namespace account_session
