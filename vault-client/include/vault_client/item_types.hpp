// The kinds of account items: the one table of which kinds exist, what each is
// called, which further fields it keeps in a record's `extra` map, and the
// one-line subtitle under which an item is listed outside the web page.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "vault_core/secret.hpp"

namespace item_types {

// How a field's value is shown.
enum class FieldMode : std::uint8_t { plain = 0, concealed = 1, multiline = 2 };

struct FieldDef {
  std::string_view id;  // the key in the record's `extra` map
  std::string_view label;
  FieldMode mode;
  bool required;  // must hold a value that is not blank
};

struct KindDef {
  std::string_view id;
  std::string_view label;
  std::span<const FieldDef> fields;
};

// The seven kind ids in table order.
inline constexpr std::array<std::string_view, 7> kind_ids = {
    "login", "credit_card", "bank_card", "api_key", "server", "secure_note", "passkey"};

// The kinds table, in the order of `kind_ids`.
std::span<const KindDef> kinds();

// The row whose id equals `kind` byte for byte; any other text (the empty text
// included) gives the login row, so unrecognised kinds count as logins.
const KindDef& kind_def(std::string_view kind);

// A kind typed or chosen by a user or an outside client: trimmed, empty means
// login, otherwise one of the seven ids exactly; else a message naming it.
std::expected<std::string_view, std::string> parse_kind(std::string_view text);

using Extra = std::map<std::string, core::SecretText>;

// The subtitle of a whole record: username and url for logins (and unknown
// kinds), otherwise `subtitle` of the kind's fields.
core::SecretText record_subtitle(std::string_view kind, std::string_view username,
                                 std::string_view url, const Extra& extra);

// The subtitle built from a kind's `extra` fields; empty for logins and passkeys.
core::SecretText subtitle(std::string_view kind, const Extra& extra);

}  // namespace item_types
