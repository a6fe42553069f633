/*
 * Runs two background loops over the shared state: every second the vault idle rule and the
 * clipboard deadline, and every 500 ms the account idle rule and the starting or stopping of the
 * link supervisor. Both turns use try_lock and skip a turn when the state is busy or poisoned. The
 * supervisor runs on a detached thread whose token is kept in supervisor_stop.
 */
#include "desktop/loops.hpp"

#include <chrono>
#include <thread>

#include "desktop/jobs.hpp"
#include "desktop/lock_sweep.hpp"

namespace desktop {

namespace {

void start_supervisor(Native& native, const NativeHandle& self) {
  if (!native.link || !native.app_handle || !native.app_handle->has_main_window()) return;
  StopToken token;
  native.supervisor_stop = token;
  // The thread keeps its own copies of the link, the handle and the token, and touches Native only
  // when it relocks at the end.
  std::thread([link = native.link, self, token] {
    link->supervise(self, token);
    // The supervisor's end empties its own slot; a newer token stays.
    auto guard = self->lock();
    if (guard && (*guard)->supervisor_stop == token) (*guard)->supervisor_stop.reset();
  }).detach();
}

void stop_supervisor(Native& native) {
  // Called only while supervisor_running holds, so the slot has a token to take.
  cancel_taken_token(native, *std::exchange(native.supervisor_stop, std::nullopt));
}

bool supervisor_running(const Native& native) {
  return native.supervisor_stop && !native.supervisor_stop->cancelled();
}

}  // namespace

void idle_lock_turn(SharedNative& shared) {
  auto guard = shared.try_lock();
  if (!guard) return;
  Native& native = **guard;
  expire_idle_vault(native);
  clear_clipboard_if_due(native, false);
}

void account_idle_turn(const NativeHandle& self) {
  auto guard = self->try_lock();
  if (!guard) return;
  Native& native = **guard;

  // The account session ends silently after 300 s on the uptime clock; the
  // page learns it at its next account call.
  expire_idle_account_session(native);

  bool unlocked =
      (native.account && native.account->session_unlocked()) || writable_vault_unlocked(native);
  if (unlocked) {
    bool manual = native.browser_settings.manual_start;
    // With manual start off, a stopped or cancelled supervisor is restarted on the next turn; with
    // manual start on, a running one is stopped.
    if (!manual && !supervisor_running(native)) {
      start_supervisor(native, self);
    } else if (manual && supervisor_running(native)) {
      stop_supervisor(native);
    }
  } else {
    native.confirmed_sites.clear();
    if (supervisor_running(native)) stop_supervisor(native);
  }
}

void idle_lock_loop(NativeHandle native) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_lock_turn(*native);
  }
}

void account_idle_loop(NativeHandle native) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    account_idle_turn(native);
  }
}

}  // namespace desktop
