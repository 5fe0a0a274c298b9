/*
 * Checks how the docked icon's position and mode are read from stored items, how its bounds are
 * parsed and how its active flag is saved. The reading tests pass a fake store in as a
 * PreloadDispatch function, so placement is plain arithmetic on a monitor area and one JSON value.
 * The last test puts real storage on a temporary directory behind the same function type. It
 * follows one value through disk, the store and the shared desktop flags, where the write must
 * succeed before the flag may change.
 */
#include "docked_geometry/docked_geometry.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_lifecycle/desktop_state.hpp"
#include "choice_ring/docked_icon.hpp"
#include "filesystem/file_ops.hpp"
#include "preload/storage.hpp"
#include "support/temp_dir.hpp"

namespace vessa::docked_geometry {
namespace {

using native::IconBounds;
using nlohmann::json;

// A store that holds one item, or fails every read.
PreloadDispatch holding(std::string item, std::optional<json> value) {
  return [item = std::move(item), value = std::move(value)](
             std::string_view ns, std::string_view method, const json& args) -> Result<json> {
    EXPECT_EQ(ns, "storage");
    EXPECT_EQ(method, "getStorage");
    // No value means the read itself fails, which differs from json(nullptr), a read that works
    // and finds nothing.
    if (!value) return fail("storage lock poisoned");
    // The value is given for this exact namespace and key. Any other request gets null, so a wrong
    // key looks like an empty store.
    if (args == json::array({"default", item})) return *value;
    return json(nullptr);
  };
}

TEST(DockedIconTarget, PlacesTheIconAsTheStoredPlacementSays) {
  const MonitorArea primary{0, 0, 2560, 1440, 2};    // 1280 × 720 logical points
  const MonitorArea side{3840, 200, 1920, 1080, 1};  // to the right, lower
  const MonitorArea low{0, 100, 800, 120, 2};        // 60 points tall: lower than the icon
  struct Case {
    const char* name;
    MonitorArea monitor;
    std::optional<json> stored;  // none: the store fails
    IconBounds expected;
  };
  // Monitor numbers are divided by the scale, and the icon is 76 points square. With no usable
  // fraction it is centred: (720 - 76) / 2 = 322. Otherwise its centre is 19 + fraction * (720 -
  // 38), less 38 for the top edge, kept on the monitor: fraction 1 gives 663, cut to 720 - 76 =
  // 644. The right edge gives 1280 - 76 = 1204. On the low monitor the icon cannot fit, and the
  // top edge, 50, wins.
  const std::vector<Case> cases = {
      {"nothing stored", primary, json(nullptr), {0, 322, 76, 76}},
      {"right, no fraction", primary, json{{"side", "right"}}, {1204, 322, 76, 76}},
      {"capital R is left",
       primary,
       json{{"side", "Right"}, {"yPercent", 0.3}},
       {0, 19 + 0.3 * 682 - 38, 76, 76}},
      {"fraction 2 as 1", primary, json{{"side", "left"}, {"yPercent", 2}}, {0, 644, 76, 76}},
      {"fraction -1 as 0", primary, json{{"side", "right"}, {"yPercent", -1}}, {1204, 0, 76, 76}},
      {"integer 1 as 1.0", primary, json{{"yPercent", 1}}, {0, 644, 76, 76}},
      {"fraction as text",
       primary,
       json{{"side", "right"}, {"yPercent", "0.3"}},
       {1204, 322, 76, 76}},
      {"placement not an object", primary, json("right"), {0, 322, 76, 76}},
      {"store fails", primary, std::nullopt, {0, 322, 76, 76}},
      {"offset monitor", side, json{{"side", "right"}}, {5684, 702, 76, 76}},
      {"offset monitor top", side, json{{"yPercent", 0}}, {3840, 200, 76, 76}},
      {"work area lower than the icon",
       low,
       json{{"side", "right"}, {"yPercent", 1}},
       {324, 50, 76, 76}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docked_icon_target(c.monitor, holding("dockedIconPlacement", c.stored)), c.expected)
        << c.name;
  }
}

TEST(DockedIconTarget, ComesBackWhereADropStoredItsFraction) {
  const MonitorArea monitor{0, 50, 3000, 1800, 1.5};  // T = 33.33…, H = 1200
  const double top = 50 / 1.5, height = 1800 / 1.5;
  for (double pointer_y : {top + 19, top + 300.0, top + 700.5, top + height - 19}) {
    // Turns a drop position into the stored fraction, the reverse of the placement. For top + 300
    // it is 281 / 1162, and placing it gives a centre of 19 + 281 = 300 below the top again.
    const double y_percent = std::clamp((pointer_y - 19 - top) / (height - 38), 0.0, 1.0);
    IconBounds placed =
        docked_icon_target(monitor, holding("dockedIconPlacement", json{{"yPercent", y_percent}}));
    // The first and last pointers lie 19 points from an edge, closer than half an icon, so there
    // the centre comes back 38 points from that edge instead.
    EXPECT_NEAR(placed.y + 38, std::clamp(pointer_y, top + 38, top + height - 38), 1e-9)
        << pointer_y;
  }
}

TEST(DockedModeFlag, OnlyAStoredTrueCounts) {
  struct Case {
    std::optional<json> stored;
    bool expected;
  };
  // There is no conversion: the number 1 and the text "true" count as off, as does a store that
  // fails.
  const std::vector<Case> cases = {{json(true), true},     {json(false), false},
                                   {json(nullptr), false}, {json("true"), false},
                                   {json(1), false},       {std::nullopt, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(stored_docked_mode_enabled(holding("dockedModeEnabled", c.stored)), c.expected)
        << (c.stored ? c.stored->dump() : "store fails");
  }
}

TEST(IconBoundsReader, ReadsBothFormsAndRefusesWithTheReadersTexts) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Integers beyond the signed 64-bit range are read as doubles, and negative sizes pass because
  // the range is not checked. Missing fields are reported in the order x, y, width, height. A
  // wrong type in a present field comes first: {"y":null} complains about the null, not about the
  // missing x.
  const std::vector<Case> cases = {
      {R"({"x":1,"y":2.5,"width":48,"height":48})", "1 2.5 48 48"},
      {R"({"x":-1e308,"y":0,"width":0,"height":-3,"extra":"any"})", "-1e+308 0 0 -3"},
      {R"([18446744073709551615,-9223372036854775808,1.5,2])",
       "1.8446744073709552e+19 -9.223372036854776e+18 1.5 2"},
      {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
      {R"({"width":3,"height":4})", "missing field `x`"},
      {R"({"x":"1","y":2,"width":3,"height":4})", R"(invalid type: string "1", expected f64)"},
      {R"({"y":null})", "invalid type: null, expected f64"},
      {R"([1,2,3])", "invalid length 3, expected struct IconBounds with 4 elements"},
      {R"([])", "invalid length 0, expected struct IconBounds with 4 elements"},
      {R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array"},
      {R"([1,true,3,4])", "invalid type: boolean `true`, expected f64"},
      {R"("1,2,3,4")", R"(invalid type: string "1,2,3,4", expected struct IconBounds)"},
  };
  for (const auto& c : cases) {
    auto read = read_icon_bounds(json::parse(c.text));
    EXPECT_EQ(read ? fmt::format("{} {} {} {}", read->x, read->y, read->width, read->height)
                   : read.error(),
              c.expected)
        << c.text;
  }
}

int failing_rename(const char*, const char*) {
  // EIO is 5 on Linux and macOS, which is where the "(os error 5)" expected below comes from.
  errno = EIO;
  return -1;
}

TEST(DockedIconActive, StoredThroughThePageStoreThenFlagged) {
  test::TempDir dir;
  // Every store in this test resolves to the same directory, so a later one sees what an earlier
  // one wrote.
  auto resolve = [&]() -> Result<std::filesystem::path> { return dir.path(); };
  // The returned function holds the store by reference, so the store must outlive it.
  auto through = [](preload::storage::StorageState& store) -> PreloadDispatch {
    return [&store](std::string_view ns, std::string_view method, const json& args) {
      EXPECT_EQ(ns, "storage");
      return store.storage_command(method, args);
    };
  };
  app_lifecycle::DesktopState desktop;
  // The first star opens the result and the second the guard. The guard is a temporary, so the
  // lock is released at the end of the statement.
  EXPECT_EQ(**desktop.lock(), app_lifecycle::DesktopFlags{}) << "all flags start false";
  preload::storage::StorageState good(resolve);
  ASSERT_TRUE(choice_ring::docked_icon::store_docked_icon_active(true, desktop, through(good)));
  EXPECT_EQ(good.storage_value("default", "isDockedIconActive").value(), json(true));
  EXPECT_TRUE((*desktop.lock())->docked_icon_active);

  // A write that fails: the store keeps its value and the flag is not changed either.
  filesystem::FileOps broken = filesystem::system_file_ops();
  // Just the rename is replaced; the other file operations are the real ones.
  broken.rename = failing_rename;
  preload::storage::StorageState failing(resolve, broken);
  auto stored =
      choice_ring::docked_icon::store_docked_icon_active(false, desktop, through(failing));
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("(os error 5)"), std::string::npos) << stored.error();
  EXPECT_EQ(failing.storage_value("default", "isDockedIconActive").value(), json(true));
  // A fresh store reads from disk, so this shows that the file kept true, not merely the failing
  // store's memory.
  EXPECT_EQ(preload::storage::StorageState(resolve).storage_value("default", "isDockedIconActive"),
            json(true));
  EXPECT_TRUE((*desktop.lock())->docked_icon_active);

  // A poisoned desktop lock leaves the flag alone; the stored item is what counts.
  try {
    // The exception leaves while the guard is held, and that poisons the lock, as the last check
    // confirms.
    if (auto flags = desktop.lock()) throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // Succeeds although the flag can no longer be set, because the stored item has been written.
  EXPECT_TRUE(choice_ring::docked_icon::store_docked_icon_active(false, desktop, through(good)));
  EXPECT_EQ(good.storage_value("default", "isDockedIconActive").value(), json(false));
  EXPECT_EQ(desktop.lock().error(), "desktop state poisoned");
}

}  // namespace
}  // namespace vessa::docked_geometry
