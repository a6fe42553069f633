// Steps shared by the cloud device operations of the engine.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <openssl/evp.h>

#include "cloud_common.hpp"
#include "text.hpp"
#include "vault_core/device_package.hpp"

namespace client::cloud_steps {

bool has_control_or_ill_formed(std::string_view utf8) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool device_name_ok(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.size() <= max_name_bytes &&
         !has_control_or_ill_formed(trimmed) && text::code_points(trimmed) <= max_name_chars;
}

FileDigest sha256(std::span<const unsigned char> bytes) {
  // OpenSSL's SHA-256 uses the processor's SHA instructions: items.json is
  // hashed on every browser step, and there it is three times libsodium's speed.
  FileDigest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size())
    std::abort();  // only allocation can fail here
  return digest;
}

Result<FileDigest> file_digest(const std::filesystem::path& path) {
  auto bytes = read_file(path, true);  // wipes itself when dropped
  if (!bytes) return std::unexpected(bytes.error());
  return sha256(bytes->span());
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || std::ranges::equal(a, b);
}

bool plan_expired(platform::Uptime created, platform::Uptime now, std::chrono::seconds limit) {
  const platform::Uptime elapsed = now > created ? now - created : platform::Uptime::zero();
  return elapsed >= limit;
}

std::optional<core::SecretText> normalised_device_file(std::string_view text) {
  try {
    auto file = record::read<core::DeviceFile>(text);
    if (!file) return std::nullopt;
    return record::write(*file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace client::cloud_steps
