#include <gtest/gtest.h>

#include <type_traits>

#include "heap_watch.hpp"
#include "vault_core/secret.hpp"

using core::SecretBytes;
using core::SecretText;

static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretText>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);

TEST(Secret, GrowsKeepsContentAndMovesOwnership) {
  SecretText t;
  for (int i = 0; i < 1000; ++i) t.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(t.size(), 1000u);
  EXPECT_EQ(t.view().substr(0, 3), "abc");
  SecretText moved = std::move(t);
  EXPECT_EQ(moved.size(), 1000u);
  EXPECT_TRUE(t.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.clone(), moved);
}

TEST(Secret, ResizeZeroesNewAndDroppedBytes) {
  SecretBytes b(4);
  for (auto c : b.span()) EXPECT_EQ(c, 0);
  b[0] = 7;
  b[3] = 9;
  b.resize(1);
  b.resize(4);
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[3], 0);  // the dropped byte does not come back
}

TEST(Secret, EqualsComparesContentAndLength) {
  const unsigned char a[] = {1, 2, 3};
  SecretBytes b(a, 3);
  EXPECT_TRUE(b.equals(a));
  EXPECT_FALSE(b.equals(std::span(a, 2)));
  b[2] = 4;
  EXPECT_FALSE(b.equals(a));
}

// The wipe itself, seen in the blocks as they go back to the allocator: every
// way a buffer is released (growth, move-assignment over it, destruction)
// leaves no byte of the secret behind. The plain copy shows the scan sees an
// unwiped block.
TEST(Secret, ReleasedBlocksHoldNoSecret) {
  constexpr std::string_view secret = "Tr0ub4dor&3-horse-staple";
  {
    quillet_testing::FreedMemoryScan scan(secret);
    {
      SecretText grown(secret);
      for (int i = 0; i < 64; ++i) grown.push_back('.');  // reallocates
      SecretBytes moved_over = SecretBytes::from_view(secret);
      moved_over = SecretBytes(8);
      SecretText dropped = grown.clone();
    }
    EXPECT_EQ(scan.hits(), 0u);
  }
  quillet_testing::FreedMemoryScan control(secret);
  auto* plain = new char[secret.size()];
  secret.copy(plain, secret.size());
  delete[] plain;
  EXPECT_EQ(control.hits(), 1u);
}
