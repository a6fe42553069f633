// Strict JSON parsing through nlohmann's SAX interface into record::Value.
//
// The SAX road keeps what the DOM parse loses: every member of an object in
// order (repeated keys included), and the syntax class of numbers (nlohmann
// reports non-negative integers as unsigned, '-'-prefixed ones as signed, and
// anything with a fraction, an exponent or beyond 64 bits as a float). Strings
// go through a zeroing allocator, and Value wipes the short ones it holds in
// place; the parser's own scratch copy of each token is out of our reach.
#include <nlohmann/json.hpp>

#include "vault_core/record.hpp"

namespace record {
namespace {

using WipedJson = nlohmann::basic_json<std::map, std::vector, Text>;

constexpr std::size_t kMaxDepth = 128;

class Builder {
 public:
  using number_integer_t = WipedJson::number_integer_t;
  using number_unsigned_t = WipedJson::number_unsigned_t;
  using number_float_t = WipedJson::number_float_t;
  using string_t = WipedJson::string_t;
  using binary_t = WipedJson::binary_t;

  bool null() { return add(Value::null()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(number_integer_t i) { return add(Value::negative_integer(i)); }
  bool number_unsigned(number_unsigned_t u) { return add(Value::unsigned_integer(u)); }
  template <class S>
  bool number_float(number_float_t d, const S& as_read) {
    return add(Value::number(d, std::string_view(as_read)));
  }
  bool string(string_t& s) { return add(Value::text(std::move(s))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    failure_ = "invalid JSON at byte " + std::to_string(position);
    return false;
  }

  std::string failure() const {
    return failure_.empty() ? std::string("JSON nested too deeply") : failure_;
  }
  Value take() { return std::move(root_); }

 private:
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = *stack_.back();
    if (parent.is_object()) {
      parent.members().push_back(Value::Member{std::move(pending_key_), std::move(v)});
    } else {
      parent.elements().push_back(std::move(v));
    }
    return true;
  }

  Value* last_added() {
    if (stack_.empty()) return &root_;
    Value& parent = *stack_.back();
    return parent.is_object() ? &parent.members().back().value : &parent.elements().back();
  }

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return false;
    add(std::move(container));
    stack_.push_back(last_added());
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  Text pending_key_;
  std::string failure_;
};

}  // namespace

Result<Value> parse(std::string_view json) {
  // The lexer takes a NUL byte for the end of the input, so whatever follows
  // one would go unread. A NUL is never valid JSON (inside a string it must be
  // escaped), so the whole text is refused when it holds one.
  if (const auto nul = json.find('\0'); nul != std::string_view::npos)
    return std::unexpected(Failure{"invalid JSON at byte " + std::to_string(nul)});
  Builder builder;
  bool ok = false;
  try {
    ok = WipedJson::sax_parse(json.begin(), json.end(), &builder,
                              nlohmann::detail::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::unexpected(Failure{builder.failure()});
  return builder.take();
}

}  // namespace record
