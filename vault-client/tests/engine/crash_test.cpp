// A commit killed at any moment leaves items.json as one whole committed
// document, and the temporary files it leaves never disturb a later unlock.
//
// Forking the test process itself is slow once it has grown (the key
// derivations and the sanitizer's bookkeeping): every round would copy its
// page tables. So a small helper process is forked before any test runs, and
// the committing children are forked from it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine_test_support.hpp"
#include "vault_client/vault_files.hpp"

namespace {

using namespace engine_test;

bool write_exact(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_text_frame(int fd, const std::string& text) {
  const std::uint64_t size = text.size();
  return write_exact(fd, &size, sizeof size) && write_exact(fd, text.data(), text.size());
}

bool read_text_frame(int fd, std::string& text) {
  std::uint64_t size = 0;
  if (!read_exact(fd, &size, sizeof size)) return false;
  text.resize(size);
  return read_exact(fd, text.data(), size);
}

// The helper: receives the folder and the documents, then for every round
// forks a child that commits the documents in a loop, reports its pid, and
// reports its end once the test has killed it.
class Spawner {
 public:
  Spawner() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }

  bool ready() const { return to_ >= 0; }

  bool load(const fs::path& folder, const std::vector<std::string>& documents) {
    const std::uint64_t count = documents.size();
    if (!write_text_frame(to_, folder.string()) || !write_exact(to_, &count, sizeof count))
      return false;
    for (const auto& d : documents)
      if (!write_text_frame(to_, d)) return false;
    return true;
  }

  // Starts a committing child; its pid.
  pid_t start(std::uint64_t round) {
    pid_t child = -1;
    if (!write_exact(to_, &round, sizeof round) || !read_exact(from_, &child, sizeof child))
      return -1;
    return child;
  }

  // After the kill: the child's wait status as the helper saw it.
  int reap() {
    const std::uint64_t reap_command = ~std::uint64_t{0};
    int status = -1;
    if (!write_exact(to_, &reap_command, sizeof reap_command) ||
        !read_exact(from_, &status, sizeof status))
      return -1;
    return status;
  }

 private:
  static void serve(int in, int out) {
    std::string folder;
    std::uint64_t count = 0;
    if (!read_text_frame(in, folder) || !read_exact(in, &count, sizeof count)) return;
    std::vector<client::Disk> documents;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string text;
      if (!read_text_frame(in, text)) return;
      auto disk = record::read<client::Disk>(std::string_view(text));
      if (!disk) return;
      documents.push_back(std::move(*disk));
    }
    const pid_t self = ::getpid();
    pid_t child = -1;
    for (std::uint64_t command; read_exact(in, &command, sizeof command);) {
      if (command == ~std::uint64_t{0}) {
        int status = -1;
        ::waitpid(child, &status, 0);
        if (!write_exact(out, &status, sizeof status)) return;
        continue;
      }
      child = ::fork();
      if (child == 0) {
        // Commits until killed; stops on its own if the helper is gone.
        for (std::uint64_t i = command; ::getppid() == self; ++i)
          (void)client::commit_items(folder, documents[i % documents.size()]);
        ::_exit(0);
      }
      if (!write_exact(out, &child, sizeof child)) return;
    }
  }

  int to_ = -1;
  int from_ = -1;
};

// Forked during start-up, while the test process is still small.
Spawner& spawner() {
  static Spawner instance;
  return instance;
}
[[maybe_unused]] const bool spawner_started = (spawner(), true);

constexpr int kRounds = 200;

TEST(EngineCrashSafety, KilledCommitsLeaveOneWholeCommittedDocument) {
  ASSERT_TRUE(spawner().ready());
  testing_support::FakeClock clock;
  // A kill tests the order of write, flush and rename, not the disk: on
  // memory-backed storage a flush costs nothing, so the kills land all over
  // the commit instead of mostly inside a flush.
  const fs::path base =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  auto vault = open_copy(clock, base);
  client::Engine& engine = *vault->engine;
  // Documents large enough that a kill often lands inside a write.
  std::vector<core::Record> bulk;
  for (int i = 0; i < 200; ++i) bulk.push_back(make_record("bulk " + std::to_string(i)));
  ASSERT_TRUE(engine.append_records(bulk));
  std::vector<std::string> documents;
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(engine.save(std::nullopt, 0, make_record("doc " + std::to_string(k))));
    documents.push_back(*client::serialize_items(read_disk(vault->folder)));
  }
  engine.lock();
  const std::set<std::string> committed(documents.begin(), documents.end());
  ASSERT_TRUE(spawner().load(vault->folder, documents));

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int kills = 0;
  for (std::uint64_t round = 0; round < kRounds; ++round) {
    const pid_t child = spawner().start(round);
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const int status = spawner().reap();
    kills += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const std::string now = read_text(vault->folder / "items.json");
    ASSERT_TRUE(committed.count(now)) << "round " << round << ": items.json holds " << now.size()
                                      << " bytes that are no committed document";
  }
  EXPECT_EQ(kills, kRounds);

  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(vault->folder))
    leftovers += e.path().filename().string().rfind(".tmp", 0) == 0;
  RecordProperty("leftover_temporary_files", static_cast<int>(leftovers));

  // Leftover temporary files never disturb a later select, unlock or write.
  const std::size_t count = read_disk(vault->folder).items.size();
  client::Engine later(clock);
  ASSERT_TRUE(later.select(vault->folder));
  auto unlocked = later.unlock(secret(kPassword));
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->count, count);
  ASSERT_TRUE(later.save(std::nullopt, 0, make_record("after the crashes")));
  EXPECT_EQ(later.status().count, count + 1);
}

}  // namespace
