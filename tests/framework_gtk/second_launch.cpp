// A later launch of the application: hands its arguments to the instance listening on the socket
// named by argv[1]. Exits 0 when handed over, 3 when it found itself the first, 1 on failure.
#include <cstdio>

#include "framework/gtk/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  vessa::framework::gtk::SecondLaunch self;
  for (int i = 2; i < argc; ++i) self.args.emplace_back(argv[i]);
  self.cwd = "/";
  auto instance = vessa::framework::gtk::SingleInstance::acquire(argv[1], self, nullptr);
  if (!instance) {
    std::fprintf(stderr, "%s\n", instance.error().c_str());
    return 1;
  }
  return (*instance)->primary() ? 3 : 0;
}
