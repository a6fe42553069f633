// The module's key, sealing and code logic over in-process seams: a reader
// with scripted outcomes and an in-memory key store.
#include "biometric/touch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace biometric {
namespace {

// Reader seam whose outcomes each test sets by hand. enrolment() returns `current` unless
// `enrolment_fault` is set. verify() counts each call and keeps the two prompt texts before it
// checks `verify_fault`, so a scripted failure still shows as one verification with the texts the
// module passed.
class ScriptedUser final : public UserCheck {
 public:
  Outcome<Enrolment> enrolment() override {
    if (enrolment_fault) return std::unexpected(*enrolment_fault);
    return current;
  }
  Outcome<void> verify(Prompt&, std::string_view reason, std::string_view cancel) override {
    ++verifications;
    last_reason = std::string(reason);
    last_cancel = std::string(cancel);
    if (verify_fault) return std::unexpected(*verify_fault);
    return {};
  }

  // The default enrolment has one reader name and two fingers; tests edit the reader or the finger
  // list to change the enrolment after a key was made.
  Enrolment current{"Test Reader", {"right-index-finger", "left-thumb"}};
  std::optional<Fault> enrolment_fault;
  std::optional<Fault> verify_fault;
  int verifications = 0;
  std::string last_reason;
  std::string last_cancel;
};

// In-memory key store in which a set `fault` fails every call. load() returns `key->clone()`
// rather than the held key. An absent key loads as an empty optional, which the module has to tell
// apart from a fault.
class MemoryKeys final : public DeviceKeyStore {
 public:
  Outcome<void> reachable() override {
    if (fault) return std::unexpected(*fault);
    return {};
  }
  Outcome<std::optional<core::SecretBytes>> load() override {
    if (fault) return std::unexpected(*fault);
    if (!key) return std::optional<core::SecretBytes>();
    return std::optional<core::SecretBytes>(key->clone());
  }
  Outcome<void> store(std::span<const unsigned char> bytes) override {
    if (fault) return std::unexpected(*fault);
    key = core::SecretBytes(bytes);
    return {};
  }

  std::optional<core::SecretBytes> key;
  std::optional<Fault> fault;
};

// Prompt whose show() returns a null window; the tests open successfully with it, while a Platform
// with no prompt at all is refused.
class NoWindow final : public Prompt {
 public:
  std::unique_ptr<PromptWindow> show(std::string_view, std::string_view,
                                     std::function<void()>) override {
    return nullptr;
  }
};

// Everything touch_enroll writes; the -1 codes mark values not yet written.
struct Enrolled {
  std::int32_t code = -1;
  std::vector<unsigned char> key_blob;
  std::array<unsigned char, 125> sealed{};
  std::array<unsigned char, 32> secret{};
  std::int32_t system_code = -1;
};

class TouchTest : public ::testing::Test {
 protected:
  Platform platform() { return Platform{user, keys, std::make_shared<NoWindow>()}; }

  // The defaults are the smallest capacities accepted, since 1023 or 124 gives kInvalidArguments.
  // Every output starts as 0xAA, so both the zeroing on a failure and the untouched output of an
  // argument refusal can be seen.
  Enrolled enroll(std::int64_t blob_capacity = 1024, std::int64_t sealed_capacity = 125) {
    Enrolled e;
    e.key_blob.assign(1024, 0xAA);
    e.sealed.fill(0xAA);
    e.secret.fill(0xAA);
    std::int64_t blob_length = -1;
    std::int64_t sealed_length = -1;
    auto p = platform();
    e.code = touch_enroll(p, e.key_blob.data(), blob_capacity, &blob_length, e.sealed.data(),
                          sealed_capacity, &sealed_length, e.secret.data(), &e.system_code);
    // On success the blob is cut to the reported length (82 bytes in the first test), so later
    // opens pass exactly that length. On any failure except an argument refusal, both lengths must
    // come back as 0 and the secret zeroed.
    if (e.code == kSuccess) {
      EXPECT_EQ(sealed_length, 125);
      e.key_blob.resize(static_cast<std::size_t>(blob_length));
    } else if (e.code != kInvalidArguments) {
      EXPECT_EQ(blob_length, 0);
      EXPECT_EQ(sealed_length, 0);
      EXPECT_TRUE(std::all_of(e.secret.begin(), e.secret.end(), [](auto b) { return b == 0; }));
    }
    return e;
  }

  // Opens; the secret buffer starts dirty so that zeroing is seen.
  std::int32_t open(const std::vector<unsigned char>& blob, std::span<const unsigned char> sealed,
                    std::array<unsigned char, 32>& secret, std::int32_t purpose = 0) {
    secret.fill(0xAA);
    std::int32_t system_code = -1;
    auto p = platform();
    const auto code =
        touch_open(p, blob.data(), static_cast<std::int64_t>(blob.size()), sealed.data(),
                   static_cast<std::int64_t>(sealed.size()), purpose, secret.data(), &system_code);
    // An argument refusal writes nothing, so its secret stays 0xAA; callers check that themselves.
    if (code != kSuccess && code != kInvalidArguments) {
      EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](auto b) { return b == 0; }));
    }
    // Kept so that tests can check which system code a failing open passed through.
    last_system_code = system_code;
    return code;
  }

  ScriptedUser user;
  MemoryKeys keys;
  std::int32_t last_system_code = 0;
};

