/*
 * Checks how the process environment is prepared at start-up and what is later read from it.
 * Compiled build values fill only the names the parent left absent, while the runtime flags
 * replace whatever was inherited; the packaged test, the autostart test and the user-agent label
 * then rest on comparisons of whole texts. The environment is shared by the whole test process, so
 * tests that change it do so through a ScopedOverride. The recorded process arguments are shared
 * in the same way but have no such guard.
 */
#include "desktop_runtime/desktop_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "bridge/user_agent.hpp"
#include "build_config/build_config.hpp"

namespace env = vessa::base::env;
namespace dr = vessa::desktop_runtime;

namespace {

constexpr const char* kVar = "VESSA_TEST_BUILD_VAR";

}  // namespace

TEST(BuildConfiguration, InheritedValueWinsEvenWhenEmpty) {
  // Present but empty still counts as inherited: only an absent name takes the compiled value.
  env::ScopedOverride scope(kVar, "");
  dr::apply_build_configuration(kVar, "compiled");
  EXPECT_EQ(env::get(kVar), "");
  scope.set(kVar, "from parent");
  dr::apply_build_configuration(kVar, "compiled");
  EXPECT_EQ(env::get(kVar), "from parent");
}

TEST(BuildConfiguration, AbsentVariableTakesCompiledValueUntrimmed) {
  env::ScopedOverride scope(kVar, std::nullopt);
  dr::apply_build_configuration(kVar, std::nullopt);
  EXPECT_FALSE(env::get(kVar));
  dr::apply_build_configuration(kVar, " \t ");
  EXPECT_FALSE(env::get(kVar)) << "a blank compiled value is never written";
  // Blank is Unicode white space: no-break space and the ideographic space count.
  dr::apply_build_configuration(kVar, "\u00a0\u3000\u2028");
  EXPECT_FALSE(env::get(kVar)) << "a value of Unicode white space is blank";
  // White space matters only for the blank test; a value with anything else in it is written with
  // its spaces.
  dr::apply_build_configuration(kVar, " spaced ");
  EXPECT_EQ(env::get(kVar), " spaced ");
}

TEST(BuildConfiguration, UnsettableNameIsFatalWithStatus101) {
  // "A=B" cannot name a variable because of the equals sign. EXPECT_EXIT runs the call in a child
  // process, so the exit does not end the test program.
  EXPECT_EXIT(dr::apply_build_configuration("A=B", "x"), testing::ExitedWithCode(101),
              "invalid name");
}

TEST(BuildConfiguration, CompiledTableInStartupOrder) {
  std::vector<std::string> names;
  for (const auto& entry : vessa::build_config::compiled_build_configuration()) {
    names.emplace_back(entry.name);
  }
  // The comparison covers order as well as names, so moving or adding an entry in the table fails
  // here.
  EXPECT_EQ(names,
            (std::vector<std::string>{"APP_ID", "APP_BUNDLE_ID", "KESTRO_LEGACY_ELECTRON_BUNDLE_ID",
                                      "APP_NAME", "CURRENT_ENV", "FRONT_URL", "APP_RESOURCE_ID",
                                      "STORAGE_ORIGIN", "VITE_ENV", "VITE_SENTRY_DSN"}));
  EXPECT_EQ(vessa::build_config::compiled_value("APP_ID"), "io.kestro");
  EXPECT_EQ(vessa::build_config::compiled_value("CURRENT_ENV"), "production");
  // A name can stand in the table without a compiled value.
  EXPECT_FALSE(vessa::build_config::compiled_value("KESTRO_LEGACY_ELECTRON_BUNDLE_ID"));
}

