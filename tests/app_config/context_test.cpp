/*
 * Parses accepted and rejected version texts, then builds the application context and compares its
 * package data, plugin configuration, window icon and page scripts with fixed expectations. The
 * last test passes versions to the builder variant that takes one, so that a parser refusal is
 * seen as a context error. The icon check reads pages/icon.png from the source tree, which must
 * therefore be present when the test runs.
 */
#include "app_config/context.hpp"

#include <gtest/gtest.h>

#include <png.h>
#include <filesystem>

#include "app_config/app_config.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vessa::app_config::parse_semantic_version;
using vessa::app_config::SemanticVersion;

TEST(SemanticVersion, Parsing) {
  struct Good {
    const char* text;
    // The values are major, minor, patch, pre-release and build text; the last two stay empty when
    // their part is absent.
    SemanticVersion version;
  } good[] = {
      {"2.4.0", {2, 4, 0, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-rc.1+build.05", {1, 0, 0, "rc.1", "build.05"}},
      {"1.0.0-alpha-a.b-c", {1, 0, 0, "alpha-a.b-c", ""}},
      {"1.2.3+meta-valid", {1, 2, 3, "", "meta-valid"}},
      {"18446744073709551615.0.0", {UINT64_MAX, 0, 0, "", ""}},
  };
  for (const auto& c : good) {
    auto parsed = parse_semantic_version(c.text);
    // A failed parse has no value to dereference, so the test stops here first.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.version) << c.text;
  }
  // A leading zero is refused in a numeric pre-release part (-01) but accepted in build text
  // (build.05 above). 18446744073709551616 is one more than a 64-bit unsigned number can hold.
  for (const char* bad : {"", "2.4", "2.4.0.1", "v2.4.0", "02.4.0", "2.04.0", "2.4.00", "2.4.0-",
                          "2.4.0+", "2.4.0-01", "2.4.0-a..b", "2.4.0-a_b", "2.4.0+x+y", " 2.4.0",
                          "2.4.0 ", "2..0", "18446744073709551616.0.0", "-1.0.0", "2.4.x"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(ApplicationContext, PackageIconPluginsAndPageScripts) {
  auto context = vessa::app_config::make_application_context();
  ASSERT_TRUE(context) << context.error();
  const auto& package = context->package;
  EXPECT_EQ(package.name, "KestroVessa");
  EXPECT_EQ(package.version, (SemanticVersion{2, 4, 0, "", ""}));
  EXPECT_EQ(package.authors, "Kestro");
  EXPECT_EQ(package.description, "Kestro Vessa desktop shell");
  EXPECT_EQ(package.package_name, "kestro-vessa");
  EXPECT_EQ(context->framework.version, "2.4.0");

  EXPECT_EQ(context->plugin_config,
            nlohmann::json::parse(R"({"deep-link":{"desktop":{"schemes":["kestro-vessa"]}}})"));

  // The icon's pixels are those of the built-in icon.png, decoded here with libpng on its own.
  const auto& icon = context->default_window_icon;
  EXPECT_EQ(icon.width, 96u);
  EXPECT_EQ(icon.height, 96u);
  // 96 * 96 pixels of 4 bytes each make 36,864.
  ASSERT_EQ(icon.rgba.size(), 36'864u);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  auto png = (fs::path(vessa::test::source_dir()) / "pages/icon.png").string();
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str()));
  // The format is set between the two reads because PNG_IMAGE_SIZE and the decoder both depend on
  // it; the row stride of 0 below means tightly packed rows.
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  // Compared as a boolean so that a mismatch does not print the raw pixels.
  EXPECT_TRUE(icon.rgba == pixels);

  std::vector<std::string> plugins;
  for (const auto& script : context->page_scripts) {
    plugins.push_back(script.plugin);
    EXPECT_FALSE(script.source.empty()) << script.plugin;
  }
  EXPECT_EQ(plugins, (std::vector<std::string>{"core", "autostart", "deep-link", "dialog",
                                               "global-shortcut", "notification"}));
  // Index 0 relies on core coming first in the order checked above.
  EXPECT_EQ(context->page_scripts[0].source, vessa::framework::App::page_interface_script());
}

TEST(ApplicationContext, AVersionThatIsNotSemanticStopsTheBuild) {
  for (const char* version : {"2.4", "2.4.0.1", "latest", ""}) {
    auto context = vessa::app_config::make_application_context_with_version(version);
    ASSERT_FALSE(context) << version;
    // Finding the text at position 0 is a prefix test; the parser's own reason after the colon is
    // left open.
    EXPECT_EQ(context.error().rfind(fmt::format("the application context cannot be built: version "
                                                "\"{}\": ",
                                                version),
                                    0),
              0u)
        << context.error();
  }
  EXPECT_TRUE(vessa::app_config::make_application_context_with_version("2.5.0-beta.1"));
}
