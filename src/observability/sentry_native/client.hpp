#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "observability/sentry_native/sentry_native.hpp"

namespace vessa::observability::sentry_native {

// The client: scopes, integrations, the before-send hook and a bounded queue drained by one
// sending thread. Capture never waits for the network; a full queue drops the new report.
class Client {
 public:
  static constexpr size_t kQueueCapacity = 64;

  Client(ClientOptions options, std::unique_ptr<Transport> transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool is_enabled() const { return enabled_.load(std::memory_order_acquire); }
  const ClientOptions& options() const { return options_; }

  // Applies the scopes and integrations, runs the before-send hook and queues what survives.
  void capture_event(Event event);
  // Waits until everything queued so far has been handed to the transport, up to `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes up to the shutdown time-out and stops the sending thread; later captures are dropped.
  void close();

 private:
  struct Queue;
  ClientOptions options_;
  // Read by every capturing thread while close() may clear it.
  std::atomic<bool> enabled_{false};
  std::shared_ptr<Queue> queue_;
};

// The process's current client (none before init_sentry or after its guard is dropped).
std::shared_ptr<Client> current_client();
void bind_client(std::shared_ptr<Client> client);

// Tags of the process-wide scope, copied into every event.
void set_global_tag(const std::string& key, const std::string& value);

// A temporary scope of the calling thread: its tags and fingerprint apply to events captured on
// this thread until it is popped. Other threads never see it.
class ScopeGuard {
 public:
  ScopeGuard(std::map<std::string, std::string> tags, std::vector<std::string> fingerprint);
  ~ScopeGuard();
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
};

// The stack of the calling thread, innermost frames dropped by `skip`.
Stacktrace capture_stacktrace(size_t skip);
// The images loaded in the process, with their paths (the filter replaces them).
std::vector<DebugImage> loaded_debug_images();

// Installs the terminate handler that turns an escaping exception into the fatal "panic" event
// and flushes before the process ends, and the base panic hook that does the same for a panic
// caught in a thread or an executor job.
void install_panic_handler();
// Builds and reports the panic event for `message`, flushing up to the shutdown time-out.
void report_panic(const std::string& message);

}  // namespace vessa::observability::sentry_native
