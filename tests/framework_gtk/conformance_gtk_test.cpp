// The framework conformance suite on the GTK backend.
#include "framework_gtk/gtk_harness.hpp"

namespace vessa::test::conformance {
namespace {

VESSA_FRAMEWORK_CONFORMANCE(FrameworkConformanceGtk, GtkHarness)

}  // namespace
}  // namespace vessa::test::conformance