// Two enrolments reuse the device key the first one created, yet give different secrets. The
// purpose argument picks the prompt texts: 2 and 1 each bring their own reason and cancel title.
TEST_F(TouchTest, EnrolThenOpenGivesTheSecretBackAndMakesTheDeviceKeyOnce) {
  Enrolled first = enroll();
  ASSERT_EQ(first.code, kSuccess);
  EXPECT_EQ(first.key_blob.size(), 82u);
  ASSERT_TRUE(keys.key);
  const auto device_key = keys.key->clone();
  Enrolled second = enroll();
  ASSERT_EQ(second.code, kSuccess);
  EXPECT_TRUE(keys.key->equals(device_key.span()));
  EXPECT_NE(first.secret, second.secret);

  std::array<unsigned char, 32> secret{};
  ASSERT_EQ(open(first.key_blob, first.sealed, secret, 2), kSuccess);
  EXPECT_EQ(secret, first.secret);
  EXPECT_EQ(user.last_reason, "为浏览器解锁 Quillet");
  EXPECT_EQ(user.last_cancel, "使用主密码");
  ASSERT_EQ(open(second.key_blob, second.sealed, secret, 1), kSuccess);
  EXPECT_EQ(secret, second.secret);
  EXPECT_EQ(user.last_reason, "开启生物识别解锁");
  EXPECT_EQ(user.last_cancel, "取消");
}

// Capacities one below the minimum, and sealed data or blobs of the wrong size (124, 126, 0 and
// 1025 bytes), are refused before the key store is written or the reader is asked.
TEST_F(TouchTest, ArgumentChecksWriteOnlyTheSystemCodeAndNeverReachTheReader) {
  EXPECT_EQ(enroll(1023, 125).code, kInvalidArguments);
  EXPECT_EQ(enroll(1024, 124).code, kInvalidArguments);
  EXPECT_FALSE(keys.key);

  Enrolled e = enroll();
  ASSERT_EQ(e.code, kSuccess);
  std::array<unsigned char, 32> secret{};
  std::vector<unsigned char> long_sealed(e.sealed.begin(), e.sealed.end());
  long_sealed.push_back(0);
  const std::vector<unsigned char> empty_blob;
  const std::vector<unsigned char> huge_blob(1025, 1);
  EXPECT_EQ(open(e.key_blob, std::span(e.sealed).first(124), secret), kInvalidArguments);
  EXPECT_EQ(open(e.key_blob, long_sealed, secret), kInvalidArguments);
  EXPECT_EQ(open(empty_blob, e.sealed, secret), kInvalidArguments);
  EXPECT_EQ(open(huge_blob, e.sealed, secret), kInvalidArguments);
  EXPECT_EQ(user.verifications, 0);
  EXPECT_EQ(secret[0], 0xAA);  // nothing written
}

TEST_F(TouchTest, DamagedSealedSecretFailsAfterThePromptOrBeforeItWhenNotAPoint) {
  Enrolled e = enroll();
  ASSERT_EQ(e.code, kSuccess);
  std::array<unsigned char, 32> secret{};
  // Flipping a low bit in these bytes passes every check made before the prompt, so each failing
  // open costs exactly one verification.
  for (std::size_t byte : {65u, 76u, 77u, 100u, 108u, 109u, 124u}) {
    auto damaged = e.sealed;
    damaged[byte] ^= 0x01;
    const int before = user.verifications;
    EXPECT_EQ(open(e.key_blob, damaged, secret), kOtherFailure) << byte;
    EXPECT_EQ(user.verifications, before + 1) << byte;
  }
  // A flipped y coordinate bit leaves the curve: refused before the prompt.
  for (std::size_t byte : {0u, 64u}) {
    auto damaged = e.sealed;
    damaged[byte] ^= 0x01;
    const int before = user.verifications;
    EXPECT_EQ(open(e.key_blob, damaged, secret), kOtherFailure) << byte;
    EXPECT_EQ(user.verifications, before) << byte;
  }
}

