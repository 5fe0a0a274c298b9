// A stand-in for the native services: it listens where the shell expects a service's socket and
// speaks the framed JSON IPC. What it does with a request is chosen by the request's
// messageData "fake" member, so one running copy serves every case of a test:
//   (absent)   answer {"event", "echo"} with the request's event and data; an
//              "…://isConnected" event answers {"isConnected"} for the hosts listed in
//              VESSA_FAKE_CONNECTED_HOSTS ("invalid": a non-boolean answer); a
//              "get-manager-version" startTask answers the JSON text in user.computerId, after
//              VESSA_FAKE_DELAY_MS; an "inspectTask" answers {"router","task","cjs"} for the
//              requested task (declared, 5 bytes of cjs, router scope holding 1 task), merged
//              with the JSON object in VESSA_FAKE_INSPECTION (a section given there replaces
//              the default one)
//   "echo"     answer the messageData itself
//   "answer"   write messageData.message as the whole answer (its "id" supplied when absent)
//   "error"    answer with "error": messageData.error
//   "late"     answer after messageData.delayMs
//   "never"    read on and never answer
//   "close"    close the connection at once
//   "garbage"  write the bytes of messageData.hex (hexadecimal, since the request itself may not
//              hold the terminator text)
//   "push"     messageData.count push messages first, then the answer
//   "other-id" answer under another id
//   "frame-id" answer under another frame id but with the request's "id" member
//   "crash"    end the process with status messageData.code (default 7)
//   "env"      answer the environment, the descriptors it started with, pid and parent pid
// At start, VESSA_FAKE_SERVICE_START chooses: "exit" (end at once with status 3), "no-socket"
// (run without ever listening), "ignore-term" (ignore SIGTERM). With
// KESTRO_PARENT_LIFETIME_STDIN=1 it ends when its standard input reaches its end.
//
// Socket: --socket PATH, else <TEMP_FOLDER_PATH>/<APP_ID>.<name>.sock, the name chosen by the
// program's file name (one starting "compute-router" is the compute router).

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "ipc/ipc.hpp"
#include "ipc_transport/ipc_transport.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace {

using vessa::base::json::Json;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// Memory a serving thread keeps from one connection to the next (never bytes: each use empties
// it first), so that answering a large request does not give memory back to the system at its
// end only to fault it in again for the next, as a long-running service would keep it.
constexpr std::size_t kKeptBytes = std::size_t{256} * 1024;
thread_local std::string t_answer_text;
thread_local std::string t_request_room;

void send_message(int fd, const std::string& id, const Json& value) {
  auto deadline = std::chrono::steady_clock::now() + vessa::test::kHangGuard;
  std::string& text = t_answer_text;
  text.clear();
  vessa::ipc::append_wire_text(value, text);
  (void)vessa::ipc_transport::write_message_nonblocking(
      fd, id, text, {.deadline = deadline, .wait_on_zero_write = true});
  if (text.capacity() > kKeptBytes) std::string().swap(text);
}

void send_raw(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// The descriptors open when main began, before the service made any of its own.
Json g_startup_fds = Json::array();

Json open_descriptors() {
  Json fds = Json::array();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.') continue;
      int fd = std::atoi(d->d_name);
      if (fd == own) continue;
      char target[512] = {};
      std::string link = std::string("/proc/self/fd/") + d->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      fds.push_back(
          {{"fd", fd}, {"target", n > 0 ? std::string(target, static_cast<std::size_t>(n)) : ""}});
    }
    ::closedir(dir);
  }
  return fds;
}

