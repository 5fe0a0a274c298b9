// The image, resources, menu and tray commands against what a hostile or careless page sends:
// every bad call is refused with a clear text and changes nothing, the tables stay bounded, ids
// never cross web views, and what a document made goes with it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app_config/context.hpp"
#include "framework/app.hpp"
#include "framework/resource_table.hpp"
#include "framework/sim/sim.hpp"
#include "preload/clipboard/clipboard.hpp"
#include "resource_app.hpp"
#include "support/eventually.hpp"

namespace vessa::framework {
namespace {

using nlohmann::json;

// Builds one small set of resources, records what page and desktop show of it, then sends a table
// of bad calls. A row passes only if the whole refusal text matches and the state read back equals
// the first recording. A new row must therefore be refused completely, or the comparison fails.
TEST(ResourceCommands, BadInputIsRefusedWithAClearTextAndChangesNothing) {
  ResourceApp sim;
  // One by two pixels at four bytes a pixel need exactly the eight bytes listed here.
  const auto image = sim.made("plugin:image|new",
                              {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 1}, {"height", 2}});
  const auto menu = sim.menu_entry("Menu", {{"id", "root"}});
  const auto item = sim.menu_entry("MenuItem", {{"id", "open"}, {"text", "Open"}});
  const auto sub = sim.menu_entry("Submenu", {{"id", "sub"}, {"text", "More"}});
  const auto check = sim.menu_entry("Check", {{"id", "pin"}, {"checked", true}});
  // Stays outside any menu, so the rows can offer it as an entry that is free to be placed. A
  // refusal of a list that holds it must then come from something else in the call.
  const auto loose = sim.menu_entry("MenuItem", {{"id", "loose"}});
  // The rows rely on this nesting: `menu` holds `item` and `sub`, and `sub` holds only `check`.
  // The refusal for position 5 counts that one entry, and the refusals for entries placed already
  // name these parents.
  ASSERT_TRUE(sim.call("plugin:menu|append", {{"rid", menu}, {"items", {item, sub}}}));
  ASSERT_TRUE(sim.call("plugin:menu|append", {{"rid", sub}, {"items", {check}}}));
  const auto tray = sim.made("plugin:tray|new", {{"options", {{"id", "t"}, {"menu", menu}}}});
  // What the page and the desktop hold; the same after every refusal below.
  auto snapshot = [&] {
    // Entries, texts, check state and pixels are read back through the page's own commands, while
    // the tray parts come from the driver. A change that reached only one of the two sides still
    // shows. `at(0)` relies on the tray made above being on the desktop.
    return json{{"items", *sim.call("plugin:menu|items", {{"rid", menu}})},
                {"sub", *sim.call("plugin:menu|items", {{"rid", sub}})},
                {"text", *sim.call("plugin:menu|text", {{"rid", item}})},
                {"checked", *sim.call("plugin:menu|is_checked", {{"rid", check}})},
                {"rgba", *sim.call("plugin:image|rgba", {{"rid", image}})},
                {"trays", sim.driver->page_trays().size()},
                {"tray menu", sim.driver->page_trays().at(0).menu.size()},
                {"tooltip", sim.driver->page_trays().at(0).tooltip}};
  };
  // Recorded once, after the setup, and not taken again between rows. If a row did change
  // something, the rows after it would be compared with the old state too, so the first row
  // reported is the one to look at.
  const json before = snapshot();
  // One byte past the longest text allowed, so the row that uses it tests the edge of the limit
  // and not just some large size.
  const std::string long_text(resources::kMaxText + 1, 'x');
  struct Row {
    // Used only in the failure messages, to tell which row went wrong.
    const char* why;
    std::string command;
    json args;
    std::string text;  // the whole refusal text
  };
  // Ids are known only at run time, so the expected texts are put together from them.
  auto s = [](std::uint64_t v) { return std::to_string(v); };
  // A submenu that is in no menu. Appending `sub` to itself is refused because `sub` already has a
  // parent; only a submenu without one gets as far as the refusal for holding itself. It may be
  // made after the recording because nothing in the recording lists it.
  const auto lone = sim.menu_entry("Submenu", {{"id", "lone"}});
  // A PNG starts with an 8-byte signature and a 25-byte header chunk, 33 bytes in all. Forty bytes
  // keep both whole and stop 7 bytes into the next chunk, so the data is recognised as a PNG and
  // refused for ending early, not as some other format.
  const auto cut = [] {
    auto whole = png(2, 2);
    return std::vector<int>(whole.begin(), whole.begin() + 40);
  }();
  // Several rows sit where two limits meet. 4096 x 4096 passes the range check on both sides but
  // needs 64 MiB, past the 16 MiB for one image, while 4097 x 1 is small but one pixel too wide.
  // Rows that append `loose` with a bad partner show that a list is taken whole or not at all:
  // `loose` alone would fit, yet it must not turn up in `menu`. An entry written as a pair, such
  // as `loose` with "Check", also names the kind the page expects.
  const std::vector<Row> rows = {
      {"no arguments object", "plugin:image|size", json::array({image}),
       "invalid args for plugin:image|size: the arguments must be an object"},
      {"missing width",
       "plugin:image|new",
       {{"rgba", json::array()}, {"height", 1}},
       "invalid args for plugin:image|new: missing `width`"},
      {"width as text",
       "plugin:image|new",
       {{"rgba", json::array()}, {"width", "1"}, {"height", 1}},
       "invalid args for plugin:image|new: `width` must be a whole number from 0 to 4096"},
      {"huge width",
       "plugin:image|new",
       {{"rgba", json::array()}, {"width", 1e300}, {"height", 1}},
       "invalid args for plugin:image|new: `width` must be a whole number from 0 to 4096"},
      {"negative height",
       "plugin:image|new",
       {{"rgba", json::array()}, {"width", 1}, {"height", -1}},
       "invalid args for plugin:image|new: `height` must be a whole number from 0 to 4096"},
      {"no pixels",
       "plugin:image|new",
       {{"rgba", json::array()}, {"width", 0}, {"height", 3}},
       "invalid args for plugin:image|new: the image must have pixels and at most 16 MiB of them"},
      {"too many pixels",
       "plugin:image|new",
       {{"rgba", json::array()}, {"width", 4096}, {"height", 4096}},
       "invalid args for plugin:image|new: the image must have pixels and at most 16 MiB of them"},
      {"short pixels",
       "plugin:image|new",
       {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "invalid args for plugin:image|new: `rgba` must hold width × height × 4 bytes"},
      {"a byte past 255",
       "plugin:image|new",
       {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       "invalid args for plugin:image|new: `rgba` must be a list of at most 4 bytes (0 to 255)"},
      {"not a PNG",
       "plugin:image|from_bytes",
       {{"bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
       "the image is not a PNG"},
      {"a PNG cut short",
       "plugin:image|from_bytes",
       {{"bytes", cut}},
       "the PNG image is damaged: the data ends inside the image"},
      {"a PNG too wide",
       "plugin:image|from_bytes",
       {{"bytes", png(4097, 1)}},
       "the image is too large: at most 4096x4096 pixels and 16 MiB of RGBA"},
      {"unknown id", "plugin:image|size", {{"rid", 987654321}}, "resource id 987654321 not found"},
      {"a negative id",
       "plugin:image|rgba",
       {{"rid", -1}},
       "invalid args for plugin:image|rgba: `rid` must be a resource id"},
      {"an id as text",
       "plugin:resources|close",
       {{"rid", s(image)}},
       "invalid args for plugin:resources|close: `rid` must be a resource id"},
      {"missing id", "plugin:resources|close", json::object(),
       "invalid args for plugin:resources|close: missing `rid`"},
      {"an image is no menu",
       "plugin:menu|items",
       {{"rid", image}},
       "resource " + s(image) + " is of kind Image, not Menu or Submenu"},
      {"the kind the page names is not the id's",
       "plugin:menu|text",
       {{"rid", item}, {"kind", "Check"}},
       "resource " + s(item) + " is of kind MenuItem, not Check"},
      {"an unknown kind",
       "plugin:menu|new",
       {{"kind", "Window"}},
       "invalid args for plugin:menu|new: `kind` must be one of Menu, Submenu, MenuItem, Check, "
       "Predefined and Icon"},
      {"an unknown predefined item",
       "plugin:menu|new",
       {{"kind", "Predefined"}, {"options", {{"item", "Explode"}}}},
       "invalid args for plugin:menu|new: `item` names no predefined item: Explode"},
      {"a text too long",
       "plugin:menu|set_text",
       {{"rid", item}, {"text", long_text}},
       "invalid args for plugin:menu|set_text: `text` must be a text of at most 4096 bytes"},
      {"a text that is no text",
       "plugin:menu|set_text",
       {{"rid", item}, {"text", 7}},
       "invalid args for plugin:menu|set_text: `text` must be a text of at most 4096 bytes"},
      {"a menu has no text",
       "plugin:menu|text",
       {{"rid", menu}},
       "resource " + s(menu) + " is of kind Menu, not a menu entry with a text"},
      {"a menu item is no check",
       "plugin:menu|set_checked",
       {{"rid", item}, {"checked", false}},
       "resource " + s(item) + " is of kind MenuItem, not Check"},
      {"checked as text",
       "plugin:menu|set_checked",
       {{"rid", check}, {"checked", "no"}},
       "invalid args for plugin:menu|set_checked: `checked` must be true or false"},
      {"into an item",
       "plugin:menu|append",
       {{"rid", item}, {"items", {loose}}},
       "resource " + s(item) + " is of kind MenuItem, not Menu or Submenu"},
      {"a submenu in a menu already",
       "plugin:menu|append",
       {{"rid", sub}, {"items", {sub}}},
       "resource " + s(sub) + " is in menu " + s(menu) + " already"},
      {"a submenu into itself",
       "plugin:menu|append",
       {{"rid", lone}, {"items", {lone}}},
       "menu " + s(lone) + " cannot hold itself"},
      {"a menu into a menu",
       "plugin:menu|append",
       {{"rid", sub}, {"items", {menu}}},
       "resource " + s(menu) + " is of kind Menu, not a menu entry"},
      {"an entry in a menu already",
       "plugin:menu|append",
       {{"rid", menu}, {"items", {loose, check}}},
       "resource " + s(check) + " is in menu " + s(sub) + " already"},
      {"an entry named twice",
       "plugin:menu|append",
       {{"rid", menu}, {"items", {loose, loose}}},
       "resource " + s(loose) + " is named twice"},
      {"an entry of the wrong kind",
       "plugin:menu|append",
       {{"rid", menu}, {"items", {{loose, "Check"}}}},
       "resource " + s(loose) + " is of kind MenuItem, not Check"},
      {"past the end",
       "plugin:menu|insert",
       {{"rid", sub}, {"items", {loose}}, {"position", 5}},
       "position 5 is past the end of menu " + s(sub) + " (1 entries)"},
      {"not in the menu",
       "plugin:menu|remove",
       {{"rid", menu}, {"item", loose}},
       "resource " + s(loose) + " is not in menu " + s(menu)},
      {"over another window",
       "plugin:menu|popup",
       {{"rid", menu}, {"window", "announcement"}},
       "plugin:menu|popup works on the calling window only"},
      {"at a point far away",
       "plugin:menu|popup",
       {{"rid", menu}, {"at", {{"x", 1e300}, {"y", 0}}}},
       "invalid args for plugin:menu|popup: `at` must be {\"x\", \"y\"} in pixels of the window"},
      {"at a point without y",
       "plugin:menu|popup",
       {{"rid", menu}, {"at", {{"x", 3}}}},
       "invalid args for plugin:menu|popup: `at` must be {\"x\", \"y\"} in pixels of the window"},
      {"the window menu of another window",
       "plugin:menu|set_as_window_menu",
       {{"rid", menu}, {"window", "announcement"}},
       "plugin:menu|set_as_window_menu works on the calling window only"},
      {"a tray id taken",
       "plugin:tray|new",
       {{"options", {{"id", "t"}}}},
       "a tray icon with id t exists already"},
      {"a tray icon of a menu",
       "plugin:tray|new",
       {{"options", {{"id", "u"}, {"icon", menu}}}},
       "resource " + s(menu) + " is of kind Menu, not Image"},
      {"a tray menu of an item",
       "plugin:tray|set_menu",
       {{"rid", tray}, {"menu", item}},
       "resource " + s(item) + " is of kind MenuItem, not Menu or Submenu"},
      {"visible as text",
       "plugin:tray|set_visible",
       {{"rid", tray}, {"visible", "yes"}},
       "invalid args for plugin:tray|set_visible: `visible` must be true or false"},
      {"a menu is no tray",
       "plugin:tray|set_tooltip",
       {{"rid", menu}, {"tooltip", "x"}},
       "resource " + s(menu) + " is of kind Menu, not TrayIcon"},
      {"options that are no object",
       "plugin:tray|new",
       {{"options", "t"}},
       "invalid args for plugin:tray|new: `options` must be an object"},
  };
  for (const auto& row : rows) {
    auto answer = sim.call(row.command, row.args);
    // Comparing with a refusal fails both when the call is answered and when it is refused with
    // another text; the message shows which of the two happened.
    EXPECT_EQ(answer, refusal(row.text)) << row.why << ": " << shown(answer);
    EXPECT_EQ(snapshot(), before) << row.why << " changed something";
  }
  // A message whose numbers are no JSON never reaches a body.
  auto nan = sim.driver->invoke_text(
      "main", R"({"cmd":"plugin:image|size","callback":1,"args":{"rid":NaN}})");
  // `invoke_text` returns a bare future without the time limit that `call` applies, so the wait is
  // done here. Without it, `get` would block the test for good if no answer came. The message is
  // written as raw text because the JSON library writes a NaN number as null.
  ASSERT_EQ(nan.wait_for(vessa::test::kHangGuard), std::future_status::ready);
  EXPECT_FALSE(nan.get());
  // A desktop that refuses a change leaves the icon and the page's state as they were.
  sim.driver->fail_operation("page_tray_update", "the tray host is gone");
  // The arguments are valid, so the desktop's error is the only reason to refuse, and its text
  // must reach the page as it is.
  EXPECT_EQ(sim.call("plugin:tray|set_tooltip", {{"rid", tray}, {"tooltip", "new"}}),
            refusal("the tray host is gone"));
  sim.driver->fail_operation("page_tray_update", std::nullopt);
  // The recording includes the tooltip, so a "new" left behind by the failed update would show
  // here.
  EXPECT_EQ(snapshot(), before);
}

// Sends 100 batches of 1000 calls, 100000 in all. With the bound of 1024 named in the refusal, the
// first batch fits, 24 calls of the second still succeed, and the other 98976 are refused.
TEST(ResourceCommands, APageThatMakesImagesWithoutEndIsRefusedPastTheBound) {
  ResourceApp sim;
  // Four bytes an image keep the total at 4 KiB for 1024 of them, far below the 64 MiB limit on
  // pixels, so the limit on the count is the one reached.
  const json one = {{"rgba", {9, 9, 9, 9}}, {"width", 1}, {"height", 1}};
  const Answer past = refusal("too many resources: a page holds at most 1024 at a time");
  std::size_t made = 0, refused = 0;
  // The id of the first image made, kept for the close further down; 0 means none has been made
  // yet.
  std::uint64_t first = 0;
  // Sent a thousand at a time without waiting, as a page's loop would.
  for (int batch = 0; batch < 100; ++batch) {
    // The futures are kept and read only after the whole batch is sent. `call` would wait for one
    // answer before sending the next, and the calls would not pile up.
    std::vector<std::future<Answer>> answers;
    answers.reserve(1000);
    for (int i = 0; i < 1000; ++i)
      answers.push_back(sim.driver->invoke("main", "plugin:image|new", one));
    for (auto& pending : answers) {
      // Stops the test at the first answer that fails to come, instead of waiting out the time
      // limit for call after call.
      ASSERT_EQ(pending.wait_for(vessa::test::kHangGuard), std::future_status::ready);
      auto answer = pending.get();
      if (answer) {
        ++made;
        if (!first) first = answer->get<std::uint64_t>();
      } else {
        // Checks the reason as well, since a call that failed for something else would otherwise
        // be counted as refused by the bound.
        ASSERT_EQ(answer, past) << shown(answer);
        ++refused;
      }
    }
  }
  EXPECT_EQ(made, resources::kMaxResources);
  EXPECT_EQ(refused, 100000 - resources::kMaxResources);
  // Every kind counts against the same bound; another web view has a table of its own.
  EXPECT_EQ(sim.call("plugin:menu|new", {{"kind", "Menu"}}), past);
  // The same call that is refused for "main" succeeds here while the table of "main" is still
  // full.
  EXPECT_TRUE(sim.call("plugin:image|new", one, "announcement"));
  // Closing one makes room for one.
  ASSERT_TRUE(sim.call("plugin:resources|close", {{"rid", first}}));
  EXPECT_TRUE(sim.call("plugin:image|new", one));
  EXPECT_EQ(sim.call("plugin:image|new", one), past);
}

// Tests the limit on pixel bytes apart from the one on the count: four images are far fewer than
// 1024 resources, so the refusals here can only come from the size of the data.
TEST(ResourceCommands, ImageBytesAreBoundedPerWebView) {
  ResourceApp sim;
  // 2048 x 2048 pixels decode to 16 MiB each: four fill a page's 64 MiB.
  const json big = {{"bytes", png(2048, 2048)}};
  // Both limits include their end value. Each image has exactly the 16 MiB allowed for one, and
  // the fourth brings the total to exactly 64 MiB, which must still be accepted.
  for (int i = 0; i < 4; ++i) {
    auto answer = sim.call("plugin:image|from_bytes", big);
    ASSERT_TRUE(answer) << i << ": " << answer.error();
  }
  const Answer full =
      refusal("too much image data: a page holds at most 64 MiB of pixels at a time");
  // After the large image, a single pixel of 4 bytes is tried as well: with the total at the limit
  // there is no room left even for that.
  EXPECT_EQ(sim.call("plugin:image|from_bytes", big), full);
  EXPECT_EQ(sim.call("plugin:image|new", {{"rgba", {1, 1, 1, 1}}, {"width", 1}, {"height", 1}}),
            full);
  EXPECT_TRUE(sim.call("plugin:image|from_bytes", big, "announcement"));
}

TEST(ResourceCommands, IdsOfAnotherWebViewAreUnknownThere) {
  ResourceApp sim;
  const auto image =
      sim.made("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  const auto menu = sim.made("plugin:menu|new", {{"kind", "Menu"}});
  const auto tray = sim.made("plugin:tray|new", {{"options", {{"id", "mine"}}}});
  // Made by the other page, for the attempt below to append it to a menu of "main".
  const auto theirs = sim.made("plugin:menu|new", {{"kind", "MenuItem"}}, "announcement");
  // Every call here is valid for "main", so when "announcement" sends it the id is the only thing
  // to refuse. Closing, opening a popup and hiding the tray would leave traces, which the checks
  // at the end look for.
  const std::vector<std::pair<std::string, json>> calls = {
      {"plugin:image|size", {{"rid", image}}},
      {"plugin:resources|close", {{"rid", image}}},
      {"plugin:menu|items", {{"rid", menu}}},
      {"plugin:menu|popup", {{"rid", menu}}},
      {"plugin:tray|set_visible", {{"rid", tray}, {"visible", false}}},
  };
  for (const auto& [command, args] : calls) {
    // `args` is a const reference, and reading an absent key of a const JSON object is undefined,
    // so every entry in the list needs a `rid`.
    auto rid = args["rid"].get<std::uint64_t>();
    // The text is the same as for an id that was never given out, so a page cannot tell from it
    // that another page holds that id.
    EXPECT_EQ(sim.call(command, args, "announcement"),
              refusal(fmt::format("resource id {} not found", rid)))
        << command;
  }
  // Looking up a tray by its name is no error when the page has none: the call succeeds with null,
  // and the removal below succeeds with false. Both must answer as if the other page's tray did
  // not exist.
  EXPECT_EQ(sim.call("plugin:tray|get_by_id", {{"id", "mine"}}, "announcement"), Answer(nullptr));
  EXPECT_EQ(sim.call("plugin:tray|remove_by_id", {{"id", "mine"}}, "announcement"), Answer(false));
  // Nor may a page put another page's entry into its menu.
  EXPECT_EQ(sim.call("plugin:menu|append", {{"rid", menu}, {"items", {theirs}}}),
            refusal(fmt::format("resource id {} not found", theirs)));
  // All still there for their own page.
  EXPECT_EQ(sim.call("plugin:image|size", {{"rid", image}}),
            Answer(json{{"width", 1}, {"height", 1}}));
  // A tray that is found is answered as its resource id, the same one that `new` gave.
  EXPECT_EQ(sim.call("plugin:tray|get_by_id", {{"id", "mine"}}), Answer(json(tray)));
  ASSERT_EQ(sim.driver->page_trays().size(), 1u);
  // Shows that the other page's `set_visible` with false had no effect, and the next check shows
  // the same for its popup.
  EXPECT_TRUE(sim.driver->page_trays()[0].visible);
  EXPECT_TRUE(sim.driver->popups().empty());
}

// Covers the two ways a page can end, by moving to another document and by its window closing. One
// tray from each of two pages shows that only the ending page's resources go.
TEST(ResourceCommands, WhatADocumentMadeGoesWithTheDocumentAndTheWindow) {
  ResourceApp sim;
  const auto image =
      sim.made("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  (void)sim.made("plugin:tray|new", {{"options", {{"id", "a"}}}});
  (void)sim.made("plugin:tray|new", {{"options", {{"id", "b"}}}}, "announcement");
  ASSERT_EQ(sim.driver->page_trays().size(), 2u);
  // The page moves on: its tray icon leaves the desktop at once, its ids are unknown to the next.
  sim.driver->set_url("main", "vessa://localhost/offline.html");
  // Read without polling: the icon must be gone by the time `set_url` returns.
  ASSERT_EQ(sim.driver->page_trays().size(), 1u);
  EXPECT_EQ(sim.driver->page_trays()[0].id, "b");
  // The label is still "main" but the document is new, so an id belongs to the document that made
  // it and not to the window.
  EXPECT_EQ(sim.call("plugin:image|size", {{"rid", image}}),
            refusal(fmt::format("resource id {} not found", image)));
  EXPECT_EQ(sim.call("plugin:tray|get_by_id", {{"id", "a"}}), Answer(nullptr));
  // The window goes: so does what its page made.
  auto other = sim.app->get_window("announcement");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->close());
  // Again no polling, so the tray of the closed window must be gone once `close` has returned.
  EXPECT_TRUE(sim.driver->page_trays().empty());
}

// Follows picks from a popup and from a tray menu to the `vessa:menu` event of the page that made
// the entries, then checks that a pick made after that page has gone is dropped.
TEST(ResourceCommands, AChosenEntryReachesThePageThatMadeIt) {
  ResourceApp sim;
  ASSERT_TRUE(sim.call("plugin:event|listen", {{"event", "vessa:menu"}, {"handler", 1}}));
  const auto menu = sim.made("plugin:menu|new", {{"kind", "Menu"}});
  const auto check = sim.menu_entry("Check", {{"id", "pin"}, {"text", "Pin"}});
  const auto item = sim.menu_entry("MenuItem", {{"id", "open"}, {"text", "Open"}});
  // The order given here is the order shown, so `check` is entry 0 and `item` entry 1 in the popup
  // and in the tray menu below.
  ASSERT_TRUE(sim.call("plugin:menu|append", {{"rid", menu}, {"items", {check, item}}}));
  ASSERT_TRUE(sim.call("plugin:menu|popup", {{"rid", menu}, {"at", {{"x", 10}, {"y", 20}}}}));
  auto popups = sim.driver->popups();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].label, "main");
  EXPECT_EQ(popups[0].at, (PhysicalPoint{10, 20}));
  ASSERT_EQ(popups[0].menu.size(), 2u);
  EXPECT_EQ(popups[0].menu[0].kind, PageMenuEntry::Kind::check);
  EXPECT_EQ(popups[0].menu[1].text, "Open");
  // A check entry the user picks changes its state, and the page hears of it.
  ASSERT_TRUE(sim.driver->choose_popup_entry(0, check));
  // The entry was made without a `checked` option, so the true answer comes from the pick and not
  // from the setup.
  EXPECT_EQ(sim.call("plugin:menu|is_checked", {{"rid", check}}), Answer(true));
  // A tray icon's menu follows the page's changes, once the calls waiting with them have run.
  (void)sim.made("plugin:tray|new", {{"options", {{"id", "t"}, {"menu", menu}}}});
  ASSERT_TRUE(sim.call("plugin:menu|set_text", {{"rid", item}, {"text", "Open…"}}));
  // The answer to `set_text` may come before the tray is updated, so the desktop is polled until
  // the new text shows. Reading it straight away could still find "Open".
  ASSERT_TRUE(test::eventually([&] {
    auto trays = sim.driver->page_trays();
    return trays.size() == 1 && trays[0].menu.size() == 2 && trays[0].menu[1].text == "Open…";
  }));
  EXPECT_EQ(sim.driver->page_trays().at(0).menu[1].text, "Open…");
  // The tray was made after the popup pick, so its copy of the menu must carry the state that pick
  // set.
  EXPECT_TRUE(sim.driver->page_trays().at(0).menu[0].checked);
  ASSERT_TRUE(sim.driver->choose_page_tray_entry("t", item));
  // One event for each pick, in the order they were made, although one came from a popup and the
  // other from a tray. Each carries the `id` the page chose and the `rid` of the entry.
  auto events = sim.driver->events("main");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (std::pair<std::string, json>{"vessa:menu", {{"id", "pin"}, {"rid", check}}}));
  EXPECT_EQ(events[1],
            (std::pair<std::string, json>{"vessa:menu", {{"id", "open"}, {"rid", item}}}));
  // Once the page has gone, a late pick of its popup reaches nobody, not even the next page that
  // listens for the same event.
  sim.driver->set_url("main", "vessa://localhost/offline.html");
  ASSERT_TRUE(sim.call("plugin:event|listen", {{"event", "vessa:menu"}, {"handler", 2}}));
  // The driver still accepts the pick, as the popup opened by the former page is still in its
  // list, so the event has to be dropped after this point.
  ASSERT_TRUE(sim.driver->choose_popup_entry(0, item));
  // Empty also means that the two events of the former page no longer count for "main"; only
  // events of the new document would be listed here.
  EXPECT_TRUE(sim.driver->events("main").empty());
}

}  // namespace
}  // namespace vessa::framework
