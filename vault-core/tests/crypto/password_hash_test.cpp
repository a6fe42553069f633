// The password derivation's working memory: wiped before it is unmapped, one
// region per thread, a clean "kdf_error" when no memory can be had, and the
// same keys where the process may not have huge pages.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "crypto_test_support.hpp"
#include "expect_error.hpp"
#include "root_key_fixture.hpp"
#include "vault_core/password_hash.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

using crypto_test::bytes;
using crypto_test::to_hex;
namespace f = crypto_test::root_key_fixture;

// What the inspector saw of the working memory, across all threads.
std::atomic<int> g_seen{0};
std::atomic<int> g_dirty{0};
std::atomic<int> g_misaligned{0};
std::atomic<const unsigned char*> g_last{nullptr};

void inspect(std::span<const unsigned char> memory) {
  g_seen.fetch_add(1);
  g_last = memory.data();
  if (memory.size() != core::kPasswordHashMemoryBytes ||
      std::any_of(memory.begin(), memory.end(), [](unsigned char b) { return b != 0; }))
    g_dirty.fetch_add(1);
  // Huge pages need a 2 MiB boundary; a plain mapping would only be 4 KiB aligned.
  if (reinterpret_cast<std::uintptr_t>(memory.data()) % (2u * 1024 * 1024) != 0)
    g_misaligned.fetch_add(1);
}

std::string root_key_hex() {
  auto root = core::derive_root_key(bytes(f::kPassword), f::kDeviceSecret, f::kSalt);
  return root ? to_hex(root->span()) : "error: " + root.error().code;
}

class WorkMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = g_dirty = g_misaligned = 0;
    core::detail::set_work_memory_inspector(&inspect);
  }
  void TearDown() override { core::detail::set_work_memory_inspector(nullptr); }
};

#if defined(__linux__) && defined(__LP64__)
TEST_F(WorkMemory, IsWipedBeforeUnmappingAndSitsOnAHugePageBoundary) {
  EXPECT_EQ(root_key_hex(), f::kRootKeyHex);
  EXPECT_EQ(g_seen, 1);
  EXPECT_EQ(g_dirty, 0);
  EXPECT_EQ(g_misaligned, 0);
}

TEST_F(WorkMemory, TwoThreadsDeriveAtOnceEachWithItsOwnWipedRegion) {
  std::string first, second;
  std::thread other([&] { second = root_key_hex(); });
  first = root_key_hex();
  other.join();
  EXPECT_EQ(first, f::kRootKeyHex);
  EXPECT_EQ(second, f::kRootKeyHex);
  EXPECT_EQ(g_seen, 2);
  EXPECT_EQ(g_dirty, 0);
}

bool mapped(const unsigned char* address) {
  unsigned char resident = 0;
  return mincore(const_cast<unsigned char*>(address), 4096, &resident) == 0;
}

TEST_F(WorkMemory, ARunKeepsOneWipedRegionForItsDerivationsAndUnmapsItWhenItEnds) {
  const unsigned char* region = nullptr;
  {
    const core::DerivationRun run;
    EXPECT_EQ(root_key_hex(), f::kRootKeyHex);
    region = g_last;
    {
      const core::DerivationRun nested;
      EXPECT_EQ(root_key_hex(), f::kRootKeyHex);
    }
    EXPECT_TRUE(mapped(region)) << "the inner run's end must not take the outer run's region";
    EXPECT_EQ(root_key_hex(), f::kRootKeyHex);
    EXPECT_EQ(g_last.load(), region);
    EXPECT_TRUE(mapped(region));
  }
  EXPECT_FALSE(mapped(region));
  EXPECT_EQ(g_seen, 3);
  EXPECT_EQ(g_dirty, 0);

  // Outside a run the region goes back as soon as the derivation ends.
  EXPECT_EQ(root_key_hex(), f::kRootKeyHex);
  EXPECT_FALSE(mapped(g_last.load()));
}

// The process's current data size in bytes (VmData), which the limit below
// must leave room above.
rlim_t current_data_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Run in a child process: each exits 0 when the derivation behaved.
[[noreturn]] void derive_without_room_for_working_memory() {
  // Room for small allocations, none for 64 MiB of working memory.
  const rlim_t limit = current_data_bytes() + 16u * 1024 * 1024;
  const rlimit data{limit, limit};
  if (setrlimit(RLIMIT_DATA, &data) != 0) _exit(2);
  _exit(root_key_hex() == "error: kdf_error" ? 0 : 1);
}

[[noreturn]] void derive_without_huge_pages() {
  if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) _exit(2);
  _exit(root_key_hex() == f::kRootKeyHex ? 0 : 1);
}

TEST(WorkMemoryDeathTest, NoMemoryToBeHadIsAKdfErrorNotACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(derive_without_room_for_working_memory(), ::testing::ExitedWithCode(0), "");
}

TEST(WorkMemoryDeathTest, WithoutHugePagesTheKeyIsTheSame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(derive_without_huge_pages(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(PasswordKey, RefusesASaltArgon2idCannotTake) {
  EXPECT_ERROR(core::derive_password_key("label", bytes("password"), {}, bytes("short")),
               "kdf_error");
}

}  // namespace
