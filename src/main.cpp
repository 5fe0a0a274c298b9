/*
 * Passes the command line to vessa::app::run and returns its result.
 */
#include "app/app.hpp"

int main(int argc, char** argv) {
  return vessa::app::run(argc, argv);
}
