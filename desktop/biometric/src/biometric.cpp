/*
 * Turns the pv_bio_* calls into the program's probe, enrolment and opening results, and words
 * their failures for the user. Each call hands the module buffers sized by the constants of
 * touch.hpp and checks the lengths it reports before using them. Every module result code goes
 * through failure_from_code. A table indexed by BiometryKind gives each kind's JSON string,
 * display name and enrolled word, and biometric_error_text builds its sentences from those rows.
 */
#include "biometric/biometric.hpp"

#include <array>
#include <cctype>
#include <string>

#include "biometric/pv_bio.h"
#include "biometric/touch.hpp"

namespace biometric {

namespace {

struct KindInfo {
  std::string_view json;
  std::string_view name;
  std::string_view enrolled;
};

// Row i belongs to the BiometryKind whose value is i, so the rows must follow the enum's order;
// the last row serves none.
constexpr std::array<KindInfo, 5> kKinds = {{
    {"touch_id", "Touch ID", "指纹"},
    {"face_id", "面容 ID", "面容"},
    {"optic_id", "Optic ID", "虹膜"},
    {"windows_hello", "Windows Hello", "Windows Hello 设置"},
    {"", "生物识别", "生物识别信息"},
}};

// A value past the table, as from a cast of 9, falls back to the last row, so a lookup never reads
// out of bounds.
const KindInfo& info(BiometryKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return kKinds[index < kKinds.size() ? index : kKinds.size() - 1];
}

bool ascii_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Keeps only the trailing space, for a name that opens a sentence: "Touch ID" gives "Touch ID ",
// and "生物识别" stays as it is.
std::string leading_name(BiometryKind kind) {
  std::string spaced = spaced_name(kind);
  return spaced.substr(spaced.find_first_not_of(' ') == std::string::npos
                           ? spaced.size()
                           : spaced.find_first_not_of(' '));
}

}  // namespace

std::string_view kind_json(BiometryKind kind) {
  return info(kind).json;
}
std::string_view kind_name(BiometryKind kind) {
  return info(kind).name;
}
std::string_view enrolled_thing(BiometryKind kind) {
  return info(kind).enrolled;
}

// Example: "Touch ID" gives " Touch ID "; "面容 ID" begins with a non-ASCII byte and only gains the
// trailing space.
std::string spaced_name(BiometryKind kind) {
  const std::string_view name = kind_name(kind);
  std::string out;
  if (!name.empty() && ascii_alnum(name.front())) out.push_back(' ');
  out.append(name);
  if (!name.empty() && ascii_alnum(name.back())) out.push_back(' ');
  return out;
}

std::string unlock_label(BiometryKind kind) {
  return "用" + spaced_name(kind) + "解锁";
}

BiometricFailure failure_from_code(std::int32_t code) {
  using F = BiometricFailure;
  // Indexed by the module's result code: 0 success becomes none, 1 and 4 become other, and 8 (key
  // cannot be restored) becomes invalidated. Any code outside 0..8, such as -1 or 9, is reported
  // as other.
  static constexpr std::array<F, 9> table = {F::none,       F::other,        F::unavailable,
                                             F::cancelled,  F::other,        F::not_enrolled,
                                             F::locked_out, F::not_verified, F::invalidated};
  if (code < 0 || code >= static_cast<std::int32_t>(table.size())) return F::other;
  return table[static_cast<std::size_t>(code)];
}

BiometryKind kind_from_type(std::int32_t biometry_type) {
  switch (biometry_type) {
    case 1:
      return BiometryKind::touch_id;
    case 2:
      return BiometryKind::face_id;
    case 4:
      return BiometryKind::optic_id;
    default:
      return BiometryKind::none;
  }
}

BiometricProbe probe() {
  std::int32_t la_error = 0;
  std::int32_t type = 0;
  const std::int32_t code = pv_bio_probe(&la_error, &type);
  return BiometricProbe{failure_from_code(code), la_error, kind_from_type(type)};
}

std::expected<BiometricEnrollment, BiometricError> bio_enroll() {
  // The blob buffer starts at the 1024 bytes the module requires and is cut to the reported length
  // afterwards; the secret is sized before the call so the module can write into it.
  std::vector<unsigned char> key_blob(kKeyBlobCapacity, 0);
  BiometricEnrollment out{{}, {}, core::SecretBytes(kSecretBytes)};
  std::int64_t key_blob_length = 0;
  std::int64_t sealed_length = 0;
  std::int32_t system_code = 0;
  const std::int32_t code =
      pv_bio_enroll(key_blob.data(), static_cast<std::int64_t>(key_blob.size()), &key_blob_length,
                    out.sealed.data(), static_cast<std::int64_t>(out.sealed.size()), &sealed_length,
                    out.secret.data(), &system_code);
  // The blob holds only a key id and a public key; the secret zeroes itself.
  if (code != kSuccess)
    return std::unexpected(BiometricError{failure_from_code(code), system_code});
  // A reported length outside the buffers becomes other with system code 0, so the resize below
  // never grows the blob past what the module wrote.
  if (key_blob_length < 1 || key_blob_length > static_cast<std::int64_t>(kKeyBlobCapacity) ||
      sealed_length != static_cast<std::int64_t>(kSealedBytes)) {
    return std::unexpected(BiometricError{BiometricFailure::other, 0});
  }
  key_blob.resize(static_cast<std::size_t>(key_blob_length));
  out.key_blob = std::move(key_blob);
  return out;
}

std::expected<core::SecretBytes, BiometricError> bio_open(std::span<const unsigned char> key_blob,
                                                          std::span<const unsigned char> sealed,
                                                          std::uint8_t purpose) {
  // Stored data of the wrong size is reported as invalidated without calling the module, so the
  // user is told to unlock with the master password and turn the feature on again.
  if (key_blob.empty() || key_blob.size() > kKeyBlobCapacity || sealed.size() != kSealedBytes) {
    return std::unexpected(BiometricError{BiometricFailure::invalidated, 0});
  }
  core::SecretBytes secret(kSecretBytes);
  std::int32_t system_code = 0;
  const std::int32_t code =
      pv_bio_open(key_blob.data(), static_cast<std::int64_t>(key_blob.size()), sealed.data(),
                  static_cast<std::int64_t>(sealed.size()), static_cast<std::int32_t>(purpose),
                  secret.data(), &system_code);
  if (code != kSuccess)
    return std::unexpected(BiometricError{failure_from_code(code), system_code});
  return secret;
}

std::string biometric_error_text(BiometryKind kind, BiometricFailure failure,
                                 std::int32_t system_code) {
  // The name loses its leading space because it opens most sentences; the system code appears in
  // decimal in the invalidated and fallback texts.
  const std::string n = leading_name(kind);
  const std::string code = std::to_string(system_code);
  switch (failure) {
    case BiometricFailure::unavailable:
      return "这台设备现在无法使用" + spaced_name(kind) + "解锁。";
    case BiometricFailure::not_enrolled:
      if (kind == BiometryKind::windows_hello) {
        return "这台电脑还没有设置 Windows Hello（PIN、指纹或人脸），请先在系统设置里开启。";
      }
      return "这台设备还没有录入" + std::string(enrolled_thing(kind)) + "。";
    case BiometricFailure::locked_out:
      return n + "已被系统暂停，请用主密码解锁。";
    case BiometricFailure::cancelled:
      return "touch_cancelled";
    case BiometricFailure::not_verified:
      return n + "未通过验证，请用主密码解锁。";
    case BiometricFailure::invalidated:
      return n + "已失效（" + std::string(enrolled_thing(kind)) + "有变动，系统代码 " + code +
             "），请用主密码解锁后重新开启。";
    case BiometricFailure::other:
    case BiometricFailure::none:
      break;
  }
  return n + "出错（系统代码 " + code + "），请用主密码解锁。";
}

}  // namespace biometric
