// Random passwords for the item forms of both modes: uniform over every string
// of the asked length that holds at least one character of each class.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "vault_client/vault_files.hpp"
#include "vault_core/secret.hpp"

namespace client {

namespace password_alphabet {
// Look-alike characters (I, O, l, 0, 1) are left out.
inline constexpr std::string_view capitals = "ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::string_view smalls = "abcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view digits = "23456789";
inline constexpr std::string_view symbols = "!@#$%&*+-=?";
}  // namespace password_alphabet

inline constexpr std::size_t min_password_length = 16;
inline constexpr std::size_t max_password_length = 128;

// Fills the buffer with random bytes; false when the source failed.
using EntropySource = std::function<bool(std::span<unsigned char>)>;

// The system's entropy source (getentropy), which reports its failures.
bool system_entropy(std::span<unsigned char> out) noexcept;

// A password of `length` characters (16 to 128) from the capitals, small
// letters and digits, and the symbols when asked, each class present.
Result<core::SecretText> generate_password(std::size_t length, bool symbols,
                                           const EntropySource& entropy = system_entropy);

}  // namespace client
