/*
 * Walks a page in each window through one ordered list of commands and checks every answer, under
 * an access table built from the application's own entries. Each step makes its arguments from a
 * shared Walk of resource ids, and its check stores the new ids there, so later steps depend on
 * earlier ones having passed. The same list runs from labels without a grant, where only the
 * refusal is compared. A second test builds a small menu step by step and waits for it to show.
 * Both tests run inside run_app and reach the pages through the harness, which is what varies by
 * backend.
 */
#pragma once

// The framework's image, resources, menu and tray commands as pages call them, on every backend:
// a typed suite beside FrameworkConformance, instantiated by sim_test.cpp and gtk_test.cpp with
// the same harnesses. The access table is the application's own for these commands, so every
// window label it grants them to is tried, and labels it does not grant them to are refused.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/app_config.hpp"
#include "framework/conformance/conformance.hpp"

namespace vessa::test::conformance {

// The bar at the end of each prefix is part of the match, so a name such as "plugin:menubar|x"
// stays out. substr from 0 shortens itself to the length of the command, so a name shorter than
// the prefix compares unequal and does not throw.
inline bool resource_family(std::string_view command) {
  for (std::string_view prefix :
       {"plugin:image|", "plugin:resources|", "plugin:menu|", "plugin:tray|"}) {
    if (command.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// The four families' names the application grants, with the windows whose local pages may call
// each.
struct Granted {
  // One name for each matching list, in table order and with duplicates kept, so that the count
  // checked in the test would show a command listed twice.
  std::vector<std::string> names;
  std::set<std::string> local_windows;  // the same for every name of the families
};

// Call this from a running test: a family name whose windows differ from the others is recorded as
// a failure, and the collecting goes on.
inline Granted granted_resource_commands() {
  Granted out;
  for (const auto& list : app_config::access_table()) {
    if (!resource_family(list.command)) continue;
    out.names.emplace_back(list.command);
    std::set<std::string> windows;
    for (const auto& entry : list.entries) {
      // A label granted only through entries that are not local is left out here, and the test
      // then expects a refusal from it.
      if (!entry.local) continue;
      for (auto w : entry.windows) windows.emplace(w);
    }
    // The first set that is not empty becomes the reference for the rest. With {main} first and
    // {main, splash} next, the second command fails the check below and is named in the message.
    if (out.local_windows.empty()) out.local_windows = windows;
    EXPECT_EQ(windows, out.local_windows) << list.command << " is granted to other windows";
  }
  return out;
}

// The application's entries for the four families, and the suite's own commands for every window.
inline std::unique_ptr<framework::CommandAccessTable> resource_access_table() {
  // Entries are gathered under the command's name, so two lists for one command would add up and
  // not replace each other.
  std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
  for (const auto& list : app_config::access_table()) {
    // Unlike granted_resource_commands, this keeps the entries that are not local too, so the
    // refused labels are tried against the full grants.
    if (!resource_family(list.command)) continue;
    for (const auto& e : list.entries) {
      seed[std::string(list.command)].push_back(
          {e.local, std::string(e.url_pattern),
           std::vector<std::string>(e.windows.begin(), e.windows.end()),
           std::vector<std::string>(e.webviews.begin(), e.webviews.end())});
    }
  }
  for (const char* name : {"conformance_report", "plugin:event|listen", "plugin:event|unlisten"})
    seed[name].push_back({true, "", {"*"}, {"*"}});
  // The callback answers nullopt for whatever name it is asked about, so it adds nothing to the
  // seed.
  auto table = framework::CommandAccessTable::build(
      std::move(seed), [](std::string_view) { return std::optional<std::vector<std::string>>(); });
  // The message, and with it table.error(), is evaluated only when the check fails, so the error
  // is not read from a good table. A failed build gives the caller a null table after the recorded
  // failure.
  EXPECT_TRUE(table) << table.error();
  return table ? std::move(*table) : nullptr;
}

// A 1 × 1 PNG of the pixel (16, 32, 48, 255).
inline const std::vector<int> kOnePixelPng = {
    137, 80,  78,  71,  13, 10,  26,  10, 0,  0,  0,  13,  73,  72,  68,  82, 0, 0,
    0,   1,   0,   0,   0,  1,   8,   6,  0,  0,  0,  31,  21,  196, 137, 0,  0, 0,
    13,  73,  68,  65,  84, 120, 156, 99, 16, 80, 48, 248, 15,  0,   2,   4,  1, 96,
    141, 188, 187, 113, 0,  0,   0,   0,  73, 69, 78, 68,  174, 66,  96,  130};

template <typename H>
class ResourceConformance : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so each one starts with its own harness.
  H harness;
};

TYPED_TEST_SUITE_P(ResourceConformance);
// Lets a source file include this header without instantiating the suite, which GoogleTest would
// otherwise report as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ResourceConformance);

// One page's walk through every name of the four families: each answers its own shape, in the
// window's page, with the ids the earlier steps handed out.
struct Walk {
  // Reading a name that no step has stored inserts it as 0. That is what the refused windows send,
  // since no check runs there to store an id.
  std::map<std::string, std::uint64_t> rid;  // by the step's name for it
};
struct Step {
  std::string command;
  // Called just before the command is sent, because the ids it needs are known only once the
  // earlier steps have been answered. It takes a mutable Walk because reading the map may insert.
  std::function<json(Walk&)> args;
  // Empty when the answer has the command's shape; else what is wrong.
  std::function<std::string(const Answer&, Walk&)> check;
};

// Gives an empty string on a match. If true was wanted and false came, the text is "answered
// false, not true".
inline std::string expect_value(const Answer& a, const json& want) {
  if (!a) return "refused: " + a.error().dump();
  return *a == want ? "" : "answered " + a->dump() + ", not " + want.dump();
}
// A resource id, kept as `name`.
inline std::function<std::string(const Answer&, Walk&)> keep_rid(std::string name) {
  // The name is captured by copy because the returned check outlives this call.
  return [name](const Answer& a, Walk& w) -> std::string {
    if (!a) return "refused: " + a.error().dump();
    // Zero is turned down, so a kept id is distinct from the 0 that an unstored name reads as. The
    // JSON type has to be unsigned, so a value held as a signed integer fails even when it is
    // positive.
    if (!a->is_number_unsigned() || a->get<std::uint64_t>() == 0)
      return "answered " + a->dump() + ", not a resource id";
    w.rid[name] = a->get<std::uint64_t>();
    return "";
  };
}
// [rid, id] with the page's id, the rid kept as `name`.
inline std::function<std::string(const Answer&, Walk&)> keep_pair(std::string name,
                                                                  std::string id = {}) {
  return [name, id](const Answer& a, Walk& w) -> std::string {
    if (!a) return "refused: " + a.error().dump();
    // The type and the size are tested before the elements are read, and the order of the
    // conditions matters for that. With no id given, any string passes, as for the separator and
    // the default menu, whose ids the page does not choose.
    if (!a->is_array() || a->size() != 2 || !(*a)[0].is_number_unsigned() || !(*a)[1].is_string() ||
        (!id.empty() && (*a)[1] != id))
      return "answered " + a->dump() + ", not [rid, \"" + id + "\"]";
    w.rid[name] = (*a)[0].get<std::uint64_t>();
    return "";
  };
}
// JSON equality compares signed and unsigned numbers by value, so int literals in the expected
// value match an unsigned answer. Passing nullptr means the answer must be JSON null.
inline std::function<std::string(const Answer&, Walk&)> is(json want) {
  return [want](const Answer& a, Walk&) { return expect_value(a, want); };
}
// The error has to be a JSON string equal to the whole text; a text that merely contains it fails.
inline std::function<std::string(const Answer&, Walk&)> refused_with(std::string text) {
  return [text](const Answer& a, Walk&) -> std::string {
    if (a) return "answered " + a->dump() + ", not the refusal";
    return a.error() == json(text) ? "" : "refused " + a.error().dump() + ", not \"" + text + "\"";
  };
}

// The order is part of the test: creation comes before use, questions come before the changes that
// would alter their answers, and removals come last. A new step has to fit the state left by those
// above it.
inline std::vector<Step> resource_walk() {
  // Makes the [rid, kind] form of an item. The steps copy this lambda, since it is a local of a
  // function that has returned by the time they run.
  auto pair = [](Walk& w, const char* name, const char* kind) {
    return json::array({w.rid[name], kind});
  };
  // The expected text comes from the framework's own function, so these steps check that a path is
  // refused without repeating the wording.
  auto path_refusal = [](const char* command) {
    return refused_with(framework::path_refused_text(command));
  };
  return {
      {"plugin:image|new",
       [](Walk&) {
         // Two pixels by one, at four bytes each, make the 8 values: a red pixel, then a green
         // one. The rgba step below expects the same 8 back.
         return json{{"rgba", {255, 0, 0, 255, 0, 255, 0, 255}}, {"width", 2}, {"height", 1}};
       },
       keep_rid("image")},
      {"plugin:image|from_bytes",
       [](Walk&) {
         return json{{"bytes", kOnePixelPng}};
       },
       keep_rid("png")},
      {"plugin:image|from_path",
       [](Walk&) {
         return json{{"path", "/etc/passwd"}};
       },
       path_refusal("plugin:image|from_path")},
      {"plugin:image|rgba",
       [](Walk& w) {
         return json{{"rid", w.rid["image"]}};
       },
       is(json{255, 0, 0, 255, 0, 255, 0, 255})},
      {"plugin:image|size",
       [](Walk& w) {
         // Asks about the image made from PNG bytes, so the 1 by 1 answer shows that the size was
         // read out of the encoded data.
         return json{{"rid", w.rid["png"]}};
       },
       is(json{{"width", 1}, {"height", 1}})},
      {"plugin:menu|new",
       [](Walk&) {
         return json{{"kind", "Menu"}, {"options", {{"id", "root"}}}};
       },
       keep_pair("menu", "root")},
      {"plugin:menu|new",
       [](Walk&) {
         return json{{"kind", "Submenu"}, {"options", {{"id", "sub"}, {"text", "More"}}}};
       },
       keep_pair("sub", "sub")},
      {"plugin:menu|new",
       [](Walk&) {
         return json{{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}}}};
       },
       keep_pair("item", "open")},
      {"plugin:menu|new",
       [](Walk&) {
         return json{{"kind", "Check"},
                     {"options", {{"id", "pin"}, {"text", "Pin"}, {"checked", true}}}};
       },
       keep_pair("check", "pin")},
      {"plugin:menu|new",
       [](Walk&) {
         // The page gives no id here, so the check accepts whichever string comes back.
         return json{{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}};
       },
       keep_pair("separator")},
      {"plugin:menu|new",
       [](Walk& w) {
         // The icon is passed as the id of the image from the first step, which is why that image
         // is closed only at the end of the walk.
         return json{{"kind", "Icon"},
                     {"options", {{"id", "pic"}, {"text", "Picture"}, {"icon", w.rid["image"]}}}};
       },
       keep_pair("icon", "pic")},
      {"plugin:menu|append",
       [pair](Walk& w) {
         // Each pair begins with a number, so the JSON library keeps "items" an array; pairs that
         // began with strings would have turned it into an object.
         return json{{"rid", w.rid["menu"]},
                     {"kind", "Menu"},
                     {"items", {pair(w, "item", "MenuItem"), pair(w, "sub", "Submenu")}}};
       },
       is(nullptr)},
      {"plugin:menu|prepend",
       [pair](Walk& w) {
         return json{
             {"rid", w.rid["menu"]}, {"kind", "Menu"}, {"items", {pair(w, "check", "Check")}}};
       },
       is(nullptr)},
      {"plugin:menu|insert",
       [](Walk& w) {
         // Here the items are bare ids and not [rid, kind] pairs, so both forms are covered.
         return json{{"rid", w.rid["sub"]},
                     {"kind", "Submenu"},
                     {"items", {w.rid["icon"], w.rid["separator"]}},
                     {"position", 0}};
       },
       is(nullptr)},
      {"plugin:menu|items",
       [](Walk& w) {
         return json{{"rid", w.rid["menu"]}, {"kind", "Menu"}};
       },
       [](const Answer& a, Walk& w) {
         // The open item and the submenu were appended and the check item was then prepended, so
         // the order is pin, open, sub. What the submenu holds is not part of this answer.
         return expect_value(a, json{{w.rid["check"], "pin", "Check"},
                                     {w.rid["item"], "open", "MenuItem"},
                                     {w.rid["sub"], "sub", "Submenu"}});
       }},
      {"plugin:menu|get",
       [](Walk& w) {
         return json{{"rid", w.rid["menu"]}, {"kind", "Menu"}, {"id", "open"}};
       },
       [](const Answer& a, Walk& w) {
         return expect_value(a, json{w.rid["item"], "open", "MenuItem"});
       }},
      {"plugin:menu|text",
       [](Walk& w) {
         // Asked before set_text changes the item, so the answer is the text given at creation.
         return json{{"rid", w.rid["item"]}, {"kind", "MenuItem"}};
       },
       is("Open")},
      {"plugin:menu|set_text",
       [](Walk& w) {
         return json{{"rid", w.rid["item"]}, {"kind", "MenuItem"}, {"text", "Open…"}};
       },
       is(nullptr)},
      {"plugin:menu|is_enabled",
       [](Walk& w) {
         return json{{"rid", w.rid["item"]}, {"kind", "MenuItem"}};
       },
       is(true)},
      {"plugin:menu|set_enabled",
       [](Walk& w) {
         return json{{"rid", w.rid["check"]}, {"kind", "Check"}, {"enabled", false}};
       },
       is(nullptr)},
      {"plugin:menu|set_accelerator",
       [](Walk& w) {
         return json{{"rid", w.rid["item"]}, {"accelerator", "CmdOrCtrl+O"}};
       },
       is(nullptr)},
      {"plugin:menu|is_checked",
       [](Walk& w) {
         // Still true from the option at creation: the step that disabled this item must not have
         // unchecked it, and set_checked comes after.
         return json{{"rid", w.rid["check"]}, {"kind", "Check"}};
       },
       is(true)},
      {"plugin:menu|set_checked",
       [](Walk& w) {
         return json{{"rid", w.rid["check"]}, {"checked", false}};
       },
       is(nullptr)},
      {"plugin:menu|set_icon",
       [](Walk& w) {
         return json{{"rid", w.rid["icon"]}, {"icon", "/x"}};
       },
       path_refusal("plugin:menu|set_icon")},
      {"plugin:menu|set_as_windows_menu_for_nsapp",
       [](Walk& w) {
         return json{{"rid", w.rid["sub"]}, {"kind", "Submenu"}};
       },
       is(nullptr)},
      {"plugin:menu|set_as_help_menu_for_nsapp",
       [](Walk& w) {
         return json{{"rid", w.rid["sub"]}};
       },
       is(nullptr)},
      {"plugin:menu|set_as_app_menu",
       [](Walk& w) {
         // Null means that no menu was chosen before. The windows share one app, so this also
         // requires that the choice made in an earlier window's walk is not handed to this page.
         return json{{"rid", w.rid["menu"]}};
       },
       is(nullptr)},
      {"plugin:menu|set_as_window_menu",
       [](Walk& w) {
         return json{{"rid", w.rid["menu"]}};
       },
       is(nullptr)},
      {"plugin:menu|create_default", [](Walk&) { return json::object(); }, keep_pair("default")},
      // The menu chosen before is the answer of the next choice.
      {"plugin:menu|set_as_app_menu",
       [](Walk& w) {
         return json{{"rid", w.rid["default"]}};
       },
       [](const Answer& a, Walk& w) {
         return expect_value(a, json{w.rid["menu"], "root"});
       }},
      {"plugin:menu|popup",
       [](Walk& w) {
         return json{{"rid", w.rid["menu"]}, {"kind", "Menu"}, {"at", {{"x", 4}, {"y", 4}}}};
       },
       is(nullptr)},
      {"plugin:menu|remove",
       [pair](Walk& w) {
         return json{{"rid", w.rid["sub"]},
                     {"kind", "Submenu"},
                     {"item", pair(w, "separator", "Predefined")}};
       },
       is(nullptr)},
      {"plugin:menu|remove_at",
       [](Walk& w) {
         // The menu still holds pin, open and sub, so position 0 is the check item, and the answer
         // describes what was taken out.
         return json{{"rid", w.rid["menu"]}, {"kind", "Menu"}, {"position", 0}};
       },
       [](const Answer& a, Walk& w) {
         return expect_value(a, json{w.rid["check"], "pin", "Check"});
       }},
      {"plugin:tray|new",
       [pair](Walk& w) {
         return json{{"options",
                      {{"id", "page-tray"},
                       {"tooltip", "Tip"},
                       {"icon", w.rid["png"]},
                       {"menu", pair(w, "menu", "Menu")}}}};
       },
       keep_pair("tray", "page-tray")},
      {"plugin:tray|get_by_id",
       [](Walk&) {
         // Has to answer the id that creating the tray gave, not a new one for the same tray.
         return json{{"id", "page-tray"}};
       },
       [](const Answer& a, Walk& w) { return expect_value(a, json(w.rid["tray"])); }},
      {"plugin:tray|set_menu",
       [pair](Walk& w) {
         return json{{"rid", w.rid["tray"]}, {"menu", pair(w, "default", "Menu")}};
       },
       is(nullptr)},
      {"plugin:tray|set_tooltip",
       [](Walk& w) {
         return json{{"rid", w.rid["tray"]}, {"tooltip", "Other"}};
       },
       is(nullptr)},
      {"plugin:tray|set_title",
       [](Walk& w) {
         return json{{"rid", w.rid["tray"]}, {"title", "7"}};
       },
       is(nullptr)},
      {"plugin:tray|set_visible",
       [](Walk& w) {
         return json{{"rid", w.rid["tray"]}, {"visible", false}};
       },
       is(nullptr)},
      {"plugin:tray|set_icon_as_template",
       [](Walk& w) {
         return json{{"rid", w.rid["tray"]}, {"asTemplate", true}};
       },
       is(nullptr)},
      {"plugin:tray|set_show_menu_on_left_click",
       [](Walk& w) {
         return json{{"rid", w.rid["tray"]}, {"onLeft", false}};
       },
       is(nullptr)},
      {"plugin:tray|set_icon",
       [](Walk& w) {
         return json{{"rid", w.rid["tray"]}, {"icon", "/x"}};
       },
       path_refusal("plugin:tray|set_icon")},
      {"plugin:tray|set_icon_with_as_template",
       [](Walk& w) {
         return json{{"rid", w.rid["tray"]}, {"icon", "/x"}, {"asTemplate", true}};
       },
       path_refusal("plugin:tray|set_icon_with_as_template")},
      {"plugin:tray|set_temp_dir_path",
       [](Walk& w) {
         return json{{"rid", w.rid["tray"]}, {"path", "/tmp"}};
       },
       path_refusal("plugin:tray|set_temp_dir_path")},
      {"plugin:tray|remove_by_id",
       [](Walk&) {
         // Has to follow the other tray steps. Every granted window's walk creates a tray under
         // this same id, so each one removes its own before the next begins.
         return json{{"id", "page-tray"}};
       },
       is(true)},
      {"plugin:resources|close",
       [](Walk& w) {
         return json{{"rid", w.rid["image"]}};
       },
       is(nullptr)},
      // Closed: the id is gone.
      {"plugin:image|size",
       [](Walk& w) {
         return json{{"rid", w.rid["image"]}};
       },
       [](const Answer& a, Walk& w) {
         // The expected text is built inside the check because the id is known only at run time;
         // for id 5 it is "resource id 5 not found".
         return refused_with(fmt::format("resource id {} not found", w.rid["image"]))(a, w);
       }},
  };
}

// Every granted name of the four families answers its shape from every window granted it, and
// "not allowed" from the others; none answers "Command {} not found".
TYPED_TEST_P(ResourceConformance, EveryGrantedNameAnswersItsShapeInEveryGrantedWindow) {
  auto& h = this->harness;
  const auto granted = granted_resource_commands();
  const auto walk = resource_walk();
  // The walk covers every granted name and no other.
  std::set<std::string> walked;
  // A set, since several commands, such as "plugin:menu|new", appear in more than one step.
  for (const auto& step : walk) walked.insert(step.command);
  EXPECT_EQ(walked, std::set<std::string>(granted.names.begin(), granted.names.end()));
  // The comparison above ignores duplicates and would still hold if the table and the walk both
  // lost a name. The fixed count catches either case.
  EXPECT_EQ(granted.names.size(), 40u);
  EXPECT_EQ(granted.local_windows,
            (std::set<std::string>{"announcement", "choice-ring", "docked-icon", "main",
                                   "onboarding", "quest-unlock", "resource-splash", "splash"}));
  std::vector<std::string> labels(granted.local_windows.begin(), granted.local_windows.end());
  // Granted to the front's pages there, never to a local page; and a label nobody grants.
  const std::vector<std::string> refused = {"migration-setup", "elsewhere"};
  labels.insert(labels.end(), refused.begin(), refused.end());
  AppRun run;
  run_app(
      h, nullptr,
      [&](App& app) {
        // Comes before the first page asks for a tray icon.
        h.offer_tray_host();
        for (const auto& label : labels) {
          SCOPED_TRACE(label);
          auto window = open_window(app, label, "a.html");
          // A failed ASSERT leaves this callback only, so the remaining labels are skipped while
          // the status check after run_app still runs.
          ASSERT_TRUE(h.wait_page(label, page_url("a.html")));
          const bool allowed = granted.local_windows.count(label) > 0;
          // A new Walk for each window, so no page is sent ids that another page was given.
          Walk state;
          for (const auto& step : walk) {
            auto answer = h.invoke(label, step.command, step.args(state));
            // Checked for granted and refused labels alike: a refusal may have other reasons, but
            // the command has to be known.
            if (!answer) {
              EXPECT_NE(answer.error(), json(framework::not_found_text(step.command)))
                  << step.command;
            }
            if (allowed) {
              auto wrong = step.check(answer, state);
              // The arguments are built again only for a failure message, after the check has run.
              EXPECT_EQ(wrong, "") << label << " " << step.command << " " << step.args(state);
            } else {
              // The whole answer is compared, so the refusal has to come before any complaint
              // about the 0 ids these windows send.
              EXPECT_EQ(answer, Answer(tl::unexpected(json(
                                    fmt::format("Command {} not allowed by ACL", step.command)))))
                  << label << " " << step.command;
            }
          }
          EXPECT_TRUE(window.close());
        }
      },
      run, {}, false, resource_access_table());
  EXPECT_EQ(run.status, 0);
}

// A menu a page builds pops up over its window, where the desktop shows it.
TYPED_TEST_P(ResourceConformance, AMenuBuiltByAPagePopsUpOverItsWindow) {
  auto& h = this->harness;
  AppRun run;
  run_app(
      h, nullptr,
      [&](App& app) {
        open_window(app, "main", "a.html");
        ASSERT_TRUE(h.wait_page("main", page_url("a.html")));
        auto menu = h.invoke("main", "plugin:menu|new", {{"kind", "Menu"}});
        ASSERT_TRUE(menu) << menu.error();
        auto item = h.invoke("main", "plugin:menu|new",
                             {{"kind", "MenuItem"}, {"options", {{"text", "Reload the page"}}}});
        ASSERT_TRUE(item) << item.error();
        // Leaves out "kind" and gives the item as a bare id, the first element of its [rid, id]
        // answer.
        ASSERT_TRUE(
            h.invoke("main", "plugin:menu|append", {{"rid", (*menu)[0]}, {"items", {(*item)[0]}}}));
        // Shows that the text is not found before the popup, so the later match comes from the
        // popup itself.
        EXPECT_FALSE(h.popup_shown("Reload the page"));
        auto shown = h.invoke("main", "plugin:menu|popup", {{"rid", (*menu)[0]}});
        ASSERT_TRUE(shown) << shown.error();
        // The menu may appear some time after the command has answered, so this polls for up to
        // kWait.
        EXPECT_TRUE(eventually([&] { return h.popup_shown("Reload the page"); }, kWait));
      },
      run, {}, false, resource_access_table());
  EXPECT_EQ(run.status, 0);
}

// GoogleTest needs each TYPED_TEST_P of the suite named here, so a new test has to be added to
// this list.
REGISTER_TYPED_TEST_SUITE_P(ResourceConformance,
                            EveryGrantedNameAnswersItsShapeInEveryGrantedWindow,
                            AMenuBuiltByAPagePopsUpOverItsWindow);

}  // namespace vessa::test::conformance
