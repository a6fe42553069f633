// Message dialogs of the program under test, read and pressed over the
// accessibility bus (AT-SPI), as a screen reader would. Start the program
// with a fixed locale so the button names are known ("OK", "Cancel").
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace e2e::a11y {

// Joins the accessibility bus of this session.
std::expected<void, std::string> connect();

// An alert on screen: its texts (primary first) and its buttons, in order.
struct Alert {
  std::vector<std::string> texts;
  std::vector<std::string> buttons;
  bool operator==(const Alert&) const = default;
};

// The alert that `application` (its program name) shows, waited for.
std::optional<Alert> wait_for_alert(const std::string& application, std::chrono::seconds bound);
// Whether `application` shows no alert, waited for.
bool wait_for_no_alert(const std::string& application, std::chrono::seconds bound);
// Presses the alert's button of that name; false when there is none.
bool press(const std::string& application, const std::string& button);

// Presses the button of that name in any window of `application` once it is
// there, waited for; false when none came within the bound.
bool press_button(const std::string& application, const std::string& button,
                  std::chrono::seconds bound);

}  // namespace e2e::a11y
