// account-journal.json: saving, loading, restoring into a session, and a
// save cut off before its rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "session_test_support.hpp"
#include "sync_recorder.hpp"
#include "temp_dir.hpp"

namespace {

using account_session::AccountJournal;
using account_session::load_journal;
using account_session::save_journal;

// The file is read in binary mode, so the bytes compared are exactly the bytes written, with no
// newline translation.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The sample journal has an item in base with an envelope, one without, a pending remove and a
// conflict. The cursor parameter tells apart the journals written by consecutive saves.
AccountJournal sample(std::int64_t cursor = 7) {
  vault_sync::SyncState state;
  state.cursor = cursor;
  state.base["b"] = {2, core::Envelope{core::kEnvelopeFormat, "n", "c"}};
  state.base["a"] = {3, std::nullopt};
  state.pending["c"] = {0, vault_sync::ChangeKind::remove()};
  state.conflicts.push_back({"b", {2, vault_sync::ChangeKind::upsert({2, "m", "x"})}, {3, {}}});
  return {"ada@example.com", "vault-1", "http://127.0.0.1:1", std::move(state)};
}

// Each test gets its own temporary directory, so the journal and its .tmp sibling never carry over
// between tests.
class JournalFileTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  std::filesystem::path path() const { return dir_.path() / "account-journal.json"; }
};

// Two saves of equal journals give equal bytes. The fields appear in a fixed order with no
// trailing newline, the file is owner-only (0600) and no .tmp file is left behind. Loading and
// re-writing the journal reproduces the file exactly.
TEST_F(JournalFileTest, SavesAreByteIdenticalPrivateAndReadBack) {
  ASSERT_TRUE(save_journal(path(), sample()));
  const std::string first = file_text(path());
  ASSERT_TRUE(save_journal(path(), sample()));
  EXPECT_EQ(file_text(path()), first);
  EXPECT_TRUE(first.starts_with(R"({"email":"ada@example.com","vault_id":"vault-1","origin":)"));
  EXPECT_FALSE(first.ends_with("\n"));
  // The struct is zero-initialised so it holds known values even before stat fills it.
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits and drops the file type from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "account-journal.tmp"));

  auto loaded = load_journal(path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(std::string(record::write(*loaded).view()), first);
}

