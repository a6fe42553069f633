// The record framework: every stored file and every message is one JSON record
// with a fixed field order, read from its object form (keys in any order) or,
// where the record allows it, from an array of its values in field order, and
// written with its keys in field order, byte-identical for identical records.
//
// A record type declares its fields once by specialising record::Schema:
//
//   template <> struct record::Schema<core::Envelope> {
//     static constexpr auto unknown_keys = record::UnknownKeys::refused;
//     static constexpr bool array_form = true;
//     static constexpr auto fields = std::tuple{
//         record::field<&core::Envelope::format>("format"),
//         record::field<&core::Envelope::nonce>("nonce"),
//         record::field<&core::Envelope::ciphertext>("ciphertext"),
//     };
//   };
//
// Missing keys: a field fails when absent unless marked .or_default() (it keeps
// the value of a default-constructed record, so member initialisers are the
// defaults) or .or_absent() (std::optional only; absent in the object form, its
// element still required in the array form). A std::optional field accepts
// null. Writing leaves a key out where .omit_when_absent() or .omit_when_empty()
// says so. Value types are mapped by record::Codec<T>; built in: bool, every
// integer type (exact JSON integers of that width), std::string,
// core::SecretText, std::optional, std::vector, std::map<std::string, T> (a
// repeated map key keeps the later value), record::Value (any JSON, kept as
// read), nested records with a Schema, and enums with record::EnumNames.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vault_core/secret.hpp"

namespace record {

// ---------------------------------------------------------------- values

// Why a read failed. Callers only tell failure from success; the text names a
// key or a position, never a value, so it is safe to pass on as an argument
// error.
struct Failure {
  std::string what;
};

template <class T>
using Result = std::expected<T, Failure>;

using Text = core::WipedString;

// One parsed JSON value. Objects keep every member in input order, repeated
// keys included, so that the record rules (not the parser) decide about them;
// numbers keep their syntax class so that 1.0, 1e2 and -0 are told apart
// from integers.
class Value {
 public:
  enum class Type : std::uint8_t {
    null,
    boolean,
    unsigned_integer,  // written without '-', fraction or exponent; fits 64 bits
    negative_integer,  // written with '-' (also -0), no fraction or exponent; fits 64 bits
    number,            // any other number: fraction, exponent or out of range
    text,
    array,
    object,
  };
  struct Member;

  Value() noexcept = default;
  // A text of up to 15 bytes lives inside the string object itself, where the
  // zeroing allocator never sees it; these wipe it before it is dropped or
  // overwritten.
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t v);
  static Value negative_integer(std::int64_t v);
  static Value number(double v);
  // A number as read: written back with exactly this text.
  static Value number(double v, std::string_view as_read);
  static Value text(std::string_view v);
  static Value text(const char* v) { return text(std::string_view(v)); }
  static Value text(Text&& v);
  // (Overloads rather than default arguments: Member is not complete here.)
  static Value array();
  static Value array(std::vector<Value> elements);
  static Value object();
  static Value object(std::vector<Member> members);

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::null; }
  bool is_boolean() const noexcept { return type_ == Type::boolean; }
  bool is_text() const noexcept { return type_ == Type::text; }
  bool is_array() const noexcept { return type_ == Type::array; }
  bool is_object() const noexcept { return type_ == Type::object; }
  bool is_integer() const noexcept {
    return type_ == Type::unsigned_integer || type_ == Type::negative_integer;
  }

  bool as_boolean() const noexcept { return scalar_.boolean; }
  std::uint64_t as_unsigned() const noexcept { return scalar_.u; }
  std::int64_t as_negative() const noexcept { return scalar_.i; }
  double as_number() const noexcept { return scalar_.d; }
  // The text a number was read as; empty for one built from a double.
  std::string_view number_text() const noexcept {
    const Text* t = std::get_if<Text>(&payload_);
    return type_ == Type::number && t != nullptr ? std::string_view(t->data(), t->size())
                                                 : std::string_view();
  }
  const Text& as_text() const noexcept { return *std::get_if<Text>(&payload_); }
  Text& as_text() noexcept { return *std::get_if<Text>(&payload_); }
  std::string_view text_view() const noexcept {
    const Text& t = as_text();
    return {t.data(), t.size()};
  }
  const std::vector<Value>& elements() const noexcept {
    return *std::get_if<std::vector<Value>>(&payload_);
  }
  std::vector<Value>& elements() noexcept { return *std::get_if<std::vector<Value>>(&payload_); }
  const std::vector<Member>& members() const noexcept {
    return *std::get_if<std::vector<Member>>(&payload_);
  }
  std::vector<Member>& members() noexcept { return *std::get_if<std::vector<Member>>(&payload_); }

  // First member with this key (object only), or nullptr.
  const Value* find(std::string_view key) const noexcept;

 private:
  Type type_ = Type::null;
  union Scalar {
    bool boolean;
    std::uint64_t u;
    std::int64_t i;
    double d;
  } scalar_{};
  std::variant<std::monostate, Text, std::vector<Value>, std::vector<Member>> payload_;
};

struct Value::Member {
  Text key;
  Value value;
};

