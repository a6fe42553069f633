// The remembered vault folder: the file's checks and limits, the start-up
// restore and its warnings, writing and deleting.
#include <gtest/gtest.h>

#include "desktop/recent_vault.hpp"
#include "doubles.hpp"
#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "temp_dir.hpp"

namespace {

using desktop_test::mode_of;
using desktop_test::read_file;
using desktop_test::write_file;

// Every refusal of the remembered-folder file, whatever its cause, gives this one warning from
// restore and this one error from delete and save, so the cases below compare against it exactly.
constexpr std::string_view unreadable =
    "最近保险库设置无法读取或权限不符合要求。请通过「打开保险库」重新选择；没有自动重试。";

// Each test gets a fresh temporary home in which home/data is only named, not created, so a test
// starts with neither the data directory nor the file until make_dir runs.
struct Recent : ::testing::Test {
  Recent() : native(clock) {
    // native's engine owns the scripted vault, and the raw pointer stays valid for the fixture's
    // life so tests can set folder, unlocked and select_fails directly.
    auto vault_owned = std::make_unique<desktop_test::ScriptedVault>();
    vault = vault_owned.get();
    native.engine = std::move(vault_owned);
    native.data_dir = dir();
  }
  std::filesystem::path dir() const { return home.path() / "data"; }
  std::filesystem::path file() const { return dir() / "recent-vault.json"; }
  // chmod after create_directory sets the exact mode whatever the umask is, which lets
  // make_dir(0755) build a data directory that others can read.
  void make_dir(mode_t mode = 0700) {
    std::filesystem::create_directory(dir());
    ::chmod(dir().c_str(), mode);
  }
  // restore reports through native.startup_warning, and each call overwrites it, so a clean
  // restore after a warning returns nullopt again.
  std::optional<std::string> restore() {
    desktop::restore_recent_vault(native);
    return native.startup_warning;
  }

