// A shell-like process that reports through the error-reporting client and then lets an
// exception escape: `panic_child file <out>` records envelopes in a file, `panic_child main|thread
// <dsn> <ca-file>` sends them over HTTPS. The exception escapes main or a plain thread; with
// `base_thread` it escapes a thread started through base, which catches it, and the child then
// ends at once without the client's shutdown flush, so only the panic hook can have sent it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/thread.hpp"
#include "net/net.hpp"
#include "observability/sentry_native/sentry_native.hpp"

namespace sn = vessa::observability::sentry_native;

namespace {

class FileTransport : public sn::Transport {
 public:
  explicit FileTransport(std::string path) : path_(std::move(path)) {}
  vessa::Status send(const std::string& envelope) override {
    std::ofstream(path_, std::ios::app | std::ios::binary) << envelope;
    return vessa::ok();
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string where = argv[1];
  sn::CompiledSettings settings{argv[2],
                                "kestro-vessa@2.4.0",
                                "production",
                                "macos-universal",
                                "0123456789abcdef0123456789abcdef01234567",
                                "2.4.0"};
  std::string target = argv[3];
  auto guard =
      sn::init_sentry_with(settings, [&](const sn::Dsn& dsn) -> std::unique_ptr<sn::Transport> {
        if (target.rfind("file:", 0) == 0) return std::make_unique<FileTransport>(target.substr(5));
        vessa::net::set_settings({.extra_ca_file = target, .host_mappings = {}});
        return sn::make_http_transport(dsn, {.timeout = std::chrono::milliseconds(5000)});
      });
  if (!guard) return 3;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  if (where == "base_thread") {
    auto worker = vessa::base::spawn_thread({.name = "worker", .stack_size = std::nullopt}, [] {
      throw std::runtime_error("worker exploded at /Users/bob/file.txt");
    });
    if (!worker) return 4;
    auto outcome = worker->join();
    std::fprintf(stdout, "joined: %s\n", outcome ? "ok" : outcome.error().c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (where == "thread") {
    std::thread([] { throw std::runtime_error("worker exploded at /Users/bob/file.txt"); }).join();
  }
  throw std::runtime_error("main exploded at /Users/bob/file.txt");
}
