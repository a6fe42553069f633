/*
 * Builds JSON text into the out_ buffer, either compact or with two-space indents. levels_ holds
 * one entry per open object or array and records whether it has a child yet. after_key_ marks that
 * the next value follows a key. Every value call begins with before_value, which writes the
 * separating comma and line break. Callers must pair each begin with its end and give a key before
 * each value inside an object.
 */
#include <charconv>
#include <cmath>

#include "vault_core/record.hpp"

namespace record {

// Called after a level is pushed or popped, so the indent matches the depth. A member of one open
// object gets two spaces, and its closing brace, written after the pop, gets none.
void Writer::newline_indent() {
  out_.push_back('\n');
  for (std::size_t i = 0; i < levels_.size(); ++i) out_.append("  ");
}

void Writer::before_value() {
  // The key already wrote this member's comma and line break, so the value follows the colon
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value needs no separator.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (layout_ == Layout::indented) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back(Level{true});
}

void Writer::end_object() {
  // An empty container closes on the same line, giving {}.
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (layout_ == Layout::indented && !empty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back(Level{false});
}

void Writer::end_array() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (layout_ == Layout::indented && !empty) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view name) {
  before_value();
  quoted(name);
  out_.append(layout_ == Layout::indented ? ": " : ":");
  after_key_ = true;
}

void Writer::text(std::string_view value) {
  before_value();
  quoted(value);
}

// Copies each unescaped run with one append. Only the quote, the backslash and bytes below 0x20
// are escaped. Bytes of 0x80 and up pass through, so UTF-8 stays as it is. run marks where the
// pending run starts.
void Writer::quoted(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\r':
        out_.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out_.append(std::string_view(esc, 6));
      }
    }
  }
  out_.append(value.substr(run));
  out_.push_back('"');
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  // 24 bytes hold the largest value, 18446744073709551615, which has 20 digits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(std::string_view(buf, end - buf));
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(std::string_view(buf, end - buf));
}

void Writer::number(double value) {
  before_value();
  // JSON has no NaN or infinity, so those are written as null.
  if (!std::isfinite(value)) {
    out_.append("null");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(std::string_view(buf, end - buf));
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

// Appends json unchecked after the separator, so the caller must pass one complete JSON value.
void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

}  // namespace record