// Each case enrols afresh, then alters the enrolment or the device key. It expects kCannotRestore
// with no scan, because the blob is checked against the current enrolment and device key before
// any prompt.
TEST_F(TouchTest, AChangedEnrolmentOrALostDeviceKeyCannotRestoreTheKey) {
  struct Case {
    const char* what;
    void (*change)(ScriptedUser&, MemoryKeys&);
  };
  const Case cases[] = {
      {"finger added", [](ScriptedUser& u, MemoryKeys&) { u.current.fingers.push_back("x"); }},
      {"finger removed", [](ScriptedUser& u, MemoryKeys&) { u.current.fingers.pop_back(); }},
      {"another reader", [](ScriptedUser& u, MemoryKeys&) { u.current.reader = "Other"; }},
      {"device key deleted", [](ScriptedUser&, MemoryKeys& k) { k.key.reset(); }},
      {"another device key", [](ScriptedUser&, MemoryKeys& k) { k.key = core::random_secret(32); }},
  };
  for (const auto& c : cases) {
    // Resetting both seams gives each case an empty key store and the default two-finger
    // enrolment.
    user = ScriptedUser{};
    keys = MemoryKeys{};
    Enrolled e = enroll();
    ASSERT_EQ(e.code, kSuccess);
    c.change(user, keys);
    std::array<unsigned char, 32> secret{};
    EXPECT_EQ(open(e.key_blob, e.sealed, secret), kCannotRestore) << c.what;
    EXPECT_EQ(user.verifications, 0) << c.what;
  }
  // Finger order is not a change.
  user = ScriptedUser{};
  keys = MemoryKeys{};
  Enrolled e = enroll();
  // Reversing the finger list must still open, because the enrolment comparison ignores finger
  // order.
  std::reverse(user.current.fingers.begin(), user.current.fingers.end());
  std::array<unsigned char, 32> secret{};
  EXPECT_EQ(open(e.key_blob, e.sealed, secret), kSuccess);
}

TEST_F(TouchTest, ADamagedKeyBlobCannotBeRestored) {
  Enrolled e = enroll();
  std::array<unsigned char, 32> secret{};
  // Bit flips at the blob's first, middle and last bytes, and a blob one byte short (81 bytes,
  // still within the argument limits), all end as kCannotRestore rather than as argument errors.
  for (std::size_t byte : {0u, 1u, 16u, 17u, 81u}) {
    auto damaged = e.key_blob;
    damaged[byte] ^= 0x01;
    EXPECT_EQ(open(damaged, e.sealed, secret), kCannotRestore) << byte;
  }
  auto shorter = e.key_blob;
  shorter.pop_back();
  EXPECT_EQ(open(shorter, e.sealed, secret), kCannotRestore);
}

TEST_F(TouchTest, PlatformFaultsPassThroughWithTheirSystemCodes) {
  Enrolled e = enroll();
  ASSERT_EQ(e.code, kSuccess);
  std::array<unsigned char, 32> secret{};
  // Every fault that verify returns passes through as the open's code, and its system code 19 is
  // copied out.
  for (std::int32_t code : {kUnavailable, kNotEnrolled, kCancelled, kNotVerified, kOtherFailure}) {
    user.verify_fault = Fault{code, 19};
    EXPECT_EQ(open(e.key_blob, e.sealed, secret), code);
    EXPECT_EQ(last_system_code, 19);
  }
  user.verify_fault.reset();

  keys.fault = Fault{kCancelled, 2};  // the keyring's unlock prompt dismissed
  EXPECT_EQ(open(e.key_blob, e.sealed, secret), kCancelled);
  // A key store fault stops enrolment too, with the same code.
  EXPECT_EQ(enroll().code, kCancelled);
  keys.fault = Fault{kUnavailable, 5};
  std::int32_t la_error = -1;
  std::int32_t type = -1;
  auto p = platform();
  // The probe reports a key store fault's code, puts its system code 5 in `la_error` and sets
  // `type` to 0.
  EXPECT_EQ(touch_probe(p, &la_error, &type), kUnavailable);
  EXPECT_EQ(la_error, 5);
  EXPECT_EQ(type, 0);
  keys.fault.reset();

  user.enrolment_fault = Fault{kNotEnrolled, 0};
  EXPECT_EQ(touch_probe(p, &la_error, &type), kNotEnrolled);
  EXPECT_EQ(enroll().code, kNotEnrolled);
  // Any enrolment fault other than kNotEnrolled reads as kUnavailable to the probe.
  user.enrolment_fault = Fault{kOtherFailure, 3};
  EXPECT_EQ(touch_probe(p, &la_error, &type), kUnavailable);
  user.enrolment_fault.reset();
  // Null output pointers are accepted once nothing fails.
  EXPECT_EQ(touch_probe(p, nullptr, nullptr), kSuccess);
}

TEST_F(TouchTest, OpeningWithoutAPromptIsUnavailable) {
  Enrolled e = enroll();
  std::array<unsigned char, 32> secret{};
  secret.fill(0xAA);
  std::int32_t system_code = -1;
  // With no prompt the open ends as kUnavailable, and unlike an argument refusal it clears the
  // secret buffer.
  Platform p{user, keys, nullptr};
  EXPECT_EQ(
      touch_open(p, e.key_blob.data(), 82, e.sealed.data(), 125, 0, secret.data(), &system_code),
      kUnavailable);
  EXPECT_EQ(secret[0], 0);
}

}  // namespace
}  // namespace biometric
