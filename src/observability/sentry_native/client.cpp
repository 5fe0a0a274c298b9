/*
 * Gathers an error event on the thread that reports it, passes it through the before-send hook and
 * leaves it as envelope text for a detached sending thread. `capture_event` fills in id, time,
 * tags, stack and loaded images, then serialises and queues the result; the queue's `run` loop
 * takes the texts out and gives them to the transport. The current client and the global tags each
 * have their own mutex, while temporary scopes are thread-local. Uncaught exceptions and panics
 * caught by base both end in `report_panic_of`, which captures a fatal event and then flushes,
 * since capture alone only queues.
 */
#include "observability/sentry_native/client.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/executable.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "observability/session.hpp"

namespace vessa::observability::sentry_native {
namespace {

std::mutex& client_mutex() {
  static std::mutex m;
  return m;
}
// Accessed under `client_mutex`. Callers get a copy of the pointer, so a client they are using
// stays alive even if another one is bound meanwhile.
std::shared_ptr<Client>& client_slot() {
  static std::shared_ptr<Client> client;
  return client;
}

std::mutex& global_scope_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& global_tags() {
  static std::map<std::string, std::string> tags;
  return tags;
}

struct ThreadScope {
  std::map<std::string, std::string> tags;
  std::vector<std::string> fingerprint;
};
thread_local std::vector<ThreadScope> thread_scopes;

// A UUID in its usual 36-character text loses its four hyphens and leaves 32 digits. If none can
// be generated, 32 zeros keep the length and the event still goes out.
std::string new_event_id() {
  std::string id;
  auto uuid = base::Uuid::generate();
  if (!uuid) return std::string(32, '0');
  for (char c : uuid->to_string())
    if (c != '-') id.push_back(c);
  return id;
}

double now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

nlohmann::json default_contexts() {
  nlohmann::json contexts = nlohmann::json::object();
  struct utsname u {};
  if (::uname(&u) == 0) {
    contexts["os"] = {
        {"type", "os"}, {"name", u.sysname}, {"version", u.release}, {"kernel_version", u.version}};
    contexts["device"] = {{"type", "device"}, {"arch", u.machine}};
  }
  contexts["runtime"] = {
      {"type", "runtime"}, {"name", "c++"}, {"version", std::to_string(__cplusplus)}};
  return contexts;
}

// Lets `capture_event` add a stack of its own only when none was supplied; a panic event already
// has one on its exception. Raw stacks do not count.
bool carries_stacktrace(const Event& event) {
  if (event.stacktrace) return true;
  for (const auto& ex : event.exceptions)
    if (ex.stacktrace) return true;
  for (const auto& t : event.threads)
    if (t.stacktrace) return true;
  return false;
}

std::string hex_bytes(const unsigned char* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// The ELF build id as the service's debug identifier: the first 16 bytes as a little-endian GUID.
std::optional<std::string> debug_id_from_build_id(const std::string& build_id_hex) {
  // Sixteen bytes are 32 hex digits; a shorter build id gives no debug id, and digits beyond the
  // first 32 are ignored.
  if (build_id_hex.size() < 32) return std::nullopt;
  std::string b = build_id_hex.substr(0, 32);
  // Reverses the bytes of one GUID field; `at` counts hex digits, `bytes` counts bytes. For
  // 0123456789abcdef0123456789abcdef the result is 67452301-ab89-efcd-0123-456789abcdef: three
  // fields swapped, the last two copied in order.
  auto swap = [&](size_t at, size_t bytes) {
    std::string out;
    for (size_t i = bytes; i-- > 0;) out += b.substr(at + i * 2, 2);
    return out;
  };
  return fmt::format("{}-{}-{}-{}-{}", swap(0, 4), swap(8, 2), swap(12, 2), b.substr(16, 4),
                     b.substr(20, 12));
}

int collect_image(struct dl_phdr_info* info, size_t, void* data) {
  auto* images = static_cast<std::vector<DebugImage>*>(data);
  DebugImage image;
  image.kind = "elf";
  // The image spans from the lowest load segment's start to the highest one's end: 0x1000-0x3000
  // and 0x4000-0x5000 give a size of 0x4000. `low` keeps its maximum when there is no load
  // segment, and the object is then skipped.
  uint64_t low = UINT64_MAX, high = 0;
  std::optional<std::string> build_id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      low = std::min<uint64_t>(low, ph.p_vaddr);
      high = std::max<uint64_t>(high, ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && !build_id) {
      auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
      const unsigned char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const unsigned char* name = p + sizeof(ElfW(Nhdr));
        // Name and descriptor are each padded to a multiple of four bytes, which the header's
        // sizes leave out: a 5-byte name takes up 8.
        const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
        if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
            std::memcmp(name, "GNU", 4) == 0) {
          build_id = hex_bytes(desc, note->n_descsz);
          break;
        }
        p = desc + ((note->n_descsz + 3) & ~3u);
      }
    }
  }
  if (low == UINT64_MAX) return 0;
  image.image_addr = info->dlpi_addr + low;
  image.image_size = high - low;
  std::string path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
  // The main program is listed with an empty name, so its path is looked up separately.
  if (path.empty()) {
    if (auto self = base::executable_path()) path = self->string();
  }
  if (!path.empty()) {
    image.name = path;
    image.code_file = path;
  }
  if (build_id) {
    image.code_id = *build_id;
    image.debug_id = debug_id_from_build_id(*build_id);
  }
#if defined(__x86_64__)
  image.arch = "x86_64";
#elif defined(__aarch64__)
  image.arch = "arm64";
#endif
  images->push_back(std::move(image));
  return 0;
}

