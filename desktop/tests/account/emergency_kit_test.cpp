// Saving the emergency kit: the save dialog with the state lock free, the
// file replaced whole and private, and a failed save that leaves the old
// file as it was.
#include <signal.h>
#include <sys/resource.h>

#include "account_fixture.hpp"
#include "desktop/emergency_kit.hpp"

namespace {

using desktop_test::mode_of;
using desktop_test::read_file;
using desktop_test::RecordingShell;
using desktop_test::write_file;

class EmergencyKit : public desktop_test::AccountCommands {
 protected:
  const std::string kit = std::string(
      desktop::emergency_kit_text("Ada@Example.com", "PM-ABCDEF-GHJKM-NPQRS-TVWXY-Z0123").view());
  std::string save(std::string_view text) {
    return outcome("account_save_kit", args({{"kit", text}}));
  }
};

// Lowers the largest file this process may write, for one scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // A write past the limit then fails with EFBIG instead of a signal.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

TEST_F(EmergencyKit, TheKitIsExactlyEightLines) {
  EXPECT_EQ(kit,
            "密码管理器 · 应急包\n"
            "\n"
            "邮箱：Ada@Example.com\n"
            "Secret Key：PM-ABCDEF-GHJKM-NPQRS-TVWXY-Z0123\n"
            "\n"
            "登录与解密需要同时用到你的主密码和这个 Secret Key。\n"
            "两者都不会保存在服务器上；两者都丢失时，数据无法恢复。\n"
            "请把本文件保存在安全的地方，不要与主密码放在一起。\n");
}

TEST_F(EmergencyKit, SavingWritesAPrivateFileWithOnlyTheKit) {
  const auto fresh = home.path() / "kit.txt";
  shell->queue_path(fresh);
  EXPECT_EQ(save(kit), "true");
  EXPECT_EQ(read_file(fresh), kit);
  EXPECT_EQ(mode_of(fresh), 0600U);
  ASSERT_EQ(shell->dialogs.size(), 1U);
  EXPECT_EQ(shell->dialogs[0].kind, RecordingShell::DialogKind::save);
  EXPECT_EQ(shell->dialogs[0].title, "保存应急包");
  EXPECT_EQ(shell->dialogs[0].text, "密码管理器-应急包.txt");
  EXPECT_TRUE(shell->dialogs[0].lock_free);

  // A longer, world-readable file: replaced whole and made private.
  const auto existing = home.path() / "old.txt";
  write_file(existing, std::string(4096, 'x'), 0644);
  shell->queue_path(existing);
  EXPECT_EQ(save(kit), "true");
  EXPECT_EQ(read_file(existing), kit);
  EXPECT_EQ(mode_of(existing), 0600U);

  shell->queue_path(existing);
  EXPECT_EQ(save(""), "true");
  EXPECT_EQ(read_file(existing), "");
}

TEST_F(EmergencyKit, CancellingWritesNothingAndABrokenDialogSaysSo) {
  shell->queue_cancel();
  EXPECT_EQ(save(kit), "false");
  shell->queue_fault();
  EXPECT_EQ(save(kit), "文件选择中断。");
  EXPECT_TRUE(std::filesystem::is_empty(home.path() / "vaults"));
}

TEST_F(EmergencyKit, AFailedSaveLeavesTheOldFileAsItWas) {
  const auto existing = home.path() / "kit.txt";
  write_file(existing, "the old kit\n", 0644);

  // Below a regular file: nothing can be made there.
  shell->queue_path(existing / "kit.txt");
  EXPECT_EQ(save(kit), "应急包保存失败，请检查位置与权限。");
  EXPECT_ERROR(desktop::write_emergency_kit(std::string("kit\0.txt", 8), kit),
               "应急包保存失败，请检查位置与权限。");

  {
    const FileSizeLimit limit(16);
    shell->queue_path(existing);
    EXPECT_EQ(save(kit), "应急包保存失败，请检查位置与权限。");
  }
  EXPECT_EQ(read_file(existing), "the old kit\n");
  EXPECT_EQ(mode_of(existing), 0644U);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"data", "kit.txt", "vaults"}));
}

}  // namespace
