// Saving a new device file in a new folder of a chosen directory.
#include <gtest/gtest.h>

#include "cloud_engine_support.hpp"
#include "vault_client/device_files.hpp"

namespace cloud_engine_test {
namespace {

// As the symbolic-link test shows, the first text is what a chosen location that is not a real
// directory returns.
const client::NewDeviceFileTexts kTexts{"not a directory", "not confirmed: {}", "differs"};

class DeviceFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// The new folder is created with mode 0700 and the device file inside it with mode 0600.
TEST_F(DeviceFilesTest, SavesTheDeviceFilePrivatelyInANewFolder) {
  auto saved = client::store_new_device_file(dir.path(), "云端设备-x", kTexts, devices().a);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, dir.path() / "云端设备-x" / "device.json");
  EXPECT_EQ(read_text(*saved), device_file_text(devices().a));
  EXPECT_EQ(mode_of(*saved), 0600u);
  EXPECT_EQ(mode_of(saved->parent_path()), 0700u);
}

// When a folder of the requested name already exists, the call fails with the general file message
// and leaves the folder's file as it was.
TEST_F(DeviceFilesTest, AnExistingFolderOfThatNameIsLeftUntouched) {
  const fs::path folder = dir.path() / "云端设备-x";
  fs::create_directory(folder);
  write_text(folder / "device.json", "mine");
  auto saved = client::store_new_device_file(dir.path(), "云端设备-x", kTexts, devices().a);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), client::messages::file);
  EXPECT_EQ(read_text(folder / "device.json"), "mine");
}

// A chosen location that is a symbolic link gives the operations text and creates nothing in the
// link's target. A location that does not exist gives the general file message instead.
TEST_F(DeviceFilesTest, AChosenLocationThatIsASymbolicLinkGetsTheOperationsText) {
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto saved = client::store_new_device_file(dir.path() / "link", "f", kTexts, devices().a);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "not a directory");
  EXPECT_EQ(entries(dir.path() / "real"), 0u);
  auto missing = client::store_new_device_file(dir.path() / "missing", "f", kTexts, devices().a);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), client::messages::file);
}

TEST_F(DeviceFilesTest, SavingOverAnExistingFileFailsAndKeepsIt) {
  const fs::path file = dir.path() / "device.json";
  write_text(file, "old");
  const std::string bytes = "new";
  // The bytes are passed as an unsigned-char view of the string. The call refuses to replace an
  // existing file, so the old content survives.
  auto ok = client::save_device_file(
      file, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, dir.path(),
      dir.path(), "differs");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), client::messages::file);
  EXPECT_EQ(read_text(file), "old");
}

}  // namespace
}  // namespace cloud_engine_test
