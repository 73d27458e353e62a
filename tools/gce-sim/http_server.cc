/*
 * Listens on a loopback socket and answers each well-formed HTTP request with whatever the handler
 * returns, including scripted delays and stalled bodies. One acceptor thread takes connections and
 * gives each its own thread, which parses requests from a buffer, calls the handler and writes the
 * reply until either side ends the connection. The handler can therefore run on several threads at
 * once. The open descriptors and the thread lists are shared under mu_. Stopping sets a flag, ends
 * the acceptor first, then shuts the connections down and joins their threads.
 */
#include "tools/gce-sim/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fmt/format.h"
#include "pkg/common/base/text.h"

namespace zembrant::gcesim {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return, where SIGPIPE would end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string HttpServerRequest::Header(std::string_view name) const {
  std::string lower = base::ToLowerAscii(name);
  for (const auto& [key, value] : headers) {
    if (base::ToLowerAscii(key) == lower) return value;
  }
  return "";
}

std::string HttpServerRequest::Path() const { return target.substr(0, target.find('?')); }

std::string HttpServerRequest::Query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& host, int port,
                                                            Handler handler) {
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
    return base::Fail(fmt::format("listen address must be an IPv4 loopback address, not {}",
                                  base::Quote(host)));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    // The text is taken before close, which may change errno.
    std::string error = std::strerror(errno);
    ::close(fd);
    return base::Fail(fmt::format("listening on {}:{}: {}", host, port, error));
  }
  // With port 0 the kernel picks the port, so the real one has to be read back from the socket.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::unique_ptr<HttpServer> server(new HttpServer(fd, host, ntohs(sa.sin_port), std::move(handler)));
  // The acceptor starts only after construction, so it sees a complete object. Its raw pointer
  // stays valid because the destructor joins the thread through Stop.
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

HttpServer::HttpServer(int listen_fd, std::string host, int port, Handler handler)
    : listen_fd_(listen_fd), host_(std::move(host)), port_(port), handler_(std::move(handler)) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  // The exchange lets one caller do the work, so the destructor does nothing after an explicit
  // Stop.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // shutdown wakes a thread blocked in recv or send but leaves the descriptor open, since serve
    // closes its own. The acceptor is already joined, so no connection can be added after this
    // loop.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
    finished_.clear();
  }
  stopped_cv_.notify_all();
  // Joined without mu_, because serve needs that lock to finish.
  for (auto& t : threads) t.join();
}

bool HttpServer::sleepUnlessStopped(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  // True means the whole duration passed, false that the server is stopping. Stop takes mu_
  // between setting the flag and notifying, so a wakeup cannot fall between the check and the
  // wait.
  return !stopped_cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void HttpServer::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out under the lock and joined after it, so mu_ is not held while
    // waiting for one to exit.
    for (auto it : finished_) {
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    joinFinished();
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit bounds how long an idle acceptor goes without looking at stopping_ and
    // joining finished threads.
    int ready = ::poll(&p, 1, 100);
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    connections_.insert(fd);
    // The thread starts once it is in the list, since it records its own place.
    auto self = threads_.emplace(threads_.end());
    *self = std::thread([this, fd, self] { serve(fd, self); });
  }
}

void HttpServer::serve(int fd, std::list<std::thread>::iterator self) {
  std::string buffer;
  char chunk[65536];
  auto fill = [&]() {
    ssize_t n;
    do {
      n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  bool open = true;
  while (open && !stopping_) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before reading, so the buffer may pass the limit by up to one chunk. A
      // closed or failed connection ends the loop the same way.
      if (buffer.size() > kMaxHeaderBytes || !fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    HttpServerRequest request;
    std::string_view head(buffer.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    request.method = std::string(line.substr(0, sp1));
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
    // position 4.
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string version(line.substr(sp2 + 1));
    bool keep_alive = version == "HTTP/1.1";
    if (line_end != std::string_view::npos) {
      std::string_view rest = head.substr(line_end + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        size_t colon = h.find(':');
        if (colon != std::string_view::npos) {
          request.headers.emplace_back(std::string(h.substr(0, colon)),
                                       std::string(base::TrimSpace(h.substr(colon + 1))));
        }
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
    }
    // head and line point into buffer, so what is needed from them has been copied before this
    // erase. Bytes after the blank line stay, as the start of the body or of the next request.
    buffer.erase(0, end + 4);
    if (base::ToLowerAscii(request.Header("Connection")) == "close") keep_alive = false;
    if (base::ToLowerAscii(request.Header("Expect")) == "100-continue") {
      sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    size_t length = 0;
    if (std::string cl = request.Header("Content-Length"); !cl.empty()) {
      length = std::strtoull(cl.c_str(), nullptr, 10);
    }
    // Chunked bodies are not parsed, so a Transfer-Encoding header is refused. The connection
    // closes too, because the unread body would otherwise be taken for a request.
    if (length > kMaxBodyBytes || !request.Header("Transfer-Encoding").empty()) {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    while (buffer.size() < length) {
      if (!fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    HttpServerResponse response = handler_(request);
    if (response.delay.count() > 0 && !sleepUnlessStopped(response.delay)) break;
    std::string head_out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    if (response.status != 204) {
      head_out += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", response.content_type,
                              response.body.size());
    }
    head_out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    std::string_view body = response.status == 204 ? std::string_view() : std::string_view(response.body);
    if (response.stall.count() > 0) {
      // The headers announce the full body length, so a client that got only the first part keeps
      // waiting until the connection closes. The min keeps a large stall_after within the body.
      size_t first = std::min(response.stall_after, body.size());
      if (!sendAll(fd, head_out) || !sendAll(fd, body.substr(0, first))) break;
      sleepUnlessStopped(response.stall);
      break;
    }
    if (!sendAll(fd, head_out) || !sendAll(fd, body)) break;
    open = keep_alive;
  }
  std::lock_guard lock(mu_);
  // Erased and closed under one lock, so Stop never shuts down a descriptor number that has
  // already been reused.
  connections_.erase(fd);
  ::close(fd);
  // During a stop the thread is left out of finished_, because Stop joins everything still in
  // threads_.
  if (!stopping_) finished_.push_back(self);
}

}  // namespace zembrant::gcesim