std::atomic<bool> panic_in_progress{false};
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void terminate_with_report() {
  std::string message = "unknown panic";
  if (auto error = std::current_exception()) message = base::panic_text(error);
  // A second terminate while reporting (the report itself failing) goes straight on.
  if (!panic_in_progress.exchange(true)) {
    // Written before the report is built, so the message is already out if reporting fails or no
    // client is bound.
    std::string line = fmt::format("[observability] panic: {}\n", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    report_panic(message);
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

struct Client::Queue {
  std::mutex mutex;
  std::condition_variable wake, idle;
  std::deque<std::string> envelopes;
  bool sending = false;
  bool stopping = false;
  std::unique_ptr<Transport> transport;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !envelopes.empty(); });
      // Waking with nothing queued means stop. Remaining envelopes would be sent first, which is
      // why `close` empties the queue once its flush is over.
      if (envelopes.empty()) return;
      std::string envelope = std::move(envelopes.front());
      envelopes.pop_front();
      // Set before the lock is released, so a flush does not take the empty queue for finished
      // while this envelope is still under way. The send itself runs unlocked so that captures can
      // go on queueing.
      sending = true;
      lock.unlock();
      // Sending failures stay inside the client: reporting must never reach its callers.
      (void)transport->send(envelope);
      lock.lock();
      sending = false;
      if (envelopes.empty()) idle.notify_all();
    }
  }
};

Client::Client(ClientOptions options, std::unique_ptr<Transport> transport)
    : options_(std::move(options)) {
  if (!transport) return;
  queue_ = std::make_shared<Queue>();
  queue_->transport = std::move(transport);
  auto queue = queue_;
  // The sending thread holds its own reference, so a close that times out can leave it behind.
  auto started = base::spawn_thread({.name = "sentry-transport", .stack_size = std::nullopt},
                                    [queue] { queue->run(); });
  if (!started) return;
  started->detach();
  // Comes last, once the queue and its thread exist, because `capture_event` uses `queue_` without
  // a null check after seeing this flag.
  enabled_.store(true, std::memory_order_release);
}

Client::~Client() {
  close();
}

void Client::capture_event(Event event) {
  if (!enabled_.load(std::memory_order_acquire)) return;
  if (event.event_id.empty()) event.event_id = new_event_id();
  if (event.timestamp == 0) event.timestamp = now_seconds();
  {
    std::lock_guard lock(global_scope_mutex());
    for (const auto& [k, v] : global_tags()) event.tags.emplace(k, v);
  }
  for (auto it = thread_scopes.rbegin(); it != thread_scopes.rend(); ++it) {
    for (const auto& [k, v] : it->tags) event.tags[k] = v;
    // The walk goes from the innermost scope outwards, so the nearest scope with a fingerprint
    // supplies it, and only if the event brought none.
    if (event.fingerprint.empty() && !it->fingerprint.empty()) event.fingerprint = it->fingerprint;
  }
  if (options_.default_integrations) {
    event.contexts = default_contexts();
    event.debug_images = loaded_debug_images();
  }
  if (options_.attach_stacktrace && !carries_stacktrace(event)) {
    Thread thread;
    thread.current = true;
    thread.name = base::current_thread_name();
    thread.stacktrace = capture_stacktrace(2);
    event.threads.push_back(std::move(thread));
  }
  event.sdk = {{"name", "kestro-vessa.native"}, {"version", "1.0.0"}};
  // The hook runs after tags, stack and images are filled in, so it can filter those too. It runs
  // on the capturing thread with no lock held; an empty result drops the event.
  if (options_.before_send) {
    auto kept = options_.before_send(std::move(event));
    if (!kept) return;
    event = std::move(*kept);
  }
  if (options_.sample_rate <= 0.0) return;
  std::string envelope = event_envelope(event, options_.dsn);
  std::lock_guard lock(queue_->mutex);
  // `stopping` is checked under the lock because `close` may have run since the test at the top.
  // The envelope being sent has left the queue and does not count towards the capacity.
  if (queue_->stopping || queue_->envelopes.size() >= kQueueCapacity) return;
  queue_->envelopes.push_back(std::move(envelope));
  queue_->wake.notify_one();
}

