// The framework conformance suite on the GTK backend: the framework commands. Each of the three
// suites is instantiated in a unit of its own, as together they were the dev build's slowest unit.
#include "framework/conformance/framework_commands.hpp"
#include "framework/conformance/gtk_harness.hpp"

namespace vessa::test::conformance {
namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, FrameworkCommandConformance, ::testing::Types<GtkHarness>);

}  // namespace
}  // namespace vessa::test::conformance
