// Creating, selecting, unlocking, the idle rule, and the vaults that unlock
// refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <limits>

#include "engine_test_support.hpp"
#include "expect_error.hpp"
#include "sync_recorder.hpp"
#include "vault_client/vault_files.hpp"
#include "vault_core/unlocked_vault.hpp"
#include "vault_core/uuid.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

// kLocked is expected from every guarded call once the session has dropped.
constexpr const char* kLocked = "保险库已锁定，请重新解锁。";
// kMismatch is expected when items.json does not belong to the selected device file, including
// when its generation is 0.
constexpr const char* kMismatch = "设备包与保险库不匹配。";

// lstat reports a symlink itself rather than its target; the mask keeps the permission bits with
// setuid, setgid and sticky, so any extra bit fails the comparisons. A failed lstat fails the test
// and yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(EngineLifecycle, CreateMakesAPrivateFlushedVaultAndUnlocksIt) {
  TempDir parent;
  testing_support::FakeClock clock;
  client::Engine engine(clock);
  quillet_testing::SyncRecorder sync;
  // create takes the password twice; on success it returns a status that is already selected and
  // unlocked.
  auto status = engine.create(parent.path(), secret(kPassword), secret(kPassword));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->selected);
  EXPECT_TRUE(status->unlocked);
  EXPECT_EQ(status->count, 0u);
  EXPECT_TRUE(status->local_only);
  EXPECT_FALSE(status->read_only);
  ASSERT_TRUE(engine.folder());
  const fs::path folder = *engine.folder();
  EXPECT_EQ(status->location, folder.string());
  EXPECT_EQ(folder.parent_path(), parent.path());

  const std::string name = folder.filename().string();
  const std::string prefix = "密码管理器-";
  // The folder name must start with the prefix; the rest must be UUID text, the vault id.
  ASSERT_EQ(name.rfind(prefix, 0), 0u);
  const std::string vault_id = name.substr(prefix.size());
  EXPECT_TRUE(core::is_uuid_text(vault_id));
  // The folder is owner-only (0700) and each of the three files is 0600.
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const char* file : {"device.json", "items.json", "write.lock"})
    EXPECT_EQ(mode_of(folder / file), 0600u) << file;
  // A new vault's items.json is format 2, generation 1, no items, with the vault id taken from the
  // folder name.
  EXPECT_EQ(read_text(folder / "items.json"),
            R"({"format":2,"vault_id":")" + vault_id + R"(","generation":1,"items":[]})");
  EXPECT_EQ(fs::file_size(folder / "write.lock"), 0u);
  EXPECT_TRUE(engine.writable_unlocked());
  // Each file, then the new folder and its parent reach stable storage.
  const fs::path real = fs::canonical(folder);
  // The recorder lists flushed paths in order, and the expected list uses the canonical folder
  // path: the three files, then the folder, then its parent.
  EXPECT_EQ(sync.flushed(), (std::vector<fs::path>{real / "device.json", real / "items.json",
                                                   real / "write.lock", real, real.parent_path()}));

  // The same folder opens in a second engine with the password.
  client::Engine other(clock);
  ASSERT_TRUE(other.select(folder));
  auto unlocked = other.unlock(secret(kPassword));
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_TRUE(unlocked->unlocked);

  // A wrong password after a successful unlock leaves the vault locked.
  auto wrong = other.unlock(secret("wrong password!!"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "解锁失败，请核对主密码和保险库。");
  EXPECT_FALSE(other.status().unlocked);
  EXPECT_TRUE(other.status().selected);
}

TEST(EngineLifecycle, CreateRefusals) {
  TempDir parent;
  client::Engine engine;
  // A template vault is selected first so that each refusal can be seen to leave it selected.
  ASSERT_TRUE(engine.select(template_vault().folder));

  auto differ = engine.create(parent.path(), secret(kPassword), secret("another password"));
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error(), "两次主密码不一致。");

  // "short" is 5 bytes, below the 12-byte minimum.
  auto short_password = engine.create(parent.path(), secret("short"), secret("short"));
  ASSERT_FALSE(short_password);
  EXPECT_EQ(short_password.error(), "主密码需要 12 至 1024 字节。");

  // A missing parent folder is a file failure, not a password complaint, and
  // keeps the earlier folder selected.
  auto missing = engine.create(parent.path() / "missing", secret(kPassword), secret(kPassword));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "文件操作失败，请检查位置与权限；没有自动重试。");
  EXPECT_EQ(engine.folder(), template_vault().folder);
  EXPECT_FALSE(engine.status().unlocked);
  // The refused creates leave nothing behind in the parent.
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(EngineLifecycle, UnlockNeedsASelectionAndTextDeviceFile) {
  client::Engine engine;
  // Unlock without any selected folder is refused before any file is read.
  auto nothing = engine.unlock(secret(kPassword));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "请先选择保险库目录。");

  TempDir dir;
  const fs::path folder = copy_folder(template_vault().folder, dir.path());
  ASSERT_TRUE(engine.select(folder));
  // The file holds bytes 0xff 0xfe that are not valid UTF-8, which gives a format error rather
  // than the unlock failure.
  write_text(folder / "device.json", std::string("{\"format\":2,\xff\xfe}", 14));
  auto binary = engine.unlock(secret(kPassword));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), "设备包格式无效。");
  // "{}" is readable text but unusable, so it gets the generic unlock failure, not the format
  // error.
  write_text(folder / "device.json", "{}");
  auto unusable = engine.unlock(secret(kPassword));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), "解锁失败，请核对主密码和保险库。");
}

