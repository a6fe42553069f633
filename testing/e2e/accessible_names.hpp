// The accessibility check of a page screen: every visible field, custom
// select button and icon button has an accessible name, and an open modal
// dialog is a dialog named by its title (behind it the page is inert, so
// only the dialog is checked).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "webdriver.hpp"

namespace e2e {

inline void expect_accessible_names(Session& session, const std::string& where) {
  auto ids = session.run(R"JS(
    let n = 0;
    const out = [];
    const scope = document.querySelector('dialog[open]') ?? document;
    if (scope !== document) out.push(scope.id);
    for (const e of scope.querySelectorAll('input, textarea, .cselect-btn, .icon-btn, .round-btn')) {
      if (e.getClientRects().length === 0) continue;
      if (!e.id) e.id = 'e2e-unnamed-' + (n++);
      out.push(e.id);
    }
    return out;
  )JS");
  for (const auto& id : ids) {
    const std::string name = id.get<std::string>();
    auto handle = session.element("#" + name);
    ASSERT_FALSE(handle.empty()) << where << ": " << name;
    EXPECT_NE(session.computed_label(handle), "") << where << ": " << name;
    if (session.run("return document.getElementById('" + name + "').tagName;") == json("DIALOG")) {
      EXPECT_EQ(session.computed_role(handle), "dialog") << where << ": " << name;
    }
  }
}

}  // namespace e2e