  // home and clock are declared before native so both exist before native is built from clock and
  // before the constructor body sets data_dir from home.
  desktop_test::TempDir home;
  testing_support::FakeClock clock;
  desktop::Native native;
  desktop_test::ScriptedVault* vault = nullptr;
};

TEST_F(Recent, RestoreSelectsTheRememberedFolder) {
  EXPECT_EQ(restore(), std::nullopt) << "no directory yet: nothing remembered, no warning";
  make_dir();
  EXPECT_EQ(restore(), std::nullopt) << "no file: nothing remembered, no warning";
  EXPECT_FALSE(vault->folder.has_value());

  write_file(file(), R"({"version":1,"directory":"/home/u/vault"})", 0600);
  EXPECT_EQ(restore(), std::nullopt);
  EXPECT_EQ(vault->folder, "/home/u/vault");
  // An array is read by position as version then directory, so this one puts a string in the
  // version slot and is refused, while the next array is accepted.
  write_file(file(), R"(["/ignored", 1])", 0600);
  EXPECT_EQ(restore(), std::string(unreadable)) << "array elements in field order";
  write_file(file(), R"([1,"/home/u/other"])", 0600);
  EXPECT_EQ(restore(), std::nullopt);
  EXPECT_EQ(vault->folder, "/home/u/other");

  // When the scripted vault refuses the selection, restore gives a different warning, selects
  // nothing and leaves the file where it is.
  vault->select_fails = true;
  EXPECT_EQ(restore(),
            "上次的保险库无法打开，可能已移动、移除或权限有变化。请通过「打开保险库」重新选择；没有"
            "修改原目录。");
  EXPECT_FALSE(vault->folder.has_value());
  EXPECT_TRUE(std::filesystem::exists(file())) << "kept until the next open or forget";

  // With no data directory known at all, restore gives a third, distinct warning.
  native.data_dir.reset();
  EXPECT_EQ(restore(), "最近目录设置不可用。本次仍可手动打开保险库，但下次启动需重新选择。");
}

// Restore locks the vault, clears the selection and cancels the supervisor's stop token even when
// there is no file to read.
TEST_F(Recent, RestoreEndsSessionsFirst) {
  make_dir();
  vault->unlocked = true;
  vault->folder = "/old";
  desktop::StopToken token;
  native.supervisor_stop = token;
  restore();
  EXPECT_FALSE(vault->unlocked);
  EXPECT_FALSE(vault->folder.has_value());
  EXPECT_TRUE(token.cancelled());
}

// The first three cases hold a valid record in a file that grants group or other access; the rest
// are 0600 files that break a content rule: an extra or duplicate key, version 2 or a string
// version, a relative path, a ".." component, a missing directory, or bytes after the object.
TEST_F(Recent, RefusedFilesGiveTheExactWarning) {
  make_dir();
  const std::string good = R"({"version":1,"directory":"/home/u/vault"})";
  struct Case {
    std::string content;
    mode_t mode;
  } cases[] = {
      {good, 0644},
      {good, 0640},
      {good, 0604},
      {R"({"version":1,"directory":"/home/u/vault","extra":true})", 0600},
      {R"({"version":2,"directory":"/home/u/vault"})", 0600},
      {R"({"version":1,"directory":"home/u/vault"})", 0600},
      {R"({"version":1,"directory":"/home/u/../vault"})", 0600},
      {R"({"version":1,"directory":"/home/u/vault/.."})", 0600},
      {R"({"version":1,"version":1,"directory":"/a"})", 0600},
      {R"({"version":1})", 0600},
      {R"({"version":"1","directory":"/a"})", 0600},
      {R"({"version":1,"directory":"/a"} x)", 0600},
  };
  for (const auto& c : cases) {
    write_file(file(), c.content, c.mode);
    EXPECT_EQ(restore(), std::string(unreadable)) << c.content << " mode " << c.mode;
    EXPECT_FALSE(vault->folder.has_value());
    if (c.mode == 0600) continue;  // bad content with the right rights is replaced on save
    // Neither remembering nor forgetting touches a file with unsafe rights.
    vault->folder = "/home/u/new";
    // For a file refused for its rights, remember answers its save warning and delete fails, and
    // the checks that follow show that neither changed the bytes or the mode.
    EXPECT_EQ(desktop::remember_recent_vault(native),
              "保险库已打开，但最近目录未能确认保存。下次启动请手动选择；本次库操作仍可继续，没有自"
              "动重试。");
    EXPECT_ERROR(desktop::delete_recent_vault(dir()), unreadable);
    EXPECT_EQ(read_file(file()), c.content);
    EXPECT_EQ(mode_of(file()), c.mode);
  }
}

// A file that is a symbolic link is refused even though its target holds a valid 0600 record, and
// remember then warns and leaves the link in place.
TEST_F(Recent, SymbolicLinksAreRefused) {
  make_dir();
  auto target = home.path() / "real.json";
  write_file(target, R"({"version":1,"directory":"/home/u/vault"})", 0600);
  std::filesystem::create_symlink(target, file());
  EXPECT_EQ(restore(), std::string(unreadable));
  vault->folder = "/home/u/new";
  EXPECT_TRUE(desktop::remember_recent_vault(native).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(file()));

  // A data directory that is a symbolic link, or open to others, is refused too.
  std::filesystem::remove(file());
  // Moving the real directory aside and linking to it keeps the same path, which restore must
  // still refuse.
  std::filesystem::rename(dir(), home.path() / "real-dir");
  std::filesystem::create_directory_symlink(home.path() / "real-dir", dir());
  EXPECT_EQ(restore(), std::string(unreadable));
  std::filesystem::remove(dir());
  make_dir(0755);
  EXPECT_EQ(restore(), std::string(unreadable));
}

TEST_F(Recent, SizeLimit) {
  make_dir();
  // head is 27 bytes and tail is 2, so the filler makes the file exactly size bytes; at 16384 the
  // directory is "/" plus 16355 letters, which is 16356 characters, or 16384 - 28.
  auto file_of_size = [](std::size_t size) {
    std::string head = R"({"version":1,"directory":"/)";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  write_file(file(), file_of_size(16384), 0600);
  EXPECT_EQ(restore(), std::nullopt);
  EXPECT_EQ(vault->folder->string().size(), 16384u - 28u);
  // One byte more is refused, so 16384 bytes is the largest file that is read.
  write_file(file(), file_of_size(16385), 0600);
  EXPECT_EQ(restore(), std::string(unreadable));

  // Writing refuses a record over the limit.
  auto folder = [](std::size_t json_size) { return "/" + std::string(json_size - 29, 'b'); };
  EXPECT_TRUE(desktop::save_recent_vault(dir(), folder(16384)).has_value());
  EXPECT_EQ(read_file(file()).size(), 16384u);
  EXPECT_ERROR(desktop::save_recent_vault(dir(), folder(16385)), unreadable);
}

// No data directory exists yet, so remember creates it, and the listing afterwards shows that no
// other file is left beside the record.
TEST_F(Recent, RememberCreatesAPrivateDirectoryAndFile) {
  vault->folder = "/home/u/vault";
  EXPECT_EQ(desktop::remember_recent_vault(native), std::nullopt);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read_file(file()), R"({"version":1,"directory":"/home/u/vault"})");
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().filename(), "recent-vault.json");
  }
  vault->folder = "/home/u/second";
  EXPECT_EQ(desktop::remember_recent_vault(native), std::nullopt);
  EXPECT_EQ(read_file(file()), R"({"version":1,"directory":"/home/u/second"})");

  // delete_recent_vault returns a value on success and removes the file.
  EXPECT_TRUE(desktop::delete_recent_vault(dir()).has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(desktop::delete_recent_vault(dir()).has_value()) << "nothing to delete is fine";

  // Nothing selected, no directory, or a relative folder: not remembered.
  vault->folder.reset();
  // With nothing selected, remember returns a warning rather than nullopt, and save refuses both a
  // relative folder and one with a ".." component, so no file appears.
  EXPECT_TRUE(desktop::remember_recent_vault(native).has_value());
  EXPECT_ERROR(desktop::save_recent_vault(dir(), "relative/vault"), unreadable);
  EXPECT_ERROR(desktop::save_recent_vault(dir(), "/a/../b"), unreadable);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Recent, WriterCreatesOnlyTheLastDirectory) {
  // Only the parent of the data directory is missing, and remember warns rather than creating that
  // parent.
  native.data_dir = home.path() / "missing" / "data";
  vault->folder = "/home/u/vault";
  EXPECT_TRUE(desktop::remember_recent_vault(native).has_value());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "missing"));
}

}  // namespace
