#pragma once

// The docked icon's real window in the GTK tests: a main window that holds the focus to keep, and
// a click on the icon that the page must receive.

#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "framework/conformance/gtk_harness.hpp"

namespace vessa::test::conformance {

// "main" on index.html, once it holds the X input focus.
inline framework::Window open_focused_main(App& app, GtkHarness& harness) {
  auto main = open_window(app, "main", "index.html");
  EXPECT_TRUE(eventually(
      [&] {
        (void)main.focus();
        return harness.has_focus("main");
      },
      kWait, std::chrono::milliseconds(20)));
  return main;
}

// The docked icon's window (titled "Kestro") is on the screen, never offered the focus.
inline void expect_unfocusable_docked_icon(GtkHarness& harness) {
  ASSERT_TRUE(eventually([&] { return harness.window_flags("Kestro").has_value(); }, kWait));
  EXPECT_FALSE(harness.window_flags("Kestro")->focusable);
}

// Clicks the docked icon of bounds (200, 200, 76, 76) through `move_to` and `click`, the user's
// pointer: over the tab's anchor (left side, fully revealed: (206, 238)) the proximity loop makes
// the icon clickable, and the page must see the press.
inline void click_docked_icon(GtkHarness& harness, const std::function<void(int, int)>& move_to,
                              const std::function<void()>& click) {
  ASSERT_TRUE(harness.wait_page("docked-icon", page_url("docked-icon.html")));
  ASSERT_TRUE(harness.page_value(
      "docked-icon",
      "(document.addEventListener('pointerdown', function () { window.__clicked = true; }, "
      "true), true)"));
  move_to(206, 238);
  ASSERT_TRUE(eventually(
      [&] {
        auto flags = harness.window_flags("Kestro");
        return flags && !flags->click_through;
      },
      kWait, std::chrono::milliseconds(20)));
  click();
  EXPECT_TRUE(eventually(
      [&] {
        return harness.page_value("docked-icon", "!!window.__clicked") == std::optional<json>(true);
      },
      kWait, std::chrono::milliseconds(20)))
      << "the click reached the icon";
}

}  // namespace vessa::test::conformance