TEST(EngineLifecycle, IdleRuleOnTheWallClock) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine& engine = *vault->engine;

  // status and expire never refresh the last use.
  clock.advance_wall(200s);
  // 200 s in, status still shows the session, and neither it nor expire resets the timer.
  EXPECT_TRUE(engine.status().unlocked);
  EXPECT_FALSE(engine.expire());
  // 200 + 99.9 = 299.9 s since unlock, still inside the 300 s rule.
  clock.advance_wall(99'900ms);  // 299.9 s since the unlock
  EXPECT_TRUE(engine.status().unlocked);
  EXPECT_TRUE(engine.writable_unlocked());
  // The unlocked() guard succeeds and restarts the 300 s count.
  ASSERT_TRUE(engine.unlocked());  // passes and refreshes

  clock.advance_wall(299'900ms);
  ASSERT_TRUE(engine.list("", ""));  // reading refreshes too
  clock.advance_wall(299'900ms);
  // 299.9 s since the list refreshed it: still open.
  EXPECT_FALSE(engine.expire());
  clock.advance_wall(100ms);  // 300.0 s: locked
  // 299.9 + 0.1 = 300.0 s, so the guard in get locks the session and returns kLocked; after
  // locking, status reports a count of 0.
  auto guard = engine.get("anything");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), kLocked);
  EXPECT_FALSE(engine.status().unlocked);
  EXPECT_TRUE(engine.status().selected);
  EXPECT_EQ(engine.status().count, 0u);

  // A clock set back locks at the next status, expire or guard.
  for (int way = 0; way < 3; ++way) {
    // Each round unlocks, moves the wall clock back one second, and checks that status, expire or
    // the guard (one per round) notices and locks.
    ASSERT_TRUE(engine.unlock(secret(kPassword)));
    EXPECT_EQ(engine.status().count, 3u);
    clock.advance_wall(-1s);
    if (way == 0) {
      EXPECT_FALSE(engine.status().unlocked);
    } else if (way == 1) {
      EXPECT_TRUE(engine.expire());
    } else {
      EXPECT_ERROR(engine.unlocked(), kLocked);
    }
    EXPECT_FALSE(engine.writable_unlocked());
  }

  // 300 s on a session that status looked at: expire reports the drop.
  ASSERT_TRUE(engine.unlock(secret(kPassword)));
  // No call since this unlock refreshed it, so 300 s later expire locks and reports true.
  clock.advance_wall(300s);
  EXPECT_TRUE(engine.expire());
  // The session is already locked, so the second expire reports false.
  EXPECT_FALSE(engine.expire());
}

TEST(EngineLifecycle, LockAndForget) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  engine.lock();
  auto status = engine.status();
  EXPECT_TRUE(status.selected);
  EXPECT_FALSE(status.unlocked);
  EXPECT_EQ(status.location, vault->folder.string());
  // forget_selection also clears the location and count; local_only and read_only go back to their
  // defaults.
  engine.forget_selection();
  status = engine.status();
  EXPECT_FALSE(status.selected);
  EXPECT_FALSE(status.unlocked);
  EXPECT_FALSE(status.location);
  EXPECT_EQ(status.count, 0u);
  EXPECT_TRUE(status.local_only);
  EXPECT_FALSE(status.read_only);
}

