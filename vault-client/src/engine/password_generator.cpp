#include "vault_client/password_generator.hpp"

#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>  // getentropy
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include <sodium.h>

namespace client {

namespace {

constexpr const char* bad_length = "密码长度应为 16 至 128。";
constexpr const char* generation_failed = "密码生成失败。";

// An index below n, uniform: the high half of r × n, refusing the low halves
// above the largest multiple of n that fits (n shifted up to the top bit).
std::optional<std::size_t> draw_index(std::size_t n, const EntropySource& entropy) {
  const std::uint64_t n64 = n;
  const std::uint64_t zone = (n64 << std::countl_zero(n64)) - 1;
  for (;;) {
    std::array<unsigned char, 8> bytes{};
    if (!entropy(bytes)) return std::nullopt;
    std::uint64_t r = 0;
    std::memcpy(&r, bytes.data(), sizeof r);
    sodium_memzero(bytes.data(), bytes.size());
    const unsigned __int128 product = static_cast<unsigned __int128>(r) * n64;
    const auto lo = static_cast<std::uint64_t>(product);
    if (lo > zone) continue;
    return static_cast<std::size_t>(product >> 64);
  }
}

bool contains_any(std::string_view text, std::string_view set) {
  return text.find_first_of(set) != std::string_view::npos;
}

}  // namespace

bool system_entropy(std::span<unsigned char> out) noexcept {
  // getentropy hands out at most 256 bytes per call.
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), chunk) != 0) return false;
    out = out.subspan(chunk);
  }
  return true;
}

Result<core::SecretText> generate_password(std::size_t length, bool symbols,
                                           const EntropySource& entropy) {
  if (length < min_password_length || length > max_password_length)
    return std::unexpected(bad_length);

  std::string alphabet;
  alphabet.append(password_alphabet::capitals);
  alphabet.append(password_alphabet::smalls);
  alphabet.append(password_alphabet::digits);
  if (symbols) alphabet.append(password_alphabet::symbols);

  std::array<std::string_view, 4> classes = {password_alphabet::capitals, password_alphabet::smalls,
                                             password_alphabet::digits, password_alphabet::symbols};
  const std::size_t class_count = symbols ? 4 : 3;

  core::SecretText candidate;
  candidate.reserve(length);
  for (;;) {
    candidate.clear();  // wipes a refused candidate
    for (std::size_t i = 0; i < length; ++i) {
      auto index = draw_index(alphabet.size(), entropy);
      if (!index) return std::unexpected(generation_failed);
      candidate.push_back(alphabet[*index]);
    }
    bool every_class = true;
    for (std::size_t c = 0; c < class_count; ++c)
      every_class = every_class && contains_any(candidate.view(), classes[c]);
    // Drawing again keeps the result uniform over the strings that qualify.
    if (every_class) return candidate;
  }
}

}  // namespace client