// Strict parse of one complete JSON text: only white space around the value,
// valid UTF-8 in strings, at most 128 levels of nesting.
Result<Value> parse(std::string_view json);
inline Result<Value> parse(std::span<const unsigned char> json) {
  return parse(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

// An already parsed value (a page command's arguments) in our form.
Value from_json(const nlohmann::json& json);
// Our form as a generic JSON value (object keys then come out in byte order).
nlohmann::json to_json(const Value& value);

// ---------------------------------------------------------------- writer

enum class Layout { compact, indented };

// Writes JSON text into a zeroing buffer with the record escape rules: '"' and
// '\\' escaped, U+0000..U+001F as \b \t \n \f \r or \u00xx, everything else
// (solidus, DEL, non-ASCII) as its own UTF-8 bytes.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact) : layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void text(std::string_view value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();
  // A complete JSON value written as given (already valid JSON text).
  void raw(std::string_view json);

  core::SecretText take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void quoted(std::string_view value);
  Layout layout_;
  core::SecretText out_;
  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// ---------------------------------------------------------------- schemas

enum class UnknownKeys { refused, ignored };

enum class WhenAbsent : std::uint8_t { fails, defaulted, absent };
enum class Omit : std::uint8_t { never, when_absent, when_empty };

template <auto MemberPtr>
struct Field;

template <class Record, class T, T Record::*MemberPtr>
struct Field<MemberPtr> {
  using record_type = Record;
  using value_type = T;
  std::string_view key;
  WhenAbsent absent = WhenAbsent::fails;
  Omit omit = Omit::never;

  static constexpr T Record::*member = MemberPtr;

  constexpr Field or_default() const {
    Field f = *this;
    f.absent = WhenAbsent::defaulted;
    return f;
  }
  constexpr Field or_absent() const {
    Field f = *this;
    f.absent = WhenAbsent::absent;
    return f;
  }
  constexpr Field omit_when_absent() const {
    Field f = *this;
    f.omit = Omit::when_absent;
    return f;
  }
  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit = Omit::when_empty;
    return f;
  }
};

template <auto MemberPtr>
constexpr Field<MemberPtr> field(std::string_view key) {
  return Field<MemberPtr>{key};
}

// Specialise for every record type (see the top of this file).
template <class T>
struct Schema;

template <class T>
concept HasSchema = requires {
  Schema<T>::fields;
  Schema<T>::unknown_keys;
  Schema<T>::array_form;
};

// Specialise for enums written as text:
//   template <> struct record::EnumNames<ChangeKind> {
//     static constexpr std::array<std::pair<ChangeKind, std::string_view>, 2> names{{
//         {ChangeKind::upsert, "upsert"}, {ChangeKind::delete_, "delete"}}};
//   };
template <class E>
struct EnumNames;

template <class E>
concept HasEnumNames = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

// How one value type is read from and written to JSON. Specialise for types
// of your own: `static bool read(const Value&, T&)` (false = failure) and
// `static void write(Writer&, const T&)`; optionally
// `static bool empty(const T&)` for .omit_when_empty().
template <class T>
struct Codec;

// ---------------------------------------------------------------- reading

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (requires { Codec<T>::empty(v); }) {
    return Codec<T>::empty(v);
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value() || is_empty_value(*v);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class F>
constexpr bool has_element_default(const F& f) {
  return f.absent == WhenAbsent::defaulted;
}

}  // namespace detail

// Reads the object members of `object` into `out` by the record's rules.
// `skip_key`, when not empty, names a tag key that belongs to an enclosing
// tagged record: it is passed over wherever it stands.
template <HasSchema T>
bool read_object(const Value& object, T& out, std::string_view skip_key = {});

// Reads `elements` as the array form of the record (field values in order).
template <HasSchema T>
bool read_elements(std::span<const Value> elements, T& out);

template <HasSchema T>
bool read_record(const Value& value, T& out) {
  if (value.is_object()) return read_object(value, out);
  if (value.is_array() && Schema<T>::array_form) return read_elements(value.elements(), out);
  return false;
}

template <class T>
bool read_value(const Value& value, T& out) {
  if constexpr (requires { Codec<T>::read(value, out); }) {
    return Codec<T>::read(value, out);
  } else {
    static_assert(HasSchema<T>, "no record::Codec or record::Schema for this type");
    return read_record(value, out);
  }
}

template <class T>
void write_value(Writer& w, const T& value);

template <HasSchema T>
bool read_object(const Value& object, T& out, std::string_view skip_key) {
  constexpr auto& fields = Schema<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<bool, count> seen{};
  for (const auto& member : object.members()) {
    const std::string_view key(member.key.data(), member.key.size());
    bool known = false;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).key == key
                  ? (known = true,
                     ok = !seen[I] && (seen[I] = true,
                                       read_value(member.value, out.*(std::get<I>(fields).member))),
                     true)
                  : false) ||
             ...);
    }
    (std::make_index_sequence<count>{});
    if (!ok) return false;
    if (known) continue;
    if (!skip_key.empty() && key == skip_key) continue;
    if (Schema<T>::unknown_keys == UnknownKeys::refused) return false;
  }
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok = ok && (seen[I] || std::get<I>(fields).absent != WhenAbsent::fails)), ...);
  }
  (std::make_index_sequence<count>{});
  return ok;
}

