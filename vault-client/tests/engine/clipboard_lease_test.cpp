/*
 * Checks that a clipboard lease's digest depends only on the copied text, and that its deadline is
 * the fake clock's wall time at creation plus the lease length.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fake_clock.hpp"
#include "vault_client/clipboard_lease.hpp"

namespace {

using client::ClipboardLease;

TEST(ClipboardLease, DigestOfTheTextAndDeadlineOnTheWallClock) {
  testing_support::FakeClock clock;
  const auto made_at = clock.wall_now();
  const auto a = ClipboardLease::make("hunter2", std::chrono::seconds(30), clock);
  clock.advance(std::chrono::seconds(5));
  const auto b = ClipboardLease::make("hunter2", std::chrono::seconds(30), clock);
  const auto c = ClipboardLease::make("hunter3", std::chrono::seconds(30), clock);

  // a and b hold the same text but were made 5 s apart, so equal digests show that the creation
  // time does not enter the digest.
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_NE(a.digest, c.digest);
  EXPECT_EQ(a.deadline, made_at + std::chrono::seconds(30));
  // b was made 5 s after made_at with a 30 s lease, so its deadline is 5 + 30 = 35 s after
  // made_at.
  EXPECT_EQ(b.deadline, made_at + std::chrono::seconds(35));
  // SHA-256("abc"), FIPS 180-2.
  const auto abc = ClipboardLease::make("abc", std::chrono::seconds(30), clock);
  EXPECT_EQ(abc.digest[0], 0xba);
  EXPECT_EQ(abc.digest[31], 0xad);
}

}  // namespace
