// biometric-unlock.json: the record's binding, its file form, loading and
// saving (a failed save keeps the old file).
#include "desktop/biometric_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "doubles.hpp"
#include "expect_error.hpp"
#include "temp_dir.hpp"
#include "vault_core/base64url.hpp"

namespace {

using desktop_test::mode_of;
using desktop_test::read_file;
using desktop_test::write_file;

using Bytes = std::vector<unsigned char>;

// Every damaged or mismatched record case must produce exactly this text.
constexpr std::string_view damaged = "生物识别记录已损坏，请用主密码解锁后重新开启。";

const account::UnlockSecrets& unlock_secrets() {
  // The secrets are built once from fixed inputs and shared by every test. The vault key the
  // bundle opens to can therefore be compared with `unlock_secrets().vault_key()`.
  static const account::UnlockSecrets secrets = [] {
    const Bytes salt(16, 7), secret_key(16, 0x42);
    const std::string password = "correct horse battery staple";
    auto made = account::UnlockSecrets::complete(
        salt, core::SecretBytes(Bytes(32, 9)),
        std::span(reinterpret_cast<const unsigned char*>(password.data()), password.size()),
        secret_key);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }();
  return secrets;
}

struct BiometricRecordFile : ::testing::Test {
  BiometricRecordFile() {
    // Each test starts from a record bound to this address and origin, built from the fixed byte
    // blobs below.
    auto built = biometric::build_biometric_record("a@example.com", "https://accounts.example",
                                                   key_blob, sealed, secret, unlock_secrets());
    EXPECT_TRUE(built.has_value());
    record = std::move(*built);
  }
  // This directory does not exist until a save creates it, which is why a load before any save
  // finds no record.
  std::filesystem::path dir() const { return home.path() / "share" / "data"; }
  std::filesystem::path file() const { return dir() / "biometric-unlock.json"; }

  desktop_test::TempDir home;
  Bytes key_blob = Bytes(82, 1);
  // 125 bytes are 41 groups of three plus two bytes, so base64url without padding gives 41 × 4 + 3
  // = 167 characters.
  Bytes sealed = Bytes(125, 2);
  Bytes secret = Bytes(32, 3);
  biometric::BiometricRecord record;
};

TEST_F(BiometricRecordFile, BuildsOpensAndBindsTheBundleToOriginEmailAndWrapped) {
  EXPECT_EQ(record.version, 1u);
  EXPECT_EQ(record.wrapped.text.size(), 167u);
  EXPECT_EQ(record.wrapped.text, core::base64url_encode(sealed));
  auto opened = biometric::open_biometric_bundle(record, secret);
  ASSERT_TRUE(opened.has_value());
  // Opening with the right secret gives back the vault key of the shared secrets.
  EXPECT_TRUE(std::ranges::equal(opened->vault_key(), unlock_secrets().vault_key()));

  auto decoded = biometric::decode_sealed_secret(record);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->equals(sealed));

  // A wrong secret, or a single character added to the email or origin, makes opening fail, so the
  // bundle is bound to both.
  const Bytes wrong_secret(32, 4);
  EXPECT_ERROR(biometric::open_biometric_bundle(record, wrong_secret), damaged);
  for (auto edit : {&biometric::BiometricRecord::email, &biometric::BiometricRecord::origin}) {
    auto edited = record;
    edited.*edit += "x";
    EXPECT_ERROR(biometric::open_biometric_bundle(edited, secret), damaged);
  }
  // Decoding the key blob rejects an added "=" padding character.
  auto padded = record;
  padded.key_blob += "=";
  EXPECT_ERROR(biometric::decode_key_blob(padded), damaged);
}

TEST_F(BiometricRecordFile, SavesCompactJsonInFieldOrderPrivatelyAndLoadsItBack) {
  ASSERT_TRUE(biometric::save_biometric_record(dir(), record).has_value());
  // The save creates the directory private to its owner and the file readable only by its owner.
  EXPECT_EQ(mode_of(dir()) & 0777, 0700u);
  EXPECT_EQ(mode_of(file()) & 0777, 0600u);
  const std::string text = read_file(file());
  const std::string expected_start =
      "{\"version\":1,\"email\":\"a@example.com\",\"origin\":"
      "\"https://accounts.example\",\"key_blob\":\"" +
      record.key_blob + "\",\"wrapped\":\"" + record.wrapped.text + "\",\"bundle\":{\"format\":";
  // The field order is fixed, and the output is compact with no spaces.
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // No temporary file is left behind once the save has finished.
  EXPECT_FALSE(std::filesystem::exists(dir() / "biometric-unlock.json.tmp"));

  auto loaded = biometric::load_biometric_record(dir());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, record);
}

