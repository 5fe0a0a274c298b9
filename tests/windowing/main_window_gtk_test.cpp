// The main window on the real desktop backend, on its own virtual display and session bus: built
// at a loopback front, it loads the front's page; the window manager's close message ends the
// shell once, with status 0, and leaves the window to the end of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/step_program.hpp"
#include "support/x11_close.hpp"

namespace vessa::windowing::builders {
namespace {

using namespace std::chrono_literals;

TEST(MainWindowGtk, TheFrontLoadsAndTheCloseMessageQuitsOnce) {
  test::HttpServer front;
  front.get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><html><body>front</body></html>", "text/html");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(front.start()) + "/";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  test::StepProgram program("main_window_gtk_program", {url});
  ::Window main = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        return program.ready() && test::count(program.lines(), "loaded " + url) == 1 &&
               (main = test::find_window(display, "Kestro")) != 0;
      },
      test::kHangGuard, 20ms))
      << "the program never showed the front";
  // Two clicks on the close button: the second finds the quit under way.
  test::send_delete_window(display, main);
  test::send_delete_window(display, main);
  EXPECT_EQ(program.wait_exit(), std::optional<int>(0));
  const auto lines = program.lines();
  EXPECT_EQ(test::count(lines, "exit"), 1);
  EXPECT_EQ(test::count(lines, "exit requested"), 2);  // held back while the services stop
  XCloseDisplay(display);
}

}  // namespace
}  // namespace vessa::windowing::builders
