/*
 * Reads and writes a change kind in two shapes: a deletion as the bare text Delete, and an upsert
 * as a one-member object whose Upsert key holds the envelope. Reading also accepts Delete as an
 * object key with a null value, but writing always produces the bare text.
 */
#include "vault_client/journal_records.hpp"

#include <string_view>

bool record::Codec<vault_sync::ChangeKind>::read(const Value& v, vault_sync::ChangeKind& out) {
  if (v.is_text()) {
    // An upsert cannot stand as a bare name: it needs its envelope.
    if (v.text_view() != "Delete") return false;
    out = vault_sync::ChangeKind::remove();
    return true;
  }
  // Any extra member, or an empty object, makes the read fail.
  if (!v.is_object() || v.members().size() != 1) return false;
  const auto& member = v.members().front();
  const std::string_view name(member.key.data(), member.key.size());
  if (name == "Delete") {
    if (!member.value.is_null()) return false;
    out = vault_sync::ChangeKind::remove();
    return true;
  }
  if (name == "Upsert") {
    core::Envelope envelope;
    if (!read_value(member.value, envelope)) return false;
    out = vault_sync::ChangeKind::upsert(std::move(envelope));
    return true;
  }
  return false;
}

void record::Codec<vault_sync::ChangeKind>::write(Writer& w, const vault_sync::ChangeKind& v) {
  if (const core::Envelope* envelope = v.envelope()) {
    w.begin_object();
    w.key("Upsert");
    write_value(w, *envelope);
    w.end_object();
  } else {
    w.text("Delete");
  }
}
