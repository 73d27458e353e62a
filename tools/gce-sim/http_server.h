#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/common/base/result.h"

namespace zembrant::gcesim {

struct HttpServerRequest {
  std::string method;
  std::string target;  // as sent: path and query, still escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case), or empty.
  std::string Header(std::string_view name) const;
  std::string Path() const;   // target before "?"
  std::string Query() const;  // target after "?", or empty
};

struct HttpServerResponse {
  int status = 200;
  std::string content_type = "application/json; charset=UTF-8";
  std::string body;
  // Waits this long before answering at all.
  std::chrono::milliseconds delay{0};
  // Sends the headers and the first `stall_after` bytes of the body, then
  // sends nothing more for `stall` before closing the connection.
  std::chrono::milliseconds stall{0};
  size_t stall_after = 0;
};

// A small HTTP/1.1 server on a loopback address: keep-alive, Content-Length
// bodies, one thread per connection. Test and tool use only.
class HttpServer {
 public:
  using Handler = std::function<HttpServerResponse(const HttpServerRequest&)>;

  // Binds `host` (which must be a loopback address) on `port` (0 picks one).
  static base::Result<std::unique_ptr<HttpServer>> Start(const std::string& host, int port,
                                                         Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // Stops accepting, ends stalls and closes every connection; waits for
  // every connection thread.
  void Stop();

 private:
  HttpServer(int listen_fd, std::string host, int port, Handler handler);
  void acceptLoop();
  void serve(int fd, std::list<std::thread>::iterator self);
  void joinFinished();
  bool sleepUnlessStopped(std::chrono::milliseconds duration);

  int listen_fd_;
  std::string host_;
  int port_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  std::set<int> connections_;                 // guarded by mu_
  std::list<std::thread> threads_;            // guarded by mu_
  // Threads whose connection has ended, joined by the acceptor.
  std::vector<std::list<std::thread>::iterator> finished_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace zembrant::gcesim
