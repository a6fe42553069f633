/*
 * Finds and operates an application's dialogs through the AT-SPI accessibility tree. connect must
 * succeed before the other calls. find_window searches the desktop, application and window levels
 * with a fresh cache, and walk visits a node's descendants. The public functions poll these every
 * 50 ms up to a time bound. Each node obtained is released once used, except the window
 * find_window returns, which its caller releases.
 */
#include "accessibility.hpp"

#include <atspi/atspi.h>

#include <functional>
#include <thread>

namespace e2e::a11y {

namespace {

using Clock = std::chrono::steady_clock;

std::string name_of(AtspiAccessible* node) {
  gchar* name = atspi_accessible_get_name(node, nullptr);
  // A missing name reads as an empty string.
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

AtspiRole role_of(AtspiAccessible* node) {
  return atspi_accessible_get_role(node, nullptr);
}

// Calls `visit` on every node below `node` (depth first, in order).
void walk(AtspiAccessible* node, const std::function<void(AtspiAccessible*)>& visit,
          int depth = 0) {
  // Nodes more than 32 levels below the start are not visited, which bounds the recursion.
  if (depth > 32) return;
  gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (child == nullptr) continue;
    visit(child);
    walk(child, visit, depth + 1);
    // The child is released after its subtree, so visit must not keep it.
    g_object_unref(child);
  }
}

// The first window of the application that `wanted` accepts (a new
// reference), read afresh.
AtspiAccessible* find_window(const std::string& application,
                             const std::function<bool(AtspiAccessible*)>& wanted) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  // Clearing the cache makes names and child lists come from the applications now, not from
  // earlier lookups.
  atspi_accessible_clear_cache(desktop);
  AtspiAccessible* found = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps && found == nullptr; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    // Application names must match exactly.
    if (name_of(app) == application) {
      gint windows = atspi_accessible_get_child_count(app, nullptr);
      for (gint w = 0; w < windows && found == nullptr; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
        if (window == nullptr) continue;
        if (wanted(window)) {
          found = window;
        } else {
          g_object_unref(window);
        }
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

AtspiAccessible* find_alert(const std::string& application) {
  return find_window(application,
                     [](AtspiAccessible* window) { return role_of(window) == ATSPI_ROLE_ALERT; });
}

// Does the action of the first push button named `button` below `node`.
bool press_below(AtspiAccessible* node, const std::string& button) {
  bool pressed = false;
  walk(node, [&](AtspiAccessible* child) {
    // After a successful press the remaining nodes are still visited but ignored; a failed action
    // leaves pressed false, so a later button of the same name is tried.
    if (pressed || role_of(child) != ATSPI_ROLE_PUSH_BUTTON || name_of(child) != button) return;
    if (AtspiAction* action = atspi_accessible_get_action_iface(child)) {
      // Action index 0 is taken as the button's action.
      pressed = atspi_action_do_action(action, 0, nullptr);
      g_object_unref(action);
    }
  });
  return pressed;
}

Alert read(AtspiAccessible* alert) {
  Alert out;
  walk(alert, [&](AtspiAccessible* node) {
    AtspiRole role = role_of(node);
    if (role == ATSPI_ROLE_LABEL) {
      // Labels with empty names are skipped, while buttons are kept even when unnamed.
      if (auto text = name_of(node); !text.empty()) out.texts.push_back(text);
    } else if (role == ATSPI_ROLE_PUSH_BUTTON) {
      out.buttons.push_back(name_of(node));
    }
  });
  return out;
}

}  // namespace

std::expected<void, std::string> connect() {
  // atspi_init gives 0 on a first start and 1 when already initialised; anything larger is treated
  // as failure.
  if (atspi_init() > 1) return std::unexpected(std::string("the accessibility bus is unreachable"));
  return {};
}

std::optional<Alert> wait_for_alert(const std::string& application, std::chrono::seconds bound) {
  auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (AtspiAccessible* alert = find_alert(application)) {
      Alert seen = read(alert);
      g_object_unref(alert);
      if (!seen.buttons.empty()) return seen;  // its content is in place
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

bool wait_for_no_alert(const std::string& application, std::chrono::seconds bound) {
  auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    AtspiAccessible* alert = find_alert(application);
    if (alert == nullptr) return true;
    g_object_unref(alert);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool press(const std::string& application, const std::string& button) {
  // A single look with no waiting, and only alert windows are searched.
  AtspiAccessible* alert = find_alert(application);
  if (alert == nullptr) return false;
  const bool pressed = press_below(alert, button);
  g_object_unref(alert);
  return pressed;
}

bool press_button(const std::string& application, const std::string& button,
                  std::chrono::seconds bound) {
  auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    bool pressed = false;
    // Every window is tried; the search keeps none of them.
    find_window(application, [&](AtspiAccessible* window) {
      // Searches every window, not only alerts; the predicate always answers false, so find_window
      // returns nothing, and pressed stops further presses after the first success.
      pressed = pressed || press_below(window, button);
      return false;
    });
    if (pressed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace e2e::a11y