template <HasSchema T>
bool read_elements(std::span<const Value> elements, T& out) {
  constexpr auto& fields = Schema<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  if (elements.size() > count) return false;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok = ok && (I < elements.size() ? read_value(elements[I], out.*(std::get<I>(fields).member))
                                      : detail::has_element_default(std::get<I>(fields)))),
     ...);
  }
  (std::make_index_sequence<count>{});
  return ok;
}

// Reads one complete record from JSON text (bytes) or from a parsed value.
template <class T>
Result<T> read(const Value& value) {
  T out{};
  if (!read_value(value, out)) return std::unexpected(Failure{"record does not match"});
  return out;
}

template <class T>
Result<T> read(std::string_view json) {
  auto value = parse(json);
  if (!value) return std::unexpected(value.error());
  return read<T>(*value);
}

template <class T>
Result<T> read(std::span<const unsigned char> json) {
  return read<T>(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

// (A template so that text arguments never convert to a JSON value.)
template <class T, class Json>
requires std::same_as<Json, nlohmann::json> Result<T> read(const Json& json) {
  return read<T>(from_json(json));
}

// ---------------------------------------------------------------- writing

template <HasSchema T>
void write_record(Writer& w, const T& value) {
  constexpr auto& fields = Schema<T>::fields;
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& member = value.*(f.member);
              if (f.omit == Omit::when_empty && detail::is_empty_value(member)) return;
              if constexpr (detail::is_optional<std::remove_cvref_t<decltype(member)>>::value) {
                if (f.omit == Omit::when_absent && !member.has_value()) return;
              }
              w.key(f.key);
              write_value(w, member);
            }(),
            ...);
      },
      fields);
  w.end_object();
}

template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (requires { Codec<T>::write(w, value); }) {
    Codec<T>::write(w, value);
  } else {
    static_assert(HasSchema<T>, "no record::Codec or record::Schema for this type");
    write_record(w, value);
  }
}

// The record's JSON text: compact unless `layout` says indented. Text of
// secret-bearing records stays in zeroing memory.
template <class T>
core::SecretText write(const T& value, Layout layout = Layout::compact) {
  Writer w(layout);
  write_value(w, value);
  return w.take();
}

// ---------------------------------------------------------------- codecs

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.as_boolean();
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool empty(bool) { return false; }
};

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct Codec<T> {
  static bool read(const Value& v, T& out) {
    if (v.type() == Value::Type::unsigned_integer) {
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v.as_unsigned());
      return true;
    }
    if constexpr (std::is_signed_v<T>) {
      if (v.type() == Value::Type::negative_integer) {
        if (v.as_negative() < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return false;
        out = static_cast<T>(v.as_negative());
        return true;
      }
    }
    return false;  // -0 and negatives for unsigned fields, 1.0, 1e2, text, ...
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.signed_integer(v);
    else
      w.unsigned_integer(v);
  }
  static bool empty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out) {
    if (!v.is_text()) return false;
    out.assign(v.as_text().data(), v.as_text().size());
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.text(v); }
};

template <>
struct Codec<core::SecretText> {
  static bool read(const Value& v, core::SecretText& out) {
    if (!v.is_text()) return false;
    out = core::SecretText(std::string_view(v.as_text().data(), v.as_text().size()));
    return true;
  }
  static void write(Writer& w, const core::SecretText& v) { w.text(v.view()); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_value(v, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      write_value(w, *v);
    else
      w.null();
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool read(const Value& v, std::vector<T, A>& out) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.elements().size());
    for (const auto& e : v.elements()) {
      out.emplace_back();
      if (!read_value(e, out.back())) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  }
};

template <class T, class C>
struct Codec<std::map<std::string, T, C>> {
  static bool read(const Value& v, std::map<std::string, T, C>& out) {
    if (!v.is_object()) return false;
    out.clear();
    for (const auto& m : v.members()) {
      T item{};
      if (!read_value(m.value, item)) return false;
      out.insert_or_assign(std::string(m.key.data(), m.key.size()), std::move(item));
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T, C>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  }
};

template <>
struct Codec<Value> {
  static bool read(const Value& v, Value& out) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v);
  static bool empty(const Value& v) {
    return v.is_null() || (v.is_object() && v.members().empty()) ||
           (v.is_array() && v.elements().empty());
  }
};

template <HasEnumNames E>
struct Codec<E> {
  static bool read(const Value& v, E& out) {
    if (!v.is_text()) return false;
    const std::string_view text(v.as_text().data(), v.as_text().size());
    for (const auto& [value, name] : EnumNames<E>::names) {
      if (name == text) {
        out = value;
        return true;
      }
    }
    return false;
  }
  static void write(Writer& w, E v) { w.text(name_of(v)); }
  static std::string_view name_of(E v) {
    for (const auto& [value, name] : EnumNames<E>::names)
      if (value == v) return name;
    return {};
  }
};

}  // namespace record
