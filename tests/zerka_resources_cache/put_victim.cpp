// A page that stores envelopes in a loop until it is killed: put_victim <user-data dir> <first n>.
// Each payload carries its number and a blob large enough that a kill often lands mid-write.

#include <cstdio>
#include <string>

#include "zerka_resources_cache/payloads.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace zrc = vessa::zerka_resources_cache;
using namespace zrc::test;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto runtime = zrc::Runtime::create(argv[1]);
  if (!runtime) return 3;
  auto& cache = **runtime;
  cache.begin_document();
  auto lease = cache.document_ready({kToken});
  if (!lease) return 4;
  auto capability = cache.claim(*lease);
  if (!capability) return 5;
  if (!cache.bind({capability->capability, capability->epoch, kIdentity})) return 6;
  zrc::CacheRequest request{capability->capability, capability->epoch, kAppResourceId};
  const std::string blob(std::size_t{256} * 1024, 'b');
  for (unsigned long n = std::stoul(argv[2]);; ++n) {
    Json value = payload(std::to_string(n));
    value["resources"][0]["resource"]["resources"][0]["metadata"]["blob"] = blob;
    if (auto stored = cache.put(request, std::move(value)); !stored) {
      std::fprintf(stderr, "%s\n", stored.error().c_str());
      return 7;
    }
  }
}
