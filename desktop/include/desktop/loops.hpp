// The two background loops: the vault idle ticker (every second) and the
// account idle loop (every half second), which also keeps the link services
// running exactly while something writable is unlocked. Each turn is a
// function of its own so that tests drive turns on injected clocks.
#pragma once

#include "desktop/native.hpp"

namespace desktop {

// One turn of the vault ticker; skipped when the lock is busy or poisoned.
void idle_lock_turn(SharedNative& shared);
// One turn of the account loop; `self` is handed to a supervisor it starts.
void account_idle_turn(const NativeHandle& self);

// Thread bodies: sleep, then one turn, for ever.
[[noreturn]] void idle_lock_loop(NativeHandle native);
[[noreturn]] void account_idle_loop(NativeHandle native);

}  // namespace desktop