Json describe_process() {
  Json environment = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    environment[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return {{"environment", environment},
          {"fds", g_startup_fds},
          {"pid", ::getpid()},
          {"ppid", ::getppid()}};
}

// Handles one request; false ends the connection. The request's data is moved into the answer
// where it is echoed, not copied.
bool handle(int fd, vessa::ipc::JsonMessage& message) {
  Json& request = message.value;
  std::string id = request.value("id", message.id);
  Json data;
  if (request.is_object()) {
    if (auto it = request.find("messageData"); it != request.end()) data = std::move(*it);
  }
  std::string mode;
  if (data.is_object() && data.contains("fake") && data["fake"].is_string()) mode = data["fake"];
  auto answer = [&](Json value) {
    Json whole = Json::object();
    whole["id"] = id;
    whole["messageData"] = std::move(value);
    send_message(fd, id, whole);
  };

  std::string event = request.value("event", "");
  if (mode.empty() && event.ends_with("://isConnected")) {
    // VESSA_FAKE_CONNECTED_HOSTS lists the connected hosts; "invalid" answers a non-boolean.
    std::string hosts = env_or("VESSA_FAKE_CONNECTED_HOSTS", "");
    std::string host = data.is_object() ? data.value("host", "") : "";
    if (hosts == "invalid") {
      answer({{"isConnected", "yes"}});
    } else {
      answer({{"isConnected", !host.empty() && hosts.find(host) != std::string::npos}});
    }
  } else if (mode.empty() && event == "startTask" && data.is_object() && data.contains("domain") &&
             data["domain"].value("slug", "") == "get-manager-version") {
    // The manager version is whatever JSON text the request's computerId holds.
    auto version = Json::parse(data["user"].value("computerId", "null"), nullptr, false);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::atoi(env_or("VESSA_FAKE_DELAY_MS", "0").c_str())));
    answer(version.is_discarded() ? Json() : version);
  } else if (mode.empty() && event == "inspectTask" && data.is_object()) {
    std::string scope = data.value("scope", ""), slug = data.value("slug", "");
    std::string target = data.value("target", "");
    Json inspection = {
        {"router", {{"available", true}, {"byteLength", 64}, {"scope", scope}, {"taskCount", 1}}},
        {"task",
         {{"declared", true}, {"key", target + "/" + slug}, {"slug", slug}, {"target", target}}},
        {"cjs", {{"available", true}, {"byteLength", 5}, {"nonEmpty", true}}}};
    auto overrides = Json::parse(env_or("VESSA_FAKE_INSPECTION", "{}"), nullptr, false);
    if (overrides.is_object()) {
      for (auto& [key, value] : overrides.items()) inspection[key] = value;
    }
    answer(inspection);
  } else if (mode.empty()) {
    Json echo = Json::object();
    echo["event"] = event;
    echo["echo"] = std::move(data);
    answer(std::move(echo));
  } else if (mode == "echo") {
    answer(std::move(data));
  } else if (mode == "answer") {
    Json whole = data["message"];
    if (whole.is_object() && !whole.contains("id")) whole["id"] = id;
    send_message(fd, id, whole);
  } else if (mode == "error") {
    send_message(fd, id, {{"id", id}, {"error", data["error"]}});
  } else if (mode == "late") {
    std::this_thread::sleep_for(std::chrono::milliseconds(data.value("delayMs", 0)));
    answer("late");
  } else if (mode == "never") {
  } else if (mode == "close") {
    return false;
  } else if (mode == "garbage") {
    std::string hex = data.value("hex", "");
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    send_raw(fd, bytes);
  } else if (mode == "push") {
    int count = data.value("count", 0);
    for (int i = 0; i < count; ++i) {
      std::string digits = std::to_string(i);
      std::string push_id = "push:" + std::string(16 - digits.size(), '0') + digits;
      send_message(fd, push_id, {{"id", push_id}, {"messageData", i}});
    }
    answer("after pushes");
  } else if (mode == "other-id") {
    send_message(fd, "m_9999999999999999999",
                 {{"id", "m_9999999999999999999"}, {"messageData", 1}});
  } else if (mode == "frame-id") {
    send_message(fd, "m_8888888888888888888", {{"id", id}, {"messageData", "by member"}});
  } else if (mode == "crash") {
    ::_exit(data.value("code", 7));
  } else if (mode == "env") {
    answer(describe_process());
  } else {
    answer({{"unknownFake", mode}});
  }
  return true;
}

void serve(int fd) {
  vessa::ipc::JsonDecoder decoder(std::move(t_request_room));
  char buffer[131072];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    auto messages = decoder.push(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!messages) break;
    bool open = true;
    for (auto& m : *messages) open = open && handle(fd, m);
    if (!open) break;
  }
  ::close(fd);
  t_request_room = decoder.take_room();
}

// Every connection has a thread of its own (a stalled request never holds up another), and the
// thread that accepts a connection serves it: no hand-over to another thread, which would cost a
// wake-up per request. Before serving, a thread that took the last waiting place at the
// listener starts another one to wait there; threads whose connection ended go back to wait.
class Acceptors {
 public:
  explicit Acceptors(int listener) : listener_(listener) {}

  [[noreturn]] void run() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        ++waiting_;
      }
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      bool last;
      {
        std::lock_guard lock(mutex_);
        last = --waiting_ == 0;
      }
      if (fd < 0) continue;
      if (last) std::thread([this] { run(); }).detach();
      serve(fd);
    }
  }

 private:
  int listener_;
  std::mutex mutex_;
  int waiting_ = 0;  // threads in accept
};

}  // namespace

int main(int argc, char** argv) {
  g_startup_fds = open_descriptors();
  std::string start = env_or("VESSA_FAKE_SERVICE_START", "");
  if (start == "exit") return 3;
  if (start == "ignore-term") ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  if (env_or("KESTRO_PARENT_LIFETIME_STDIN", "") == "1") {
    std::thread([] {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      ::_exit(0);
    }).detach();
  }
  if (start == "no-socket") {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  std::string path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--socket") path = argv[i + 1];
  }
  if (path.empty()) {
    std::string program = std::filesystem::path(argv[0]).filename().string();
    std::string name = program.starts_with("compute-router") ? "compute" : "hostServer";
    path = env_or("TEMP_FOLDER_PATH", "/tmp") + "/" + env_or("APP_ID", "io.kestro") + "." + name +
           ".sock";
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 4;
  std::memcpy(address.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 5;
  ::chmod(path.c_str(), 0600);
  if (::listen(listener, 64) != 0) return 6;
  static Acceptors acceptors(listener);
  acceptors.run();
}
