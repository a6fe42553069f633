/*
 * Implements record::Value, a tagged JSON value whose type_ selects either a scalar_ field or a
 * payload_ variant: text, a number's spelling, an element vector or a member vector. It also
 * converts to and from nlohmann::json, and a Codec streams a Value into a Writer. Text short
 * enough to sit inside the string object is zeroed by hand on destruction and on assignment,
 * because only heap buffers go through the wiping allocator. Objects keep their members in an
 * ordered vector, so member order and repeated keys survive until to_json folds them into a map.
 */
#include <nlohmann/json.hpp>

#include <cstdint>
#include <variant>

#include "vault_core/record.hpp"

namespace record {

namespace {

// Wipes a text held in the string object's own buffer; heap-held texts are
// wiped by the allocator when they are released.
void wipe_in_place(Text& text) noexcept {
  // A short text lives inside the string object itself, so data() then points between the object's
  // address and its end. Only that case is wiped here. The wipe covers capacity() bytes, so stale
  // characters past size() are zeroed too.
  const auto object = reinterpret_cast<std::uintptr_t>(&text);
  const auto data = reinterpret_cast<std::uintptr_t>(text.data());
  if (data >= object && data < object + sizeof(Text)) core::wipe(text.data(), text.capacity());
}

}  // namespace

Value::~Value() {
  if (auto* text = std::get_if<Text>(&payload_)) wipe_in_place(*text);
}

// The old text is wiped before payload_ is overwritten. Copying into a short string reuses the
// same inline bytes, so a shorter new text would leave the tail of the old one in place.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    if (auto* text = std::get_if<Text>(&payload_)) wipe_in_place(*text);
    type_ = other.type_;
    scalar_ = other.scalar_;
    payload_ = other.payload_;
  }
  return *this;
}

// Wipes the same way as copy assignment. other keeps its moved-from payload, which its own
// destructor then handles.
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    if (auto* text = std::get_if<Text>(&payload_)) wipe_in_place(*text);
    type_ = other.type_;
    scalar_ = other.scalar_;
    payload_ = std::move(other.payload_);
  }
  return *this;
}

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::boolean;
  v.scalar_.boolean = b;
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.type_ = Type::unsigned_integer;
  v.scalar_.u = u;
  return v;
}

Value Value::negative_integer(std::int64_t i) {
  Value v;
  v.type_ = Type::negative_integer;
  v.scalar_.i = i;
  return v;
}

Value Value::number(double d) {
  Value v;
  v.type_ = Type::number;
  v.scalar_.d = d;
  return v;
}

// Keeps both the double and the exact characters that were read, stored as Text in payload_.
// Codec<Value>::write prefers the characters, so 1e2 is not rewritten as 100.
Value Value::number(double d, std::string_view as_read) {
  Value v = number(d);
  v.payload_.emplace<Text>(as_read.data(), as_read.size());
  return v;
}

Value Value::text(std::string_view s) {
  return text(Text(s.data(), s.size()));
}

Value Value::text(Text&& s) {
  Value v;
  v.type_ = Type::text;
  v.payload_.emplace<Text>(std::move(s));
  // A short text was copied out of `s`, not taken: clear what it left behind.
  s.clear();
  // clear() sets the length to zero first, but wipe_in_place still zeroes the whole inline
  // capacity.
  wipe_in_place(s);
  return v;
}

Value Value::array() {
  return array(std::vector<Value>{});
}

Value Value::object() {
  return object(std::vector<Member>{});
}

Value Value::array(std::vector<Value> elements) {
  Value v;
  v.type_ = Type::array;
  v.payload_.emplace<std::vector<Value>>(std::move(elements));
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::object;
  v.payload_.emplace<std::vector<Member>>(std::move(members));
  return v;
}

// Scans the members in order and returns the first with a matching key, so with a repeated key the
// earliest one wins. Returns nullptr for any non-object and for a missing key.
const Value* Value::find(std::string_view key) const noexcept {
  if (!is_object()) return nullptr;
  for (const auto& m : members())
    if (std::string_view(m.key.data(), m.key.size()) == key) return &m.value;
  return nullptr;
}

