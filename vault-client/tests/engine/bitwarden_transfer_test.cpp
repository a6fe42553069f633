// The open vault exported to and imported from an unencrypted Bitwarden file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "expect_error.hpp"
#include "sync_recorder.hpp"

namespace {

using namespace engine_test;

// This is the same file-error text that backups use.
constexpr const char* kFileError = "文件操作失败，请检查位置与权限；没有自动重试。";

// A minimal login item: type 1, a name, a username and a password. Each refused variant below is
// this item with exactly one member added.
nlohmann::json login_item() {
  return {{"type", 1}, {"name", "Mail"}, {"login", {{"username", "ann"}, {"password", "pw"}}}};
}

std::string document(std::vector<nlohmann::json> items) {
  // The top level holds only encrypted:false and the items, with no folders or collections.
  return nlohmann::json{{"encrypted", false}, {"items", items}}.dump();
}

struct TransferFixture : ::testing::Test {
  testing_support::FakeClock clock;
  std::unique_ptr<OpenVault> vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  TempDir out;
  fs::path file = out.path() / "密码管理器-Bitwarden.json";
};

TEST_F(TransferFixture, ExportThenImportGivesEqualFields) {
  // The fields hold quotes, a backslash, a newline and a tab, so the round trip must escape and
  // unescape each of them. The vault now has 3 + 1 = 4 items.
  ASSERT_TRUE(engine.save(std::nullopt, 0,
                          make_record("邮箱 \"quoted\"", "ssh", "https://mail.example/login",
                                      "ann@example", "p\\w\n\t", "first\nsecond")));
  auto exported = engine.export_bitwarden(file);
  ASSERT_TRUE(exported) << exported.error();
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // The plaintext export is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto imported = engine.import_bitwarden(file);
  ASSERT_TRUE(imported) << imported.error();
  // All four items are imported again as new items: 4 + 4 = 8, with positions 4 to 7 holding the
  // copies in order.
  EXPECT_EQ(*imported, 4u);
  const client::Disk disk = read_disk(vault->folder);
  ASSERT_EQ(disk.items.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(disk.items[i].id, disk.items[4 + i].id);
    auto original = engine.get(disk.items[i].id);
    auto copy = engine.get(disk.items[4 + i].id);
    ASSERT_TRUE(original && copy);
    EXPECT_EQ(*original, *copy) << i;
  }
}

TEST_F(TransferFixture, ExportRefusesAnExistingPath) {
  // Even a 0644 file that already exists is left exactly as it was.
  write_text(file, "keep me", 0644);
  auto exported = engine.export_bitwarden(file);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), kFileError);
  EXPECT_EQ(read_text(file), "keep me");
}

// A write that fails after the file was made leaves no plaintext behind.
TEST_F(TransferFixture, AFailedExportRemovesItsPartialFile) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that exceeding the size limit makes write fail (EFBIG) instead of
  // killing the test process.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;  // the document is far longer: the write fails part way
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored before any assertion, so a failing ASSERT cannot leave
  // the process with a 64-byte limit.
  auto exported = engine.export_bitwarden(file);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), kFileError);
  // symlink_status looks at the path itself, so not even a dangling link may be left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

// The export and then its folder are flushed before success is reported. A
// failed flush is reported and removes the plaintext, but only the file the
// export made: one swapped in at the path meanwhile stays.
TEST_F(TransferFixture, AnExportIsFlushedWithItsFolder) {
  const fs::path folder = fs::canonical(out.path());
  {
    quillet_testing::SyncRecorder sync;
    ASSERT_TRUE(engine.export_bitwarden(file));
    EXPECT_EQ(sync.flushed(), (std::vector<fs::path>{folder / file.filename(), folder}));
  }
  const fs::path second = out.path() / "second.json";
  {
    quillet_testing::SyncRecorder sync;
    sync.fail_fsync_of(folder);
    EXPECT_ERROR(engine.export_bitwarden(second), kFileError);
    // The failed folder flush leaves no file at `second`, so the next export can create it again.
    EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
  }
  quillet_testing::SyncRecorder sync;
  sync.fail_fsync_of(second, [&] {
    write_text(out.path() / "theirs", "not ours", 0600);
    // The rename replaces the directory entry in one step, so the export's cleanup finds another
    // file under its name.
    fs::rename(out.path() / "theirs", second);
  });
  EXPECT_ERROR(engine.export_bitwarden(second), kFileError);
  EXPECT_EQ(read_text(second), "not ours");
}

TEST_F(TransferFixture, RefusedImportsWriteNothing) {
  // Every refused case must leave the vault's items file byte-identical to this snapshot.
  const std::string before = read_text(vault->folder / "items.json");
  nlohmann::json favorite = login_item();
  favorite["favorite"] = true;
  nlohmann::json unknown = login_item();
  unknown["foo"] = 1;
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"1001 items", document(std::vector<nlohmann::json>(1001, login_item())),
       "当前支持最多 1000 条个人登录条目；文件夹、组织与收藏尚不支持，未开始导入。"},
      {"favorite", document({login_item(), favorite}),
       "文件包含当前无法完整保存的类型、权限、网址规则、动态口令、通行密钥或自定义字段；没有保存任"
       "何条目。"},
      {"unknown member", document({login_item(), unknown}),
       "请选择支持的未加密 Bitwarden JSON；未知字段不会被静默忽略。"},
      {"over the vault's 1000", document(std::vector<nlohmann::json>(998, login_item())),
       "导入后超过 1000 条上限；没有保存任何条目。"},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    // Import files need not be private: 0644 is accepted here, unlike a backup restore.
    write_text(file, c.text, 0644);
    auto imported = engine.import_bitwarden(file);
    ASSERT_FALSE(imported) << c.what;
    EXPECT_EQ(imported.error(), c.message) << c.what;
    EXPECT_EQ(read_text(vault->folder / "items.json"), before) << c.what;
  }
}

TEST_F(TransferFixture, ImportReadsAnyRegularFileButNoSymbolicLink) {
  write_text(file, document({login_item(), login_item()}), 0644);
  auto imported = engine.import_bitwarden(file);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, 2u);

  const fs::path link = out.path() / "link.json";
  fs::create_symlink(file, link);
  auto refused = engine.import_bitwarden(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "请选择普通文件，不能使用符号链接。");
  // Only the two items from the regular file were added (3 + 2 = 5). The link added nothing.
  EXPECT_EQ(read_disk(vault->folder).items.size(), 5u);
}

}  // namespace