TEST_F(BiometricRecordFile, MissingRecordLoadsAsNoneAndDeletesCleanly) {
  // A missing file loads as success with no record, and deleting a missing record also succeeds.
  auto none = biometric::load_biometric_record(dir());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(biometric::delete_biometric_record(dir()).has_value());
  ASSERT_TRUE(biometric::save_biometric_record(dir(), record).has_value());
  EXPECT_TRUE(biometric::delete_biometric_record(dir()).has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(BiometricRecordFile, DamagedFilesLoadWithTheDamagedText) {
  ASSERT_TRUE(biometric::save_biometric_record(dir(), record).has_value());
  const std::string good = read_file(file());
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    // Only the first occurrence of `from` is replaced, and each case starts again from the good
    // text.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The cases are: another version, an unknown field, a missing field, the version written as 1.0,
  // trailing bytes, an empty file, and one byte over 64 KiB of spaces.
  const std::string cases[] = {
      replace("\"version\":1", "\"version\":2"),
      replace("\"version\":1,", "\"version\":1,\"extra\":0,"),
      replace("\"email\":\"a@example.com\",", ""),
      replace("\"version\":1", "\"version\":1.0"),
      good + "x",
      "",
      std::string(64 * 1024 + 1, ' '),
  };
  for (const auto& text : cases) {
    write_file(file(), text, 0600);
    EXPECT_ERROR(biometric::load_biometric_record(dir()), damaged) << text.substr(0, 80);
  }
}

TEST_F(BiometricRecordFile, UnreadableRecordsGiveTheReadText) {
  constexpr std::string_view read_failed = "生物识别记录读取失败，请检查应用数据目录权限。";
  ASSERT_TRUE(biometric::save_biometric_record(dir(), record).has_value());
  std::filesystem::rename(file(), dir() / "elsewhere.json");
  // A symlink in place of the file is a read failure, not damage, and so is a directory.
  std::filesystem::create_symlink(dir() / "elsewhere.json", file());
  EXPECT_ERROR(biometric::load_biometric_record(dir()), read_failed);
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_ERROR(biometric::load_biometric_record(dir()), read_failed);
  // Deleting fails when the record path is a directory.
  EXPECT_ERROR(biometric::delete_biometric_record(dir()),
               "生物识别记录删除失败，请检查应用数据目录权限。");
}

TEST_F(BiometricRecordFile, ALeftoverTemporaryFileIsReusedAndAFailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(biometric::save_biometric_record(dir(), record).has_value());
  const std::string before = read_file(file());
  // A large leftover temporary file with loose permissions does not stop the next save.
  write_file(dir() / "biometric-unlock.json.tmp", std::string(100000, 'x'), 0644);
  auto other = record;
  other.email = "b@example.com";
  ASSERT_TRUE(biometric::save_biometric_record(dir(), other).has_value());
  auto loaded = biometric::load_biometric_record(dir());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->email, "b@example.com");

  // The temporary path blocked by a directory: nothing replaces the record.
  const std::string current = read_file(file());
  // With the temporary path blocked, the save fails and the previous file stays as it was.
  std::filesystem::create_directory(dir() / "biometric-unlock.json.tmp");
  EXPECT_ERROR(biometric::save_biometric_record(dir(), record),
               "生物识别记录保存失败，请检查应用数据目录权限。");
  EXPECT_EQ(read_file(file()), current);
  // This confirms that the earlier save did replace the original record.
  EXPECT_NE(current, before);

  // A data directory below a regular file cannot be made (root included).
  write_file(home.path() / "plain", "x", 0600);
  // A data directory whose parent is a regular file cannot be created, so the save fails.
  EXPECT_ERROR(biometric::save_biometric_record(home.path() / "plain" / "data", record),
               "生物识别记录保存失败，请检查应用数据目录权限。");
}

}  // namespace
