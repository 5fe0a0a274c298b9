/*
 * Hands the process arguments to apply_helper_main and exits with its status.
 */
#include "update_framework/apply.hpp"

int main(int argc, char** argv) {
  return vessa::update_framework::apply_helper_main(argc, argv);
}
