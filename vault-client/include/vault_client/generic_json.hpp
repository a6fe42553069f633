// Generic JSON objects: values the program assembles itself rather than as
// records (request bodies, outside clients' results, some page results, the
// account-mode Bitwarden export). They are written with the members of every
// object in ascending byte order of their keys, whatever order they were
// built in.
#pragma once

#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

#include <string_view>

namespace client {

// One member of an object being built, its key copied into wiping memory.
inline record::Value::Member member(std::string_view key, record::Value value) {
  return {record::Text(key.data(), key.size()), std::move(value)};
}

// The text of an object's member; empty when the value is not an object, the
// member is missing, or it is not a string.
inline std::string_view text_member(const record::Value& object, std::string_view key) {
  const record::Value* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_text() ? member->text_view() : std::string_view();
}

// The value's JSON text, every object's members sorted by key bytes.
core::SecretText write_generic(const record::Value& value,
                               record::Layout layout = record::Layout::compact);
void write_generic(record::Writer& w, const record::Value& value);

// A record as a generic value (its keys are then written in byte order).
template <class T>
record::Value to_generic(const T& value) {
  const core::SecretText text = record::write(value);
  auto parsed = record::parse(text.view());
  return parsed ? std::move(*parsed) : record::Value::null();
}

}  // namespace client
