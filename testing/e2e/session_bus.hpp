// The test's session bus as the tests see it from outside the program.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// Whether `name` has an owner on the session bus now.
bool bus_name_owned(const std::string& name);
// The process id of `name`'s owner; 0 when it has none.
unsigned bus_name_owner_pid(const std::string& name);
// Waits until `name` has no owner (the program holding it ended).
bool wait_for_bus_name_gone(const std::string& name, std::chrono::seconds bound);
// Activates an action of a GApplication (the way the desktop runs a menu item).
bool activate_action(const std::string& name, const std::string& object_path,
                     const std::string& action);

}  // namespace e2e
