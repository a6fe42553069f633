// Small helpers for the record tables: read a text as a record, write a
// record as a plain string, and run a table of texts that must or must not
// read.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "vault_core/record.hpp"

namespace records_test {

// A well-formed envelope for nesting; the reader checks JSON types only.
inline constexpr std::string_view kEnvelope =
    R"({"format":2,"nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","ciphertext":"c2VjcmV0"})";

struct ReadCase {
  std::string_view what;
  std::string json;
  bool reads;
};

template <class T>
void expect_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.json);
    EXPECT_EQ(record::read<T>(std::string_view(c.json)).has_value(), c.reads);
  }
}

template <class T>
std::string written(const T& value, record::Layout layout = record::Layout::compact) {
  return std::string(record::write(value, layout).view());
}

// The compact text of what `json` reads as, or "<fails>".
template <class T>
std::string rewritten(std::string_view json) {
  auto value = record::read<T>(json);
  if (!value) return "<fails>";
  return written(*value);
}

// Replaces every "$E" in `text` by the envelope.
inline std::string with_envelope(std::string text) {
  for (auto at = text.find("$E"); at != std::string::npos; at = text.find("$E", at))
    text.replace(at, 2, kEnvelope);
  return text;
}

}  // namespace records_test