TEST(BuildConfiguration, StartupApplicationKeepsInheritedAndFillsTheRest) {
  env::ScopedOverride scope;
  for (const auto& entry : vessa::build_config::compiled_build_configuration()) {
    // Removes the names first, so values from the machine running the tests cannot decide the
    // result.
    scope.set(entry.name, std::nullopt);
  }
  scope.set("CURRENT_ENV", "").set("FRONT_URL", "https://parent.example/io.kestro/");
  dr::apply_compiled_build_configuration();
  EXPECT_EQ(env::get("CURRENT_ENV"), "");
  EXPECT_EQ(env::get("FRONT_URL"), "https://parent.example/io.kestro/");
  EXPECT_EQ(env::get("APP_NAME"), "KestroVessa");
  EXPECT_EQ(env::get("APP_BUNDLE_ID"), "io.kestro.vessa");
  EXPECT_FALSE(env::get("APP_RESOURCE_ID"));
  EXPECT_TRUE(env::get("VITE_SENTRY_DSN"));
}

TEST(RuntimeFlags, OverwriteInheritedValues) {
  env::ScopedOverride scope;
  scope.set("VESSA_PACKAGED", "0").set("KESTRO_APP_VERSION", "1.0.0");
  dr::set_runtime_flags();
  EXPECT_EQ(env::get("VESSA_PACKAGED"), "true");
  EXPECT_EQ(env::get("KESTRO_APP_VERSION"), "2.4.0");
  EXPECT_TRUE(dr::packaged_runtime());
}

TEST(RuntimeFlags, PackagedTest) {
  struct Case {
    std::optional<std::string> value;
    bool packaged;
  };
  // Packaged means exactly "1", or "true" in whatever letter case; nothing is trimmed, so "1 " and
  // " true" do not count.
  const Case cases[] = {
      {"1", true},      {"true", true},   {"TRUE", true}, {"True", true},
      {"tRuE", true},   {"0", false},     {"yes", false}, {"", false},
      {" true", false}, {"true ", false}, {"1 ", false},  {std::nullopt, false},
  };
  env::ScopedOverride scope;
  for (const auto& c : cases) {
    scope.set("VESSA_PACKAGED", c.value);
    EXPECT_EQ(dr::packaged_runtime(), c.packaged) << (c.value ? "\"" + *c.value + "\"" : "absent");
  }
}

TEST(RuntimeFlags, AutostartArgumentMustMatchExactly) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(dr::launched_from_autostart(Args{"/Applications/KestroVessa", "--autostart"}));
  EXPECT_TRUE(dr::launched_from_autostart(Args{"--autostart"})) << "the program path counts too";
  EXPECT_FALSE(dr::launched_from_autostart(Args{"kestro", "--autostart=1", "--AUTOSTART"}));
  EXPECT_FALSE(dr::launched_from_autostart(Args{}));
  // Without an argument the call uses the arguments of the running process.
  EXPECT_FALSE(dr::launched_from_autostart()) << "the test binary is not started at login";
}

TEST(RuntimeFlags, AutostartReadsTheArgumentsMainReceived) {
  // What `main` hands over is what counts, on a platform without /proc as on this one.
  const char* login[] = {"/Applications/KestroVessa", "--autostart", nullptr};
  // The count leaves out the closing null pointer, as main's argc does.
  dr::record_process_arguments(2, login);
  EXPECT_TRUE(dr::launched_from_autostart());
  // Recording again replaces the earlier arguments. The plain launch comes last, so the
  // process-wide record is not left saying autostart for later tests.
  const char* plain[] = {"/Applications/KestroVessa", nullptr};
  dr::record_process_arguments(1, plain);
  EXPECT_FALSE(dr::launched_from_autostart());
}

TEST(UserAgent, LabelByRendererMode) {
  // Mode names are matched with case: "ring" maps to "choice-ring", but "Ring", the empty mode and
  // "main" fall back to "full".
  const std::pair<const char*, const char*> cases[] = {
      {"ring", "choice-ring"},
      {"resources", "resources"},
      {"onboarding", "onboarding"},
      {"announcement", "announcement"},
      {"migration-setup", "migration-setup"},
      {"Ring", "full"},
      {"", "full"},
      {"main", "full"},
  };
  for (const auto& [mode, label] : cases) {
    EXPECT_EQ(vessa::bridge::renderer_user_agent(mode),
              std::string("Kestro/2.4.0 - MacOS - ") + label)
        << mode;
  }
}
