// The plain program on the loopback front: the tests' loopback world in this process, as
// `kestro-vessa-local` holds it, and the plain GTK + WebKitGTK window (plain_webkit.hpp) showing
// https://app.kestro.example/io.kestro/ through that world's proxy and certificate. Both sides
// of the front's memory row thus pay for the same world in their own process.
//   gtk_memory_plain_front
#include <string>

#include "local/local_world.hpp"
#include "plain_webkit.hpp"

int main(int argc, char** argv) {
  namespace local = vessa::test::local;
  local::LocalWorld world;
  return vessa::bench::run_plain_webkit(
      argc, argv, local::kFrontUrl,
      vessa::bench::PlainTrust{world.proxy_uri(), world.certificate().string(),
                               std::string(local::kFrontHost)});
}
