// The local vault engine of the client library behind the shell's engine
// seam. Commands that need the whole engine reach it through `local_engine`.
#pragma once

#include <memory>

#include "desktop/native.hpp"
#include "vault_client/engine.hpp"

namespace desktop {

std::unique_ptr<VaultEngine> make_engine_vault(const platform::Clock& clock);

// The engine inside `Native`, when it is the client library's engine.
client::Engine* local_engine(Native& native);

// The engine's status after the idle rule with its sweep and event, so that an
// idle session is never dropped silently by the status call itself.
client::VaultStatus vault_status(Native& native);

}  // namespace desktop
