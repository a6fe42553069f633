/*
 * Runs queued tasks on a fixed pool of threads that share one queue, and wraps access to the
 * shared native state so an idle vault expires first. spawn appends under mutex_ and wakes one
 * worker; the destructor sets stopping_, wakes every worker and joins them.
 */
#include "desktop/jobs.hpp"

#include "desktop/lock_sweep.hpp"

namespace desktop {

Runtime::Runtime(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Runtime::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void Runtime::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Empty here only once stopping_ is set, so tasks already queued still run after shutdown
      // begins.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task's own fault must not take the pool thread with it; the task has
    // answered its call already or answers it in its own handler.
    try {
      work();
    } catch (...) {
    }
  }
}

bool expire_idle_vault(Native& native) {
  // Nothing happens unless an engine exists and expire() reports a lock just now.
  if (!native.engine || !native.engine->expire()) return false;
  lock_sweep(native);
  clear_clipboard_if_due(native, true);
  if (native.app_handle) native.app_handle->emit("vault-locked", "null");
  return true;
}

bool writable_vault_unlocked(Native& native) {
  expire_idle_vault(native);
  return native.engine && native.engine->writable_unlocked();
}

Outcome<SharedNative::Guard> lock_native(SharedNative& shared) {
  auto guard = shared.lock();
  if (!guard) return std::unexpected(std::string(poisoned_text));
  expire_idle_vault(**guard);
  return std::move(*guard);
}

}  // namespace desktop
