/*
 * Reads and names the queries that arrive over the native transport. A query is either an object
 * with an operation member among its fields, or an array whose first element is the operation name
 * and whose remaining elements are the fields in order. The name's index in names picks an
 * alternative of WireQuery::Body, and a table holding one reader per alternative fills it.
 * passkey_register is accepted only as an object: format and target are read by name, and all
 * other keys must exactly make up a PasskeyRegistration. OnExisting's codec accepts text, or an
 * object with a single key whose value is null or empty.
 */
#include "vault_client/link_query_records.hpp"

#include <array>
#include <utility>

namespace native_transport {

namespace {

constexpr std::string_view tag_key = "operation";

// The order must match the Body alternatives and the Operation values, since a name's index is
// used as both. The static_assert checks only the count.
constexpr std::array<std::string_view, 12> names{
    "candidates",     "fill",           "save_login",         "save_check",     "save_targets",
    "mode1_pending",  "channel_status", "passkey_candidates", "passkey_assert", "passkey_register",
    "otp_candidates", "otp_code",
};
static_assert(names.size() == std::variant_size_v<WireQuery::Body>);

std::string_view key_of(const record::Value::Member& m) {
  return {m.key.data(), m.key.size()};
}

// A non-text tag and an unknown name both give nullopt.
std::optional<Operation> tag_value(const record::Value& v) {
  if (!v.is_text()) return std::nullopt;
  return operation_from_name(v.text_view());
}

// format and target by name, every other key handed to the registration.
bool read_passkey_register(const record::Value& object, WireQuery::PasskeyRegister& out) {
  // format and target must each appear exactly once; a repeat fails the read.
  bool seen_format = false;
  bool seen_target = false;
  std::vector<const record::Value::Member*> held;
  for (const auto& m : object.members()) {
    const std::string_view key = key_of(m);
    if (key == tag_key) continue;
    if (key == "format") {
      if (seen_format || !record::read_value(m.value, out.format)) return false;
      seen_format = true;
    } else if (key == "target") {
      if (seen_target || !record::read_value(m.value, out.target)) return false;
      seen_target = true;
    } else {
      held.push_back(&m);
    }
  }
  if (!seen_format || !seen_target) return false;
  // take_passkey_registration removes the keys it claims from held, so anything left belongs to no
  // field.
  if (!take_passkey_registration(held, out.registration)) return false;
  return held.empty();  // a key that belongs to neither fails the query
}

// Reads the held keys (object form) or the values after the tag (array form)
// as the record of alternative I.
template <std::size_t I>
bool read_alternative(WireQuery::Body& body, const record::Value& value, bool object_form,
                      std::span<const record::Value> elements) {
  auto& query = body.emplace<I>();
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(query)>, WireQuery::PasskeyRegister>)
    return object_form && read_passkey_register(value, query);
  else if (object_form)
    return record::read_object(value, query, tag_key);
  else
    return record::read_elements(elements, query);
}

using AlternativeReader = bool (*)(WireQuery::Body&, const record::Value&, bool,
                                   std::span<const record::Value>);
// Holds one reader per alternative in index order, so readers[op] reads the alternative that op
// names.
constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<AlternativeReader, sizeof...(I)>{&read_alternative<I>...};
}
(std::make_index_sequence<std::variant_size_v<WireQuery::Body>>{});

}  // namespace

std::string_view operation_name(Operation op) noexcept {
  const auto i = static_cast<std::size_t>(op);
  // Values outside the table map to an empty name.
  return i < names.size() ? names[i] : std::string_view{};
}

std::optional<Operation> operation_from_name(std::string_view name) noexcept {
  // The index of the first matching name is cast back to Operation.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<Operation>(i);
  return std::nullopt;
}

record::Result<WireQuery> WireQuery::read(std::string_view json) {
  auto value = record::parse(json);
  if (!value) return std::unexpected(value.error());
  return read(*value);
}

record::Result<WireQuery> WireQuery::read(const record::Value& value) {
  const auto fail = [](const char* what) { return std::unexpected(record::Failure{what}); };

  std::optional<Operation> op;
  bool object_form = false;
  std::span<const record::Value> elements;
  if (value.is_object()) {
    object_form = true;
    // The tag may sit anywhere among the members. Every member is checked, so a second tag is
    // caught.
    for (const auto& m : value.members()) {
      if (key_of(m) != tag_key) continue;
      if (op) return fail("operation given twice");
      op = tag_value(m.value);
      if (!op) return fail("unknown operation");
    }
    if (!op) return fail("no operation");
  } else if (value.is_array()) {
    if (value.elements().empty()) return fail("no operation");
    op = tag_value(value.elements().front());
    if (!op) return fail("unknown operation");
    if (*op == Operation::passkey_register) return fail("passkey_register as an array");
    // The tag is dropped, and the remaining elements are read by position.
    elements = std::span(value.elements()).subspan(1);
  } else {
    return fail("query is not an object or array");
  }

  WireQuery out;
  // op is a valid index here, because it came from operation_from_name.
  const bool ok = readers[static_cast<std::size_t>(*op)](out.body, value, object_form, elements);
  if (!ok) return fail("query record does not match");
  return out;
}

bool take_passkey_registration(std::vector<const record::Value::Member*>& pairs,
                               PasskeyRegistration& out) {
  constexpr auto& fields = record::Schema<PasskeyRegistration>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  // One flag per schema field. A field given twice, or any field missing, fails the whole read.
  std::array<bool, count> seen{};
  std::vector<const record::Value::Member*> rest;
  rest.reserve(pairs.size());
  for (const auto* m : pairs) {
    const std::string_view key = key_of(*m);
    bool mine = false;
    bool ok = true;
    // Folds over the schema fields. The first field whose key matches marks the pair as claimed,
    // checks for a repeat and reads the value into its member, and the fold stops there.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).key == key
                  ? (mine = true,
                     ok = !seen[I] &&
                          (seen[I] = true,
                           record::read_value(m->value, out.*(std::get<I>(fields).member))),
                     true)
                  : false) ||
             ...);
    }
    (std::make_index_sequence<count>{});
    if (!ok) return false;
    if (!mine) rest.push_back(m);
  }
  for (const bool s : seen)
    if (!s) return false;
  // On success only the unclaimed pairs remain. On failure, pairs is left as it was.
  pairs = std::move(rest);
  return true;
}

}  // namespace native_transport

bool record::Codec<native_transport::OnExisting>::read(const Value& v,
                                                       native_transport::OnExisting& out) {
  const auto from_text = [&](std::string_view text) {
    if (text == "update") {
      out = native_transport::OnExisting::update;
      return true;
    }
    if (text == "new") {
      out = native_transport::OnExisting::new_;
      return true;
    }
    return false;
  };
  if (v.is_text()) return from_text(v.text_view());
  // Also accepts an object with one key, update or new, whose value is null or an empty object.
  // Example: {"new": null} reads as new_.
  if (!v.is_object() || v.members().size() != 1) return false;
  const auto& only = v.members().front();
  const bool unit =
      only.value.is_null() || (only.value.is_object() && only.value.members().empty());
  return unit && from_text(std::string_view(only.key.data(), only.key.size()));
}

void record::Codec<native_transport::OnExisting>::write(Writer& w, native_transport::OnExisting v) {
  // Always written in the plain text form.
  w.text(v == native_transport::OnExisting::update ? "update" : "new");
}
