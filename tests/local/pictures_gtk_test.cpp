// `make run` without a display: kestro-vessa-local pictures each window's page once it has
// painted, and the pictures show the pages (a picture taken while a page still faded in from
// black, or before a window's new page had painted, is the fault this guards against).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/env.hpp"
#include "process/process.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A decoded picture: its size and pixels, 32 bits each.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;

  // How many pixels differ from the most common one, as a share of all.
  [[nodiscard]] double varied_share() const {
    std::map<uint32_t, size_t> counts;
    for (uint32_t pixel : argb) ++counts[pixel];
    size_t most = 0;
    for (const auto& [pixel, count] : counts) most = std::max(most, count);
    return argb.empty() ? 0.0 : 1.0 - static_cast<double>(most) / static_cast<double>(argb.size());
  }
};

std::optional<Pixels> decode(const fs::path& png) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  cairo_surface_flush(surface);
  Pixels out;
  out.width = cairo_image_surface_get_width(surface);
  out.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    out.argb.insert(out.argb.end(), row, row + out.width);
  }
  cairo_surface_destroy(surface);
  return out;
}

// A new user's run, as `make run` starts it headless: the splash, then the onboarding window,
// which starts on a built-in page and goes on to the front's.
TEST(LocalShellPictures, EachWindowsPageIsPicturedOnceItHasPaintedAndTheRunNamesWhatEachShows) {
  TempDir data, runtime, system_temp, pictures, logs;
  auto env = base::env::snapshot();
  env["KESTRO_USER_DATA_DIR"] = data.path().string();
  env["TMPDIR"] = system_temp.path().string();
  env["XDG_RUNTIME_DIR"] = runtime.path().string();
  // The web views' own data (site storage, caches) too: a shell in the user's folders would
  // change them under every other test that watches them.
  env["XDG_DATA_HOME"] = (runtime.path() / "data").string();
  env["XDG_CACHE_HOME"] = (runtime.path() / "cache").string();
  process::Command command;
  command.program =
      fs::path(vessa::test::binary_dir()) / "tests" / "programs" / "kestro-vessa-local";
  command.args = {"--pictures", pictures.path().string(), "--quit-after-first-windows"};
  command.environment = env;
  const fs::path out = logs / "run.out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  command.output = process::Redirect::file(process::Fd(fd));
  command.error = process::Redirect::file(process::Fd(::dup(fd)));
  auto child = process::spawn(std::move(command));
  ASSERT_TRUE(child) << child.error();
  // The run stops itself once the first window after the splashes is pictured, or with its own
  // message once its hang guard has passed; this wait stays above that guard.
  auto ended = child->wait_for(2 * kHangGuard);
  ASSERT_TRUE(ended && *ended) << "the run did not stop\n" << read_text(out);
  const std::string printed = read_text(out);

  std::map<std::string, std::vector<Pixels>> by_window;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(pictures.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& png : files) {
    auto pixels = decode(png);
    ASSERT_TRUE(pixels) << png << " is not a PNG";
    std::string name = png.stem().string();  // "NN-label"
    std::string label = name.substr(name.find('-') + 1);
    // Not one colour with a faint mark on it: a page with its text and controls drawn.
    EXPECT_GT(pixels->varied_share(), 0.01) << png << " is (nearly) uniform\n" << printed;
    // The closing lines name the window and page each picture shows.
    EXPECT_NE(printed.find(fmt::format("  {}: window {}, ", png.filename().string(), label)),
              std::string::npos)
        << printed;
    by_window[label].push_back(std::move(*pixels));
  }
  EXPECT_EQ(by_window.count("splash"), 1u) << printed;
  ASSERT_EQ(by_window.count("onboarding"), 1u) << printed;
  EXPECT_NE(printed.find(fmt::format("kestro-vessa-local: {} pictures:", files.size())),
            std::string::npos)
      << printed;
  // Different pages make different pictures: the splash is not the onboarding window, and the
  // onboarding window's pages (the built-in one, then the front's) differ from each other.
  if (by_window.count("splash"))
    EXPECT_NE(by_window["splash"].front().argb, by_window["onboarding"].front().argb);
  const auto& onboarding = by_window["onboarding"];
  for (size_t i = 1; i < onboarding.size(); ++i)
    EXPECT_NE(onboarding[i - 1].argb, onboarding[i].argb) << "pictures " << i - 1 << " and " << i;
}

}  // namespace
}  // namespace vessa::test::local
