// The C interface for real: the device key in a gnome-keyring of the test's
// own, the reader on the fprintd double.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "biometric/biometric.hpp"
#include "biometric/pv_bio.h"
#include "fprintd_double.hpp"
#include "keyring.hpp"
#include "platform.hpp"
#include "skip_missing.hpp"
#include "temp_dir.hpp"

namespace biometric {
namespace {

// These windows show nothing and never cancel, so the verification inside pv_bio_open depends only
// on the scripted fprintd result.
class InstantWindow final : public PromptWindow {
 public:
  void hint(std::string_view) override {}
};
class InstantPrompt final : public Prompt {
 public:
  std::unique_ptr<PromptWindow> show(std::string_view, std::string_view,
                                     std::function<void()>) override {
    return std::make_unique<InstantWindow>();
  }
};

// What one enrolment handed out.
struct Enrolled {
  std::vector<std::uint8_t> blob;
  std::array<std::uint8_t, kSealedBytes> sealed{};
  std::array<std::uint8_t, kSecretBytes> secret{};
};

struct Opened {
  std::int32_t code = -1;
  std::array<std::uint8_t, kSecretBytes> secret{};
};

// Points this process's Secret Service at a bus (libsecret keeps the service
// it found, so it is dropped first).
void use_session_bus(const std::string& address) {
  secret_service_disconnect();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

class RealSecretService : public ::testing::Test {
 protected:
  // Order matters here. The system bus must point at the fprintd double and the session bus at the
  // test keyring before any pv_bio call, and a prompt must be installed or opening reads as
  // unavailable.
  void SetUp() override {
    REQUIRE_OR_SKIP(fprintd.running(), "dbus-daemon");
    REQUIRE_OR_SKIP(keyring.running(), "gnome-keyring-daemon");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fprintd.address().c_str(), 1);
    fprintd.set_fingers(::getpwuid(::geteuid())->pw_name, {"right-index-finger"});
    use_session_bus(keyring.address());
    set_prompt(std::make_shared<InstantPrompt>());
  }
  // Uninstalls the prompt and drops libsecret's cached service, so the next test connects to its
  // own keyring.
  void TearDown() override {
    set_prompt(nullptr);
    secret_service_disconnect();
  }

  // Hands over a full-capacity blob buffer and trims it to the reported length, which is 82 bytes
  // on success.
  Enrolled enroll() {
    Enrolled e;
    e.blob.resize(kKeyBlobCapacity);
    std::int64_t blob_length = 0, sealed_length = 0;
    std::int32_t system = 0;
    EXPECT_EQ(
        pv_bio_enroll(e.blob.data(), static_cast<std::int64_t>(e.blob.size()), &blob_length,
                      e.sealed.data(), kSealedBytes, &sealed_length, e.secret.data(), &system),
        kSuccess);
    e.blob.resize(static_cast<std::size_t>(blob_length));
    return e;
  }
  Opened open(const Enrolled& e) {
    // One matching scan is scripted before each open so that verification succeeds.
    fprintd.script({{{"verify-match", true}}});
    Opened o;
    // The output is prefilled with 0xAA so the tests can tell a zeroed secret from an untouched
    // one.
    o.secret.fill(0xAA);
    std::int32_t system = 0;
    o.code = pv_bio_open(e.blob.data(), static_cast<std::int64_t>(e.blob.size()), e.sealed.data(),
                         kSealedBytes, 0, o.secret.data(), &system);
    return o;
  }

  testing_doubles::FprintdDouble fprintd;
  testing_support::TempDir home;
  e2e::Keyring keyring{home.path()};
};

constexpr std::array<std::uint8_t, kSecretBytes> kZeros{};

TEST_F(RealSecretService, EnrolThenOpenGivesTheSecretBack) {
  std::int32_t la_error = -1, type = -1;
  EXPECT_EQ(pv_bio_probe(&la_error, &type), kSuccess);
  const Enrolled first = enroll();
  ASSERT_EQ(first.blob.size(), 82u);
  EXPECT_NE(first.secret, kZeros);
  const Opened opened = open(first);
  EXPECT_EQ(opened.code, kSuccess);
  EXPECT_EQ(opened.secret, first.secret);

  // A second enrolment keeps the device key, so the first one still opens.
  const Enrolled second = enroll();
  EXPECT_NE(second.secret, first.secret);
  EXPECT_EQ(open(first).code, kSuccess);
  EXPECT_EQ(open(second).secret, second.secret);
}

TEST_F(RealSecretService, DeletedKeyringItemCannotBeRestored) {
  const Enrolled enrolled = enroll();
  const std::string uid = std::to_string(::geteuid());
  // Removes the device key item directly through libsecret, using the same schema and uid
  // attribute the store uses.
  ASSERT_TRUE(secret_password_clear_sync(detail::device_key_schema(), nullptr, nullptr, "uid",
                                         uid.c_str(), nullptr));
  const Opened opened = open(enrolled);
  // With no device key the open reads as kCannotRestore, and the output has been zeroed rather
  // than left at 0xAA.
  EXPECT_EQ(opened.code, kCannotRestore);
  EXPECT_EQ(opened.secret, kZeros);
}

TEST_F(RealSecretService, RecordInAnotherHomeWithItsOwnKeyringCannotBeRestored) {
  const Enrolled copied = enroll();
  testing_support::TempDir other_home;
  // Once the keyring has moved to another home, the first enrolment's device key is no longer
  // found.
  ASSERT_TRUE(keyring.move_to(other_home.path()));
  secret_service_disconnect();  // its session was with the old daemon

  // Before and after that keyring has a device key of its own.
  EXPECT_EQ(open(copied).code, kCannotRestore);
  // This enrolment creates a new device key in that keyring. Its pairs differ from the copied
  // blob's, so the copied record still cannot be restored while the local one opens.
  const Enrolled local = enroll();
  const Opened opened = open(copied);
  EXPECT_EQ(opened.code, kCannotRestore);
  EXPECT_EQ(opened.secret, kZeros);
  EXPECT_EQ(open(local).code, kSuccess);
}

TEST_F(RealSecretService, WithoutASecretServiceTheProbeReadsUnavailable) {
  // Nothing listens at this address, so reachable fails and the probe reports unavailable with no
  // kind.
  use_session_bus("unix:path=/nonexistent/quillet-test-bus");
  const BiometricProbe probed = probe();
  EXPECT_EQ(probed.failure, BiometricFailure::unavailable);
  EXPECT_EQ(probed.kind, BiometryKind::none);

  std::vector<std::uint8_t> blob(kKeyBlobCapacity);
  std::array<std::uint8_t, kSealedBytes> sealed{};
  std::array<std::uint8_t, kSecretBytes> secret{};
  std::int64_t blob_length = -1, sealed_length = -1;
  // A null system_code pointer is accepted. The failed enrolment still sets both lengths to 0,
  // overwriting the -1 set above.
  EXPECT_EQ(pv_bio_enroll(blob.data(), kKeyBlobCapacity, &blob_length, sealed.data(), kSealedBytes,
                          &sealed_length, secret.data(), nullptr),
            kUnavailable);
  EXPECT_EQ(blob_length, 0);
  EXPECT_EQ(sealed_length, 0);
}

}  // namespace
}  // namespace biometric
