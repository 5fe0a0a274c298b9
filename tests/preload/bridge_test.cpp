/*
 * Checks how assemble_preload_bridge wraps the fixed script. A line naming the renderer mode comes
 * first, then a flag line if developer configuration is offered, then the fixed body, and a line
 * deleting customConfig closes the script if it is not offered.
 */
#include "preload/bridge/bridge.hpp"

#include <gtest/gtest.h>

namespace vessa::preload::bridge {
namespace {

TEST(PreloadBridge, AssemblyOrderAndDeveloperConfiguration) {
  const std::string fixed(preload_bridge_script());
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Case {
    const char* mode;
    bool packaged;
    const char* environment;
    std::string expected_start;
    // Only the packaged build with " STAGING\n" is offered it, so case and surrounding whitespace
    // do not count, while "stage" is no match. Both quest-unlock and Full fall back to the full
    // mode.
    bool offered;
  } cases[] = {
      {"ring", false, "staging", "window.__KESTRO_RENDERER_MODE__ = 'ring';\n(function", false},
      {"quest-unlock", true, "production", "window.__KESTRO_RENDERER_MODE__ = 'full';\n(function",
       false},
      {"onboarding", true, " STAGING\n",
       "window.__KESTRO_RENDERER_MODE__ = 'onboarding';\n"
       "window.__KESTRO_VESSA_LOCAL_CUSTOM_CONFIG__ = true;\n(function",
       true},
      {"Full", true, "stage", "window.__KESTRO_RENDERER_MODE__ = 'full';\n", false},
  };
  // Has to come last, because it deletes a member of the object that the fixed script builds.
  const std::string removal =
      "if (window.__app_preload__) { delete window.__app_preload__.customConfig; }\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string script =
        assemble_preload_bridge(c.mode, c.packaged, std::string_view(c.environment));
    EXPECT_EQ(script.substr(0, c.expected_start.size()), c.expected_start);
    EXPECT_NE(script.find(fixed), std::string::npos);
    bool removes = script.size() >= removal.size() &&
                   script.compare(script.size() - removal.size(), removal.size(), removal) == 0;
    EXPECT_EQ(removes, !c.offered);
  }
  EXPECT_EQ(
      assemble_preload_bridge("ring", true, std::nullopt).find("LOCAL_CUSTOM_CONFIG__ = true"),
      std::string::npos);
}

}  // namespace
}  // namespace vessa::preload::bridge
