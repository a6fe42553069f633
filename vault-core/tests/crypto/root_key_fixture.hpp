// A root key computed once with the reference Argon2 command (Debian package
// argon2, 0~20171227-0.3+deb12u1) over the root-key input that
// derive_root_key builds, so the test checks our input layout and
// parameters, not only libsodium:
//
//   input = "quillet/root-key/v1" || 0x00 || be32(len(password)) || password
//           || device secret (bytes 0x20..0x3f)
//   argon2 quillet-fixture! -id -t 3 -k 65536 -p 1 -l 32 -v 13 -r < input
#pragma once

#include <string_view>

namespace crypto_test::root_key_fixture {

// "correct horse 密码": 20 bytes of UTF-8, 16 characters.
inline constexpr std::string_view kPassword = "correct horse \xe5\xaf\x86\xe7\xa0\x81";
inline constexpr std::string_view kDeviceSecret = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
inline constexpr std::string_view kSalt = "cXVpbGxldC1maXh0dXJlIQ";  // "quillet-fixture!"
inline constexpr std::string_view kRootKeyHex =
    "a97b5ca247a269374e8b63d3e72e664172437a90e76ac41f0a1f9b9ec4c54a44";

}  // namespace crypto_test::root_key_fixture
