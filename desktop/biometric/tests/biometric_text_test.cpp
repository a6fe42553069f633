// The desktop side's mappings and texts, and the wrapper's own length checks.
#include "biometric/biometric.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace biometric {
namespace {

using F = BiometricFailure;
using K = BiometryKind;

// Each case pins the whole text for one kind and failure pair. The two extreme int32 codes check
// that the system code is printed in full, including the most negative value.
TEST(BiometricText, ErrorTextForEveryFailure) {
  struct Case {
    K kind;
    F failure;
    std::int32_t code;
    std::string_view text;
  };
  // Only the invalidated and other failures print the system code; the remaining texts do not
  // contain it.
  const Case cases[] = {
      {K::touch_id, F::unavailable, 0, "这台设备现在无法使用 Touch ID 解锁。"},
      {K::none, F::unavailable, 0, "这台设备现在无法使用生物识别解锁。"},
      {K::face_id, F::not_enrolled, 0, "这台设备还没有录入面容。"},
      {K::none, F::not_enrolled, 0, "这台设备还没有录入生物识别信息。"},
      {K::windows_hello, F::not_enrolled, 0,
       "这台电脑还没有设置 Windows Hello（PIN、指纹或人脸），请先在系统设置里开启。"},
      {K::face_id, F::locked_out, 0, "面容 ID 已被系统暂停，请用主密码解锁。"},
      {K::touch_id, F::cancelled, 0, "touch_cancelled"},
      {K::optic_id, F::not_verified, 0, "Optic ID 未通过验证，请用主密码解锁。"},
      {K::none, F::not_verified, 0, "生物识别未通过验证，请用主密码解锁。"},
      {K::touch_id, F::invalidated, -3,
       "Touch ID 已失效（指纹有变动，系统代码 -3），请用主密码解锁后重新开启。"},
      {K::none, F::invalidated, 0,
       "生物识别已失效（生物识别信息有变动，系统代码 0），请用主密码解锁后重新开启。"},
      {K::none, F::other, 2147483647, "生物识别出错（系统代码 2147483647），请用主密码解锁。"},
      {K::touch_id, F::other, -2147483647 - 1,
       "Touch ID 出错（系统代码 -2147483648），请用主密码解锁。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(biometric_error_text(c.kind, c.failure, c.code), c.text);
  }
}

TEST(BiometricText, KindsNamesAndLabels) {
  EXPECT_EQ(unlock_label(K::touch_id), "用 Touch ID 解锁");
  EXPECT_EQ(unlock_label(K::face_id), "用面容 ID 解锁");
  EXPECT_EQ(unlock_label(K::none), "用生物识别解锁");
  EXPECT_EQ(kind_json(K::none), "");
  EXPECT_EQ(kind_json(K::optic_id), "optic_id");
  EXPECT_EQ(enrolled_thing(kind_from_type(4)), "虹膜");
  EXPECT_EQ(kind_name(kind_from_type(4)), "Optic ID");
  // In these checks only types 1, 2 and 4 name a kind; 0, 3, 5, negatives and the int32 maximum
  // all map to none.
  for (std::int32_t type : {0, 3, 5, -1, 2147483647}) EXPECT_EQ(kind_from_type(type), K::none);
  EXPECT_EQ(kind_from_type(1), K::touch_id);
  EXPECT_EQ(kind_from_type(2), K::face_id);
}

// The expected table is indexed by module code, 0 through 8. Codes outside that range, including
// negatives and the int32 minimum, all map to other.
TEST(BiometricText, ModuleCodesMapThroughOneTable) {
  const F expected[] = {F::none,         F::other,      F::unavailable,  F::cancelled,  F::other,
                        F::not_enrolled, F::locked_out, F::not_verified, F::invalidated};
  for (std::int32_t code = 0; code < 9; ++code) {
    EXPECT_EQ(failure_from_code(code), expected[code]) << code;
  }
  for (std::int32_t code : {-1, 9, 100, -2147483647 - 1})
    EXPECT_EQ(failure_from_code(code), F::other);
}

// Here the accepted lengths are 82 for the blob and 125 for the sealed record. One byte short, one
// byte long, an empty blob and a 1025-byte blob must all fail as invalidated.
TEST(BiometricText, OpeningRefusesWrongLengthsWithoutCallingTheModule) {
  const std::vector<unsigned char> blob(82, 1), empty, huge(1025, 1);
  const std::vector<unsigned char> sealed(125, 4), short_sealed(124, 4), long_sealed(126, 4);
  const BiometricError invalidated{F::invalidated, 0};
  // No reader, keyring or prompt is reached: the wrapper answers by itself.
  EXPECT_EQ(bio_open(blob, short_sealed, 0).error(), invalidated);
  EXPECT_EQ(bio_open(blob, long_sealed, 0).error(), invalidated);
  EXPECT_EQ(bio_open(empty, sealed, 0).error(), invalidated);
  EXPECT_EQ(bio_open(huge, sealed, 0).error(), invalidated);
}

}  // namespace
}  // namespace biometric