TEST(EngineLifecycle, UnlockRefusesVaultsThatDoNotFit) {
  const client::Disk original = read_disk(template_vault().folder);
  ASSERT_EQ(original.items.size(), 3u);
  struct Case {
    const char* what;
    std::function<void(client::Disk&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"1,001 items",
       [](client::Disk& d) {
         while (d.items.size() < 1001) d.items.push_back(d.items[0]);
       },
       "当前最多支持 1000 条记录。"},
      {"a repeated id", [](client::Disk& d) { d.items[2].id = d.items[0].id; },
       "存在重复条目编号，未继续操作。"},
      {"a tampered item",
       [](client::Disk& d) {
         auto& c = d.items[1].envelope.ciphertext;
         // Swapping between 'A' and 'B' always changes the character, whatever it held.
         c[5] = c[5] == 'A' ? 'B' : 'A';
       },
       "解密失败；密文可能被篡改，未继续操作。"},
      {"an item moved to another id",
       [](client::Disk& d) { std::swap(d.items[0].id, d.items[1].id); },
       "解密失败；密文可能被篡改，未继续操作。"},
      {"revision 0", [](client::Disk& d) { d.items[0].revision = 0; }, "条目版本无效。"},
      {"generation 0", [](client::Disk& d) { d.generation = 0; }, kMismatch},
      {"a foreign vault id",
       [](client::Disk& d) { d.vault_id = "0f8fad5b-d9cb-469f-a165-70867728950e"; }, kMismatch},
  };
  // Each case edits its own copy of the template; the folder selects, unlock is refused with the
  // case's sentence, and items.json is left byte-for-byte unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path folder = copy_folder(template_vault().folder, dir.path());
    client::Disk disk = read_disk(folder);
    c.change(disk);
    ASSERT_TRUE(client::commit_items(folder, disk));
    const std::string before = read_text(folder / "items.json");
    client::Engine engine;
    auto selected = engine.select(folder);
    ASSERT_TRUE(selected) << selected.error();  // all of them can be selected
    auto unlocked = engine.unlock(secret(kPassword));
    ASSERT_FALSE(unlocked);
    EXPECT_EQ(unlocked.error(), c.message);
    EXPECT_FALSE(engine.status().unlocked);
    EXPECT_EQ(read_text(folder / "items.json"), before);
  }
}

// A list long enough to be opened on several threads answers as opening it
// item by item does: the earliest fault wins, a repeated id before its own
// opening.
TEST(EngineLifecycle, ALongListFailsAtItsEarliestFaultAndOpensWhole) {
  TempDir dir;
  const fs::path folder = copy_folder(template_vault().folder, dir.path());
  const client::Disk original = read_disk(folder);
  // The core vault is opened directly so one decrypted record can be resealed under 1000 new ids
  // at revision 1.
  auto vault =
      core::UnlockedVault::unlock(core::as_bytes(kPassword), read_text(folder / "device.json"));
  ASSERT_TRUE(vault);
  const client::Item& first = original.items[0];
  auto plain = vault->decrypt(first.id, first.revision, first.envelope);
  ASSERT_TRUE(plain);
  client::Disk full = original;
  full.items.clear();
  for (int i = 0; i < 1000; ++i) {
    client::Item item{core::new_identifier(), 1, {}};
    auto sealed = vault->encrypt(item.id, 1, plain->span());
    ASSERT_TRUE(sealed);
    item.envelope = std::move(*sealed);
    full.items.push_back(std::move(item));
  }
  const auto tamper = [](client::Disk& d, std::size_t at) {
    auto& c = d.items[at].envelope.ciphertext;
    // Flipping between 'A' and 'B' always changes one ciphertext character, so that item fails to
    // decrypt.
    c[5] = c[5] == 'A' ? 'B' : 'A';
  };
  // repeat gives the item at position at the same id as item 0.
  const auto repeat = [](client::Disk& d, std::size_t at) { d.items[at].id = d.items[0].id; };
  struct Case {
    const char* what;
    std::function<void(client::Disk&)> change;
    const char* message;  // null: unlocks with all 1,000 items
  };
  const Case cases[] = {
      {"whole", [](client::Disk&) {}, nullptr},
      {"a tampered last item", [&](client::Disk& d) { tamper(d, 999); },
       "解密失败；密文可能被篡改，未继续操作。"},
      {"a tampered item before a repeated id",
       [&](client::Disk& d) {
         // The tampered item at 600 comes before the repeated id at 900, so decryption failure is
         // the earliest fault.
         tamper(d, 600);
         repeat(d, 900);
       },
       "解密失败；密文可能被篡改，未继续操作。"},
      {"a repeated id before a tampered item",
       [&](client::Disk& d) {
         // The repeated id at 100 comes first, so the duplicate message wins over the tamper at
         // 900.
         repeat(d, 100);
         tamper(d, 900);
       },
       "存在重复条目编号，未继续操作。"},
      {"a repeated id on a tampered item",
       [&](client::Disk& d) {
         // When both faults sit on item 700, the repeated id is reported rather than the
         // decryption failure.
         tamper(d, 700);
         repeat(d, 700);
       },
       "存在重复条目编号，未继续操作。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client::Disk disk = full;
    c.change(disk);
    // All cases overwrite the same folder from the whole list, and a fresh engine reads each
    // version.
    ASSERT_TRUE(client::commit_items(folder, disk));
    client::Engine engine;
    ASSERT_TRUE(engine.select(folder));
    auto unlocked = engine.unlock(secret(kPassword));
    if (c.message == nullptr) {
      ASSERT_TRUE(unlocked) << unlocked.error();
      EXPECT_EQ(engine.status().count, 1000u);
    } else {
      ASSERT_FALSE(unlocked);
      EXPECT_EQ(unlocked.error(), c.message);
    }
  }
}

}  // namespace
