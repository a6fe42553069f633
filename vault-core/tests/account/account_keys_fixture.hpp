// The three account keys for one password, Secret Key and salt, computed once
// with both the reference Argon2 library (Debian libargon2-1,
// 0~20171227-0.3+deb12u1, argon2id_hash_raw) and libsodium 1.0.18
// (crypto_pwhash, ALG_ARGON2ID13), which agree, over the input that
// derive_account_key builds:
//
//   input = label || 0x00 || be32(len(password)) || password || Secret Key
//   Argon2id v0x13, t = 3, m = 65536 KiB, p = 1, 32-byte output
#pragma once

#include <string_view>

namespace account_test::keys_fixture {

// "correct horse 密码": 20 bytes of UTF-8.
inline constexpr std::string_view kPassword = "correct horse \xe5\xaf\x86\xe7\xa0\x81";
inline constexpr std::string_view kSecretKeyHex = "404142434445464748494a4b4c4d4e4f";
inline constexpr std::string_view kSalt = "quillet-account!";

inline constexpr std::string_view kLoginKeyHex =
    "e6aec1937667bf76f3028ee14a45fa8f71fc08cbc83127fe1f2a0eaa4f91894c";
inline constexpr std::string_view kVaultKeyHex =
    "123504ae0e7c6881022fcc8172e0db2b78f2684e15d9c12965be88962776db90";
inline constexpr std::string_view kIdentityKeyHex =
    "c8d80ac6fcbe94a7d8aefc1a76fba842f9e71d59fa839931c05cdeacdaca9eea";

}  // namespace account_test::keys_fixture
