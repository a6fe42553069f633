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

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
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
    int to[2], from[2], first[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0 || ::pipe(first) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      ::close(to[1]);
      ::close(from[0]);
      ::close(first[0]);
      serve(to[0], from[1], first[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    ::close(first[1]);
    to_ = to[1];
    from_ = from[0];
    first_ = first[0];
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

  // Asks for a committing child, then reads its pid (several helpers work
  // at once between the two calls).
  bool start(std::uint64_t round) { return write_exact(to_, &round, sizeof round); }
  pid_t started() {
    pid_t child = -1;
    return read_exact(from_, &child, sizeof child) ? child : -1;
  }
  // Waits until the child has finished its first commit: its slow start
  // (copying pages after the fork) is then behind it, and a kill lands in
  // commits running at full speed.
  bool committed_once() {
    char c;
    return read_exact(first_, &c, 1);
  }

  // After the kill: asks for, then reads, the child's wait status.
  bool reap() {
    const std::uint64_t reap_command = ~std::uint64_t{0};
    return write_exact(to_, &reap_command, sizeof reap_command);
  }
  int reaped() {
    int status = -1;
    return read_exact(from_, &status, sizeof status) ? status : -1;
  }

 private:
  static void serve(int in, int out, int first) {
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
    // Warm up once here (random source, allocator, serialisation), so that
    // children start committing at full speed.
    for (const auto& d : documents) (void)client::serialize_items(d);
    unsigned char warm[16];
    core::random_bytes(warm);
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
        for (std::uint64_t i = command; ::getppid() == self; ++i) {
          (void)client::commit_items(folder, documents[i % documents.size()]);
          if (i == command && !write_exact(first, "1", 1)) break;
        }
        ::_exit(0);
      }
      if (!write_exact(out, &child, sizeof child)) return;
    }
  }

  int to_ = -1;
  int from_ = -1;
  int first_ = -1;
};

// Forked during start-up, while the test process is still small; each one
// works on its own copy of the vault, so that their kills run side by side.
constexpr std::size_t kHelpers = 4;
constexpr int kRounds = 50;  // 200 kills in all

std::array<Spawner, kHelpers>& spawners() {
  static std::array<Spawner, kHelpers> helpers;
  return helpers;
}
[[maybe_unused]] const bool spawners_started = (spawners(), true);

TEST(EngineCrashSafety, KilledCommitsLeaveOneWholeCommittedDocument) {
  for (auto& helper : spawners()) ASSERT_TRUE(helper.ready());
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
  for (int i = 0; i < 60; ++i) bulk.push_back(make_record("bulk " + std::to_string(i)));
  ASSERT_TRUE(engine.append_records(bulk));
  std::vector<std::string> documents;
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(engine.save(std::nullopt, 0, make_record("doc " + std::to_string(k))));
    documents.push_back(*client::serialize_items(read_disk(vault->folder)));
  }
  engine.lock();
  const std::set<std::string> committed(documents.begin(), documents.end());
  std::vector<std::unique_ptr<TempDir>> copies;
  std::vector<fs::path> folders;
  for (auto& helper : spawners()) {
    copies.push_back(std::make_unique<TempDir>(base));
    folders.push_back(copy_folder(vault->folder, copies.back()->path()));
    ASSERT_TRUE(helper.load(folders.back(), documents));
  }

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 6000);  // a few commits
  int kills = 0;
  std::set<std::string> seen;  // the children really commit: several documents show up
  for (std::uint64_t round = 0; round < kRounds; ++round) {
    std::array<std::pair<int, pid_t>, kHelpers> victims{};
    for (auto& helper : spawners()) ASSERT_TRUE(helper.start(round));
    for (std::size_t h = 0; h < kHelpers; ++h) {
      victims[h] = {delay_us(random), spawners()[h].started()};
      ASSERT_GT(victims[h].second, 0);
    }
    for (auto& helper : spawners()) ASSERT_TRUE(helper.committed_once());
    std::sort(victims.begin(), victims.end());
    int slept = 0;
    for (const auto& [at, child] : victims) {
      ::usleep(static_cast<useconds_t>(at - slept));
      slept = at;
      ASSERT_EQ(::kill(child, SIGKILL), 0);
    }
    for (auto& helper : spawners()) ASSERT_TRUE(helper.reap());
    for (std::size_t h = 0; h < kHelpers; ++h) {
      const int status = spawners()[h].reaped();
      kills += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      const std::string now = read_text(folders[h] / "items.json");
      seen.insert(now);
      ASSERT_TRUE(committed.count(now)) << "round " << round << ": items.json holds " << now.size()
                                        << " bytes that are no committed document";
    }
  }
  EXPECT_EQ(kills, static_cast<int>(kHelpers) * kRounds);
  EXPECT_GT(seen.size(), 3u);

  std::size_t leftovers = 0;
  for (const auto& folder : folders)
    for (const auto& e : fs::directory_iterator(folder))
      leftovers += e.path().filename().string().rfind(".tmp", 0) == 0;
  RecordProperty("leftover_temporary_files", static_cast<int>(leftovers));

  // Leftover temporary files never disturb a later select, unlock or write.
  const fs::path folder = folders[0];
  const std::size_t count = read_disk(folder).items.size();
  client::Engine later(clock);
  ASSERT_TRUE(later.select(folder));
  auto unlocked = later.unlock(secret(kPassword));
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->count, count);
  ASSERT_TRUE(later.save(std::nullopt, 0, make_record("after the crashes")));
  EXPECT_EQ(later.status().count, count + 1);
}

}  // namespace
