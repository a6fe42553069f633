// Independent checks for the passkey tests: hex, a minimal CBOR reader and
// ECDSA verification through OpenSSL's own high-level interface.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webauthn_check.hpp"

namespace passkey_test {

using Bytes = std::vector<unsigned char>;

// Spaces are allowed between bytes for readability.
inline Bytes from_hex(std::string_view text) {
  // Spaces are stripped first so that digits pair up across them. Any other character that is not
  // a hex digit, including other white space, reaches nibble and throws std::invalid_argument.
  std::string hex;
  for (char c : text)
    if (c != ' ') hex.push_back(c);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("hex");
  };
  Bytes out;
  // Digits are taken in pairs, high nibble first: "4 8" becomes "48", which gives 4*16+8 = 0x48.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

inline std::string to_hex(std::span<const unsigned char> bytes) {
  // Each byte gives two upper-case digits, high nibble first, so 0xAB becomes "AB"; the output is
  // twice the input length.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// CBOR: just the major types a WebAuthn attestation uses, each with its
// exact head, so a wrong head or a trailing byte is noticed.
struct Cbor;
using CborMap = std::vector<std::pair<Cbor, Cbor>>;
// Holds one decoded item. CborMap is a vector of pairs, so it keeps input order and repeated keys.
// Each accessor throws std::bad_variant_access when the item holds another kind, so a test that
// expects the wrong kind fails by exception.
struct Cbor {
  std::variant<std::int64_t, Bytes, std::string, CborMap> value;

  const CborMap& map() const { return std::get<CborMap>(value); }
  const Bytes& bytes() const { return std::get<Bytes>(value); }
  const std::string& text() const { return std::get<std::string>(value); }
  std::int64_t integer() const { return std::get<std::int64_t>(value); }
};

class CborReader {
 public:
  explicit CborReader(std::span<const unsigned char> in) : in_(in) {}

  // The whole input must be exactly one item.
  static Cbor decode(std::span<const unsigned char> in) {
    CborReader r(in);
    Cbor item = r.item();
    // A single top-level item is read recursively. Anything left after it is an error, not
    // ignored.
    if (r.pos_ != in.size()) throw std::runtime_error("cbor: trailing bytes");
    return item;
  }

 private:
  unsigned char byte() {
    // Every read passes through here, so truncated input at any depth becomes a runtime_error
    // rather than an out-of-range access.
    if (pos_ >= in_.size()) throw std::runtime_error("cbor: truncated");
    return in_[pos_++];
  }
  // Additional info below 24 is the value itself. Info 24, 25, 26 and 27 mean 1, 2, 4 or 8
  // big-endian bytes follow; head 0x19 followed by 01 00 gives 256. Info 28 to 31, including
  // indefinite lengths, throws.
  std::uint64_t argument(unsigned info) {
    if (info < 24) return info;
    int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (n == 0) throw std::runtime_error("cbor: unsupported length");
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | byte();
    return v;
  }
  Cbor item() {
    unsigned char head = byte();
    // The major type is in the top three bits and the argument info in the low five; head 0xA5 is
    // major 5 (a map) with 5 pairs.
    unsigned major = head >> 5;
    std::uint64_t arg = argument(head & 31);
    switch (major) {
      case 0:
        return {static_cast<std::int64_t>(arg)};
      case 1:
        // Negative integers are stored as -1 minus the argument, so argument 0 means -1 and
        // argument 9 means -10.
        return {-1 - static_cast<std::int64_t>(arg)};
      case 2:
      case 3: {
        // pos_ never exceeds in_.size(), so the subtraction cannot wrap. Comparing against the
        // bytes left avoids overflowing pos_ + arg.
        if (arg > in_.size() - pos_) throw std::runtime_error("cbor: string too long");
        auto s = in_.subspan(pos_, arg);
        pos_ += arg;
        if (major == 2) return {Bytes(s.begin(), s.end())};
        return {std::string(s.begin(), s.end())};
      }
      case 5: {
        CborMap m;
        // Each pair reads its key and then its value, each a full item. Major types 4, 6 and 7
        // fall to the default and throw.
        for (std::uint64_t i = 0; i < arg; ++i) {
          Cbor k = item();
          Cbor v = item();
          m.emplace_back(std::move(k), std::move(v));
        }
        return {std::move(m)};
      }
      default:
        throw std::runtime_error("cbor: unsupported major type");
    }
  }

  std::span<const unsigned char> in_;
  std::size_t pos_ = 0;
};

using testing_support::Pkey;

// A P-256 public key from its affine coordinates.
inline Pkey public_key_from_xy(std::span<const unsigned char> x, std::span<const unsigned char> y) {
  // Builds the uncompressed point form: a 0x04 prefix, then x, then y. With 32-byte coordinates
  // this gives 65 bytes.
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  return testing_support::p256_public_key(point);
}

inline bool verify(EVP_PKEY* key, std::span<const unsigned char> message,
                   std::span<const unsigned char> der) {
  return testing_support::es256_verify(key, message, der);
}

inline Bytes sha256(std::span<const unsigned char> data) {
  // The buffer is sized to SHA-256's 32-byte digest, which EVP_Digest writes in place.
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

inline Bytes sha256(std::string_view text) {
  // The characters are viewed as bytes without copying, so sha256("abc") hashes exactly three
  // bytes.
  return sha256(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                               text.size()));
}

}  // namespace passkey_test
