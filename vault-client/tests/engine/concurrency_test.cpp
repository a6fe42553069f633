// Writers in two engines and two processes: the write lock refuses at once,
// and change detection refuses a stale writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_test_support.hpp"
#include "expect_error.hpp"
#include "vault_client/vault_files.hpp"

namespace {

using namespace engine_test;

// kBusy is expected while another descriptor holds write.lock; kChanged when items.json changed
// after this engine unlocked.
constexpr const char* kBusy = "另一个进程正在写入保险库；本次未写入，没有等待或自动重试。";
constexpr const char* kChanged = "另一个窗口已修改保险库；请锁定并重新解锁后核对，未覆盖任何内容。";

// read_disk reports a read failure as a test failure and returns an empty Disk, so this then
// returns false.
bool has_item(const fs::path& folder, const std::string& id) {
  const client::Disk disk = read_disk(folder);
  return std::any_of(disk.items.begin(), disk.items.end(),
                     [&](const core::Item& i) { return i.id == id; });
}

// The second engine unlocks before the first commits, so its view is stale: its save is refused
// until a lock and unlock reload the vault.
TEST(EngineConcurrency, SecondEngineInTheSameProcessIsRefusedAfterTheFirstCommits) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine second(clock);
  ASSERT_TRUE(second.select(vault->folder));
  ASSERT_TRUE(second.unlock(secret(kPassword)));

  auto first_id = vault->engine->save(std::nullopt, 0, make_record("first"));
  ASSERT_TRUE(first_id);
  auto refused = second.save(std::nullopt, 0, make_record("second"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kChanged);
  // Four is the template's three items plus the first engine's one; the refused save added
  // nothing.
  EXPECT_EQ(read_disk(vault->folder).items.size(), 4u);
  EXPECT_TRUE(has_item(vault->folder, *first_id));

  second.lock();
  ASSERT_TRUE(second.unlock(secret(kPassword)));
  ASSERT_TRUE(second.save(std::nullopt, 0, make_record("second")));
  // After reloading, the second engine's save goes through, giving five items.
  EXPECT_EQ(read_disk(vault->folder).items.size(), 5u);
}

TEST(EngineConcurrency, WriterInAnotherProcessMakesThisSaveFail) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  // The pipe carries the id of the record the child saves back to the parent.
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's copy of the unlocked engine is a second writer.
    auto id = engine.save(std::nullopt, 0, make_record("from the other process"));
    // The "(void)!" form discards the write result without a warning about an ignored return
    // value.
    if (id) (void)!::write(ids[1], id->data(), id->size());
    ::_exit(id ? 0 : 1);
  }
  ::close(ids[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 only when its save succeeded.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char buffer[64] = {};
  const ssize_t n = ::read(ids[0], buffer, sizeof buffer);
  ::close(ids[0]);
  // The child's id must arrive as exactly 36 bytes; a short or empty read fails here.
  ASSERT_EQ(n, 36);
  const std::string their_id(buffer, 36);

  auto mine = engine.save(std::nullopt, 0, make_record("from this process"));
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error(), kChanged);
  const client::Disk disk = read_disk(vault->folder);
  EXPECT_EQ(disk.items.size(), 4u);
  // The other process's record is the last item, and the count of four shows this process's record
  // was not added.
  EXPECT_EQ(disk.items.back().id, their_id);
}

// Holds a flock on write.lock in a child process until released.
class LockHolder {
 public:
  // Two pipes coordinate the child: ready reports whether the flock was taken, and the child then
  // blocks reading release until the parent closes its end.
  LockHolder(const fs::path& lock, bool shared) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // flock accepts both shared and exclusive locks on a descriptor opened read-only, so the
      // file is not opened for writing.
      const int fd = ::open(lock.c_str(), O_RDONLY);
      const bool ok = fd >= 0 && ::flock(fd, shared ? LOCK_SH : LOCK_EX) == 0;
      (void)!::write(ready[1], ok ? "1" : "0", 1);
      char c;
      (void)!::read(release[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    // ok_ is true only when the child wrote '1'; a child that failed to open or lock, or died
    // first, gives '0' or end of file.
    ok_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    release_ = release[1];
  }
  // Closing release_ ends the child's blocking read, so it exits and its flock goes with it;
  // waitpid reaps the child.
  ~LockHolder() {
    ::close(release_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

// A shared lock held elsewhere refuses writers as quickly as an exclusive one, and none of the
// three write calls changes items.json or locks the engine.
TEST(EngineConcurrency, WritersFailAtOnceWhileWriteLockIsHeld) {
  testing_support::FakeClock clock;
  auto vault = open_copy(clock);
  client::Engine& engine = *vault->engine;
  const std::string first = read_disk(vault->folder).items[0].id;
  const std::string before = read_text(vault->folder / "items.json");
  const fs::path lock = vault->folder / "write.lock";

  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    LockHolder holder(lock, shared);
    ASSERT_TRUE(holder.ok());
    EXPECT_ERROR(engine.save(std::nullopt, 0, make_record("x")), kBusy);
    EXPECT_ERROR(engine.delete_item(first, 1), kBusy);
    std::vector<core::Record> one;
    one.push_back(make_record("y"));
    EXPECT_ERROR(engine.append_records(one), kBusy);
    EXPECT_EQ(read_text(vault->folder / "items.json"), before);
    EXPECT_TRUE(engine.status().unlocked);
  }

  // The same folder opened again in this process blocks only while the
  // other descriptor holds the lock.
  {
    // held keeps the lock until the closing brace; once it is released, save and delete both
    // succeed.
    auto held = client::take_write_lock(vault->folder, false, "busy");
    ASSERT_TRUE(held);
    EXPECT_ERROR(engine.save(std::nullopt, 0, make_record("x")), kBusy);
  }
  ASSERT_TRUE(engine.save(std::nullopt, 0, make_record("x")));
  ASSERT_TRUE(engine.delete_item(first, 1));
}

}  // namespace