// A missing file is a read failure. Text that is not JSON, a journal with no state, and a pending
// upsert with no payload (kind as a bare string) are decode failures.
TEST_F(JournalFileTest, ReadErrors) {
  EXPECT_ERROR(load_journal(path()), "journal_read_failed");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "journal_decode_failed"},
      {R"({"email":"a","vault_id":"v","origin":"o"})", "journal_decode_failed"},
      {R"({"email":"a","vault_id":"v","origin":"o","state":{"cursor":0,"base":{},)"
       R"("pending":{"x":{"base_revision":0,"kind":"Upsert"}},"conflicts":[]}})",
       "journal_decode_failed"},
  };
  for (const auto& [text, code] : cases) {
    {
      std::ofstream out(path(), std::ios::binary | std::ios::trunc);
      out << text;
    }
    // A newly created file may get wider permissions from the umask, which the loader rejects as a
    // read failure. Narrowing it to owner read and write makes each case reach the decoder.
    std::filesystem::permissions(
        path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_ERROR(load_journal(path()), code) << text;
  }
  // Unknown keys are read past.
  {
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << R"({"email":"a","extra":1,"vault_id":"v","origin":"o","state":{"cursor":0,)"
           R"("base":{},"pending":{},"conflicts":[]}})";
  }
  EXPECT_TRUE(load_journal(path()));
  // A journal others can read is not trusted.
  std::filesystem::permissions(path(), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  // Adding others_read alone turns a journal that otherwise loads into a read failure.
  EXPECT_ERROR(load_journal(path()), "journal_read_failed");
}

// If the rename fails, the earlier journal stays byte-for-byte in place. Saving into a directory
// that does not exist fails the same way.
TEST_F(JournalFileTest, WriteFailureLeavesTheOldJournal) {
  ASSERT_TRUE(save_journal(path(), sample(1)));
  const std::string old = file_text(path());
  {
    // The recorder's injected rename failure lasts only for this block, so the later save is
    // unaffected.
    quillet_testing::SyncRecorder recorder;
    recorder.fail_rename_to(path());
    EXPECT_ERROR(save_journal(path(), sample(2)), "journal_write_failed");
  }
  EXPECT_EQ(file_text(path()), old);
  EXPECT_ERROR(save_journal(dir_.path() / "missing" / "account-journal.json", sample()),
               "journal_write_failed");
}

// The save is run in a forked child so that SIGKILL during the fsync of the .tmp file ends only
// the child. This leaves the state of a process killed between writing the temporary file and
// renaming it.
TEST_F(JournalFileTest, KilledBetweenTheTemporaryWriteAndTheRename) {
  ASSERT_TRUE(save_journal(path(), sample(1)));
  const std::string old = file_text(path());
  const auto temporary = dir_.path() / "account-journal.tmp";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child, _exit is reached only if the kill hook never fires. It skips gtest's teardown,
  // and the parent then fails WIFSIGNALED.
  if (child == 0) {
    quillet_testing::SyncRecorder recorder;
    recorder.fail_fsync_of(temporary, [] { ::raise(SIGKILL); });
    (void)save_journal(path(), sample(2));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by a signal shows that the child stopped inside the save, not after it.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(file_text(path()), old);
  ASSERT_TRUE(std::filesystem::exists(temporary));
  // The .tmp file holds the newer journal, while the real file still holds the old one.
  EXPECT_NE(file_text(temporary), old);
  // The next save reuses the left-over.
  ASSERT_TRUE(save_journal(path(), sample(3)));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  // The save after the crash overwrites the leftover .tmp and renames it, so the cursor read back
  // is 3.
  EXPECT_EQ(load_journal(path())->state.cursor, 3);
}

// ---------------------------------------------------------------- with a session

TEST_F(AccountSessionTest, JournalRestoresPendingChangesAndConflictsAndRefusesOthers) {
  auto made = registered("journal@example.com");
  auto& s = made.session;
  // The 503 keeps the created item pending, so the journal has a pending change to carry over.
  service_.script("POST", "sync/push", instead(503, R"({"error":"unavailable"})"));
  ASSERT_FALSE(s.create_item(login_record("Pending")));
  service_.clear_faults();
  // journal() takes a snapshot of the account, the origin and the sync state.
  const AccountJournal saved = s.journal();
  EXPECT_EQ(saved.email, "journal@example.com");
  EXPECT_EQ(saved.origin, service_.origin());

  auto next = sign_in("journal@example.com", made.secret_key);
  ASSERT_TRUE(next);
  // Each call copies the saved journal, changes one field and tries to restore the copy into the
  // new session.
  const auto mismatched = [&](auto change) {
    AccountJournal j = saved;
    change(j);
    return next->restore_journal(std::move(j));
  };
  EXPECT_ERROR(mismatched([](AccountJournal& j) { j.origin = "http://127.0.0.1:2"; }),
               "journal_account_mismatch");
  // The email is compared exactly, so a change in case alone is refused.
  EXPECT_ERROR(mismatched([](AccountJournal& j) { j.email = "Journal@example.com"; }),
               "journal_account_mismatch");
  EXPECT_ERROR(mismatched([](AccountJournal& j) { j.vault_id = "other"; }),
               "journal_account_mismatch");
  // None of the three refused restores has put any pending change into the engine.
  EXPECT_TRUE(next->engine().state().pending.empty()) << "a refused journal changes nothing";

  AccountJournal copy = saved;
  ASSERT_TRUE(next->restore_journal(std::move(copy)));
  // An accepted restore gives back a journal that writes to the same bytes as the saved one.
  EXPECT_EQ(record::write(next->journal()).view(), record::write(saved).view());
  auto round = next->sync();
  ASSERT_TRUE(round) << round.error();
  // The restored pending create is pushed by the new session's first sync, and the service then
  // stores one item.
  EXPECT_EQ(round->pushed, 1u);
  EXPECT_EQ(service_.items(next->vault_id()).size(), 1u);
}

}  // namespace