bool Client::flush(std::chrono::milliseconds timeout) {
  if (!queue_) return true;
  std::unique_lock lock(queue_->mutex);
  return queue_->idle.wait_for(lock, timeout,
                               [&] { return queue_->envelopes.empty() && !queue_->sending; });
}

void Client::close() {
  if (!queue_) return;
  flush(options_.shutdown_timeout);
  std::lock_guard lock(queue_->mutex);
  queue_->stopping = true;
  queue_->envelopes.clear();
  queue_->wake.notify_all();
  enabled_.store(false, std::memory_order_release);
}

std::shared_ptr<Client> current_client() {
  std::lock_guard lock(client_mutex());
  return client_slot();
}

void bind_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(client_mutex());
  client_slot() = std::move(client);
}

void set_global_tag(const std::string& key, const std::string& value) {
  std::lock_guard lock(global_scope_mutex());
  global_tags()[key] = value;
}

ScopeGuard::ScopeGuard(std::map<std::string, std::string> tags,
                       std::vector<std::string> fingerprint) {
  thread_scopes.push_back({std::move(tags), std::move(fingerprint)});
}
ScopeGuard::~ScopeGuard() {
  // Pops the newest scope, whichever guard pushed it, so guards must end on the thread that
  // created them and in reverse order of creation.
  thread_scopes.pop_back();
}

Stacktrace capture_stacktrace(size_t skip) {
  void* addresses[128];
  int n = ::backtrace(addresses, 128);
  Stacktrace trace;
  // `backtrace` lists the innermost frame first, so walking backwards gives the oldest-first order
  // of `Stacktrace`. With 10 addresses and a `skip` of 2 it visits 9 down to 2 and yields 8
  // frames.
  for (int i = n - 1; i >= static_cast<int>(skip); --i) {
    Frame frame;
    auto address = reinterpret_cast<uintptr_t>(addresses[i]);
    frame.instruction_addr = address;
    Dl_info info{};
    if (::dladdr(addresses[i], &info) != 0) {
      frame.image_addr = reinterpret_cast<uintptr_t>(info.dli_fbase);
      if (info.dli_fname) frame.package = info.dli_fname;
      if (info.dli_sname) {
        frame.symbol = info.dli_sname;
        frame.symbol_addr = reinterpret_cast<uintptr_t>(info.dli_saddr);
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        frame.function = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
      }
    }
    trace.frames.push_back(std::move(frame));
  }
  return trace;
}

std::vector<DebugImage> loaded_debug_images() {
  std::vector<DebugImage> images;
  ::dl_iterate_phdr(collect_image, &images);
  return images;
}

namespace {

void report_panic_of(const std::string& thread_name, const std::string& message);

// A panic that base caught in a thread or a job: the process goes on, but the panic is reported
// as the fatal event all the same.
void report_caught_panic(std::string_view thread_name, std::string_view text) {
  report_panic_of(std::string(thread_name), std::string(text));
}

void report_panic_of(const std::string& thread_name, const std::string& message) {
  auto client = current_client();
  if (!client || !client->is_enabled()) return;
  Event event;
  event.level = Level::fatal;
  Exception ex;
  ex.type = "panic";
  ex.value = message;
  Mechanism mechanism;
  mechanism.type = "panic";
  mechanism.handled = false;
  ex.mechanism = mechanism;
  ex.stacktrace = capture_stacktrace(2);
  event.exceptions.push_back(std::move(ex));
  Thread thread;
  thread.current = true;
  thread.crashed = true;
  thread.name = thread_name;
  event.threads.push_back(std::move(thread));
  client->capture_event(std::move(event));
  // Holds the caller until the report is sent or the time is up; after a terminate the process
  // ends next, and a report still queued would be lost.
  client->flush(client->options().shutdown_timeout);
}

}  // namespace

void report_panic(const std::string& message) {
  report_panic_of(base::current_thread_name(), message);
}

void install_panic_handler() {
  static std::once_flag once;
  // A second `set_terminate` would return this same handler as the previous one, and
  // `terminate_with_report` would then call itself without end.
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(terminate_with_report);
    base::set_panic_hook(report_caught_panic);
  });
}

}  // namespace vessa::observability::sentry_native
