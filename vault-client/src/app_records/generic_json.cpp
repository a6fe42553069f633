/*
 * Writes any record value with object keys sorted, recursing through arrays and objects. Values
 * that differ only in member order therefore give the same text.
 */
#include "vault_client/generic_json.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace client {

namespace {
std::string_view key_of(const record::Value::Member& m) {
  return {m.key.data(), m.key.size()};
}
}  // namespace

void write_generic(record::Writer& w, const record::Value& value) {
  switch (value.type()) {
    case record::Value::Type::array:
      w.begin_array();
      for (const auto& e : value.elements()) write_generic(w, e);
      w.end_array();
      return;
    case record::Value::Type::object: {
      // Members are sorted through pointers, so the value is not changed. stable_sort keeps
      // duplicate keys in their original order.
      std::vector<const record::Value::Member*> members;
      members.reserve(value.members().size());
      for (const auto& m : value.members()) members.push_back(&m);
      // string_view compares as unsigned bytes.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return key_of(*a) < key_of(*b); });
      w.begin_object();
      for (const auto* m : members) {
        w.key(key_of(*m));
        write_generic(w, m->value);
      }
      w.end_object();
      return;
    }
    default:
      // Scalars go through the normal writer, so only object member order differs from a plain
      // write.
      record::write_value(w, value);
  }
}

// The layout sets only how the writer lays out the text; key order comes from the sort.
core::SecretText write_generic(const record::Value& value, record::Layout layout) {
  record::Writer w(layout);
  write_generic(w, value);
  return w.take();
}

}  // namespace client