// Converts a DOM value recursively. A signed integer of 0 or more becomes unsigned_integer:
// json(5) built from an int gives unsigned 5, and json(-3) gives negative -3. Floats keep no
// spelling, so they are written back through Writer::number.
Value from_json(const nlohmann::json& json) {
  using T = nlohmann::json::value_t;
  switch (json.type()) {
    case T::null:
    // discarded is the nlohmann marker for a value that a parser callback dropped, and it reads as
    // null here. binary has no JSON form and also ends as null.
    case T::discarded:
      return Value::null();
    case T::boolean:
      return Value::boolean(json.get<bool>());
    case T::number_unsigned:
      return Value::unsigned_integer(json.get<std::uint64_t>());
    case T::number_integer: {
      const auto i = json.get<std::int64_t>();
      if (i >= 0) return Value::unsigned_integer(static_cast<std::uint64_t>(i));
      return Value::negative_integer(i);
    }
    case T::number_float:
      return Value::number(json.get<double>());
    case T::string: {
      const auto& s = json.get_ref<const std::string&>();
      return Value::text(std::string_view(s));
    }
    case T::array: {
      std::vector<Value> elements;
      elements.reserve(json.size());
      for (const auto& e : json) elements.push_back(from_json(e));
      return Value::array(std::move(elements));
    }
    case T::object: {
      std::vector<Value::Member> members;
      members.reserve(json.size());
      // items() walks the DOM object in its map's key order, so that is the member order stored.
      for (const auto& [k, e] : json.items())
        members.push_back(Value::Member{Text(k.data(), k.size()), from_json(e)});
      return Value::object(std::move(members));
    }
    case T::binary:
      break;
  }
  return Value::null();
}

// Converts back to the DOM. nlohmann::json objects are keyed maps, so members come out in key
// order. For a repeated key, the last assignment is the one kept. A number's read spelling is
// dropped.
nlohmann::json to_json(const Value& value) {
  switch (value.type()) {
    case Value::Type::null:
      return nullptr;
    case Value::Type::boolean:
      return value.as_boolean();
    case Value::Type::unsigned_integer:
      return value.as_unsigned();
    case Value::Type::negative_integer:
      return value.as_negative();
    case Value::Type::number:
      return value.as_number();
    case Value::Type::text:
      return std::string(value.text_view());
    case Value::Type::array: {
      auto out = nlohmann::json::array();
      for (const auto& e : value.elements()) out.push_back(to_json(e));
      return out;
    }
    case Value::Type::object: {
      auto out = nlohmann::json::object();
      for (const auto& m : value.members())
        out[std::string(m.key.data(), m.key.size())] = to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

// Streams v into w in stored member order, repeated keys included. Each container case closes what
// it opened before returning, so begin and end calls on w stay paired.
void Codec<Value>::write(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      w.null();
      return;
    case Value::Type::boolean:
      w.boolean(v.as_boolean());
      return;
    case Value::Type::unsigned_integer:
      w.unsigned_integer(v.as_unsigned());
      return;
    case Value::Type::negative_integer:
      // -0 is read as a negative integer and keeps its sign.
      if (v.as_negative() == 0)
        w.raw("-0");
      else
        w.signed_integer(v.as_negative());
      return;
    case Value::Type::number:
      // Numbers pass through as they were read (1.0 stays 1.0, 1e2 stays 1e2).
      if (const std::string_view as_read = v.number_text(); !as_read.empty())
        w.raw(as_read);
      else
        w.number(v.as_number());
      return;
    case Value::Type::text:
      w.text(v.text_view());
      return;
    case Value::Type::array:
      w.begin_array();
      for (const auto& e : v.elements()) write(w, e);
      w.end_array();
      return;
    case Value::Type::object:
      w.begin_object();
      for (const auto& m : v.members()) {
        w.key(std::string_view(m.key.data(), m.key.size()));
        write(w, m.value);
      }
      w.end_object();
      return;
  }
}

}  // namespace record
