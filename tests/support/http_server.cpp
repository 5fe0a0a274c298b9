/*
 * Runs an HTTP or HTTPS server on the loopback address inside the test process and records each
 * request before it is routed. Routes are added with ready-made handlers for statuses, redirects
 * and bodies that are whole, short, chunked or stalled; start then binds a port and serves from a
 * thread of its own. The request list and the stopping flag are shared with the serving threads
 * under one mutex, and stop uses the flag to release stalled answers before it joins. Two helpers
 * cover the cases with no answer at all: a port nobody listens on and a server that accepts and
 * stays silent.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test {
namespace {

void run_openssl(const std::filesystem::path& dir, const std::string& line) {
  auto out = run_child({"/bin/sh", "-c", "cd '" + dir.string() + "' && " + line});
  if (out.exit_code != 0) throw std::runtime_error("openssl failed: " + line + "\n" + out.err);
}

// The request this thread is serving, as recorded before routing: httplib reads a body only after
// routing, so a POST route fills in its recorded body before its handler runs.
struct Serving {
  // The slot is shared by all servers of the process, so the index means something only together
  // with the server that set it.
  const void* server = nullptr;
  std::size_t index = 0;
};
thread_local Serving t_serving;

}  // namespace

const TestCertificates& test_certificates() {
  static TempDir* dir = new TempDir();  // kept for the whole test process
  // Initialised once even when several threads ask together, so all HTTPS servers of a process
  // share one authority and a client needs to trust only one ca.pem.
  static TestCertificates certs =
      [] {
        auto d = dir->path();
        std::ofstream(d / "ext.cnf")
            << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:kestro.example,"
               "DNS:*.kestro.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        // The order matters: the authority's key and certificate must exist before the last
        // command signs the server's request with them. The authority is valid for three days and
        // the server certificate for two, so it does not outlive its issuer.
        run_openssl(d,
                    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout ca.key -out ca.pem -days 3 -subj '/CN=Vessa Test CA' "
                    "-addext basicConstraints=critical,CA:TRUE "
                    "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
                    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                    "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null");
        return TestCertificates{d / "ca.pem", d / "server.pem", d / "server.key"};
      }();
  return certs;
}

// An absent header and one with an empty value both answer an empty string; look in headers itself
// to tell them apart.
std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::https) {
    const auto& c = test_certificates();
    server_ = std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // An idle connection that the client keeps open occupies a worker for about a second at most.
  server_->set_keep_alive_timeout(1);
  // As servers of the web answer: without it, an answer written in more than one segment waits
  // for the client's delayed acknowledgement (40 ms on Linux) before its last part goes out.
  server_->set_tcp_nodelay(true);
  // Running before routing means that requests no route matches are recorded too. The index is
  // taken under the same lock as the push: with two requests recorded, the new one gets index 2,
  // even when others arrive at the same time.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.headers = req.headers;
    std::lock_guard g(mutex_);
    t_serving = {this, requests_.size()};
    requests_.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpServer::~HttpServer() {
  stop();
}

HttpServer& HttpServer::get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, std::move(handler));
  return *this;
}

HttpServer& HttpServer::post(const std::string& pattern, Handler handler) {
  server_->Post(pattern, [this, handler = std::move(handler)](const httplib::Request& req,
                                                              httplib::Response& res) {
    {
      // The body is stored before the handler runs, so a test that learns of the request from its
      // handler already finds the body in the record. The lock ends before the handler is called,
      // which may therefore use requests or wait_for_stop.
      std::lock_guard g(mutex_);
      if (t_serving.server == this && t_serving.index < requests_.size())
        requests_[t_serving.index].body = req.body;
    }
    handler(req, res);
  });
  return *this;
}

int HttpServer::start() {
  // Binding comes first and on its own, so the port is known before the serving thread exists.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop acts only on a running server, so returning earlier could let a quick stop go
  // unheeded and leave the join waiting.
  if (!eventually([&] { return server_->is_running(); }))
    throw std::runtime_error("test server did not start");
  return port_;
}

// Raises the flag and wakes waiting handlers first, because the serving thread ends only after its
// workers do: joining before that would leave a stalled handler asleep until its hang guard ran
// out. The mutex is free during the join, since those handlers need it to wake. A repeated call
// returns early, so the destructor may follow an explicit stop.
void HttpServer::stop() {
  {
    std::lock_guard g(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Needs an earlier start, whose port it takes again so that URLs already handed out stay valid.
// Recorded requests are kept and new ones are added behind them.
int HttpServer::restart() {
  stop();
  {
    std::lock_guard g(mutex_);
    // Cleared before the server listens again, or stalled handlers would see the old stop and end
    // at once.
    stopping_ = false;
  }
  if (!server_->bind_to_port("127.0.0.1", port_))
    throw std::runtime_error("test server could not bind its port again");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!eventually([&] { return server_->is_running(); }))
    throw std::runtime_error("test server did not start again");
  return port_;
}

std::string HttpServer::url(const std::string& path, const std::string& host) const {
  return std::string(https() ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard g(mutex_);
  return requests_.size();
}

bool HttpServer::wait_for_stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate makes a stop that came before the call count as well, and false means that the
  // limit passed without one.
  return stop_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

std::string HttpServer::pattern(std::uint64_t size) {
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) s[i] = pattern_byte(i);
  return s;
}

HttpServer::Handler HttpServer::status(int code, const std::string& body,
                                       const std::string& content_type) {
  // Captures by value, since the handler runs long after the arguments of this call are gone.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = code;
    res.set_content(body, content_type.c_str());
  };
}

HttpServer::Handler HttpServer::redirect(int code, const std::string& location) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = code;
    res.set_header("Location", location);
  };
}

namespace {

// Writes pattern bytes [from, to) to the sink in pieces of at most 64 KiB.
bool write_pattern(httplib::DataSink& sink, std::uint64_t from, std::uint64_t to) {
  std::string buf;
  while (from < to) {
    // For the range 0 to 100000 this writes 65536 bytes and then 34464. Each byte is computed from
    // its absolute offset, so the pieces join into the same text that pattern gives.
    std::uint64_t n = std::min<std::uint64_t>(65536, to - from);
    buf.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) buf[i] = HttpServer::pattern_byte(from + i);
    if (!sink.write(buf.data(), buf.size())) return false;
    from += n;
  }
  return true;
}

}  // namespace

HttpServer::Handler HttpServer::body_with_length(std::uint64_t declared, std::uint64_t actual) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(declared, "application/octet-stream",
                             [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Everything is sent in the first call; a short body then ends the
                               // connection.
                               if (offset != 0) return false;
                               if (!write_pattern(sink, 0, actual)) return false;
                               // With 100 declared and 60 actual, the client is promised 100
                               // bytes, gets 60 and then sees the connection end, because false
                               // makes httplib give up the answer.
                               return actual >= declared;
                             });
  };
}

HttpServer::Handler HttpServer::chunked(std::uint64_t size, std::size_t chunk) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // The progress is made anew for each response and held by a shared pointer, so copies of the
    // provider advance the same count. With size 10 and chunk 4 it goes 4, 8, 10, and a fourth
    // call ends the body. A chunk of zero would never advance.
    auto sent = std::make_shared<std::uint64_t>(0);
    res.set_chunked_content_provider(
        "application/octet-stream", [=](std::size_t, httplib::DataSink& sink) {
          if (*sent >= size) {
            sink.done();
            return true;
          }
          std::uint64_t to = std::min<std::uint64_t>(size, *sent + chunk);
          if (!write_pattern(sink, *sent, to)) return false;
          *sent = to;
          return true;
        });
  };
}

// Sends the first part of the body and then holds the connection open until this server stops. The
// handler keeps a pointer to the server, so it belongs on a route of the same object.
HttpServer::Handler HttpServer::stalled(std::uint64_t declared, std::uint64_t sent) {
  return [=, this](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(declared, "application/octet-stream",
                             [=, this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0 && !write_pattern(sink, 0, sent)) return false;
                               wait_for_stop(kHangGuard);
                               return false;
                             });
  };
}

// Binds port zero so that the system picks a free port, reads the number back and closes the
// socket. Nothing reserves the port afterwards: a connection is refused only as long as no other
// program takes it.
int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no loopback port could be bound");
  return ntohs(addr.sin_port);
}

SilentServer::SilentServer() {
  listen_on_loopback(16, "silent server", listen_fd_, port_, wake_);
  thread_ = std::thread([this] {
    // Accepted connections are kept open here until the wake-up, so a client sees neither an
    // answer nor an end of stream while the server lives.
    std::vector<int> held;
    accept_until_woken(listen_fd_, wake_[0], [&held](int c) { held.push_back(c); });
    for (int c : held) ::close(c);
  });
}

SilentServer::~SilentServer() {
  if (::write(wake_[1], "x", 1) < 0) {
  }
  // The join comes before the descriptors are closed, because the thread uses them until it ends
  // and a closed number could be given to another file.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

}  // namespace vessa::test
