// The framework conformance suite on the GTK backend.
#include "framework/conformance/framework_commands.hpp"
#include "framework/conformance/gtk_harness.hpp"
#include "framework/conformance/resource_conformance.hpp"

namespace vessa::test::conformance {
namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, FrameworkConformance, ::testing::Types<GtkHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, ResourceConformance, ::testing::Types<GtkHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, FrameworkCommandConformance, ::testing::Types<GtkHarness>);

}  // namespace
}  // namespace vessa::test::conformance
