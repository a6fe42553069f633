/*
 * Holds the account session expiry and the mutex wrapper around Native. A Guard unlocks when
 * destroyed and marks the state poisoned if an exception unwinds through it; after that, lock and
 * try_lock refuse.
 */
#include "desktop/native.hpp"

#include <chrono>

namespace desktop {

void clear_account_session(AccountPart& account) {
  account.clear_item_cache();
  account.save_journal();
  account.drop_session();
  account.clear_last_activity();
}

bool expire_idle_account_session(Native& native) {
  if (!native.account || !native.account->session_unlocked()) return false;
  auto last = native.account->last_activity();
  // A session with no recorded activity never expires here; otherwise it is cleared once the
  // uptime since the last activity reaches account_idle_limit.
  if (!last || native.clock->uptime_now() - *last < account_idle_limit) return false;
  clear_account_session(*native.account);
  return true;
}

Native::Native(const platform::Clock& clock) : clock(&clock) {}

SharedNative::Guard::~Guard() {
  if (owner_ == nullptr) return;
  // A fault that unwinds through the locked section leaves the state unusable.
  if (std::uncaught_exceptions() > exceptions_) owner_->poison();
  owner_->mutex_.unlock();
}

std::expected<SharedNative::Guard, SharedNative::LockFault> SharedNative::lock() {
  mutex_.lock();
  if (poisoned()) {
    mutex_.unlock();
    return std::unexpected(LockFault::poisoned);
  }
  return Guard(this);
}

std::expected<SharedNative::Guard, SharedNative::LockFault> SharedNative::try_lock() {
  // try_lock never waits: a held mutex gives busy at once.
  if (!mutex_.try_lock()) return std::unexpected(LockFault::busy);
  if (poisoned()) {
    mutex_.unlock();
    return std::unexpected(LockFault::poisoned);
  }
  return Guard(this);
}

}  // namespace desktop
