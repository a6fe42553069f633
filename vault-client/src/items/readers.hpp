// The readers of the import formats, each before the shared rules.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vault_client/migrate.hpp"
#include "vault_core/record.hpp"

namespace migrate::readers {

using Bytes = std::span<const unsigned char>;
using Read = std::expected<Entries, std::string>;

Read bitwarden_json(Bytes bytes, std::string_view now);
// The CSV exports, read row by row: the header row chooses the columns of the
// column set, and the rows after it are turned into records as they are read.
using CsvRows = std::function<void(const CsvRow& row, Entries& out)>;
CsvRows bitwarden_csv(const CsvRow& header, std::string_view now);
CsvRows keepass_csv(const CsvRow& header, std::string_view now);
CsvRows onepassword_csv(const CsvRow& header, std::string_view now);
// Stops reading once the rows gave one item more than an import may hold.
Read csv(ImportFormat format, Bytes bytes, std::string_view now);
Read keepass_xml(Bytes bytes, std::string_view now);
Read onepux(Bytes bytes, std::string_view now);
// The export.data document of a 1PUX archive, once read from the archive.
Read onepux_document(Bytes json, std::string_view now);

// A skipped text: 「title」 followed by the reason.
core::SecretText skip_text(std::string_view title, std::string_view reason);

// Lookups in a parsed JSON document that treat a missing member and a member
// of another type alike (both read as absent).
inline const record::Value* member(const record::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->find(key);
}

inline std::string_view text_of(const record::Value* object, std::string_view key) {
  const record::Value* v = member(object, key);
  return v != nullptr && v->is_text() ? v->text_view() : std::string_view();
}

inline const record::Value* array_of(const record::Value* object, std::string_view key) {
  const record::Value* v = member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

inline const record::Value* object_of(const record::Value* object, std::string_view key) {
  const record::Value* v = member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

}  // namespace migrate::readers
