#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zembrant::environmenttest {

// One answer of the hostile inventory server.
struct Reply {
  int status = 200;
  std::string body;
  // Bytes of the headers (then of the body) are sent one at a time with
  // this pause between them; zero sends them at once.
  std::chrono::milliseconds header_drip{0};
  std::chrono::milliseconds body_drip{0};
  std::chrono::milliseconds delay{0};  // before anything is sent
};

// A plain HTTP/1.1 server on 127.0.0.1 that answers token requests with a
// token and hands every other request to a script, which may answer slowly,
// byte by byte, or for ever. It stands in for a Compute Engine API that
// misbehaves in ways the emulator never does.
class HostileApi {
 public:
  // `script` gets the request target (path and query) of each listing
  // request and its number, from 1.
  using Script = std::function<Reply(const std::string& target, int number)>;

  explicit HostileApi(Script script);
  ~HostileApi();
  HostileApi(const HostileApi&) = delete;
  HostileApi& operator=(const HostileApi&) = delete;

  std::string Endpoint() const;  // "http://127.0.0.1:PORT/"
  // An authorized_user credentials file whose token URI is this server.
  std::string CredentialsJSON() const;
  int listing_requests() const { return requests_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  bool send(int fd, const std::string& bytes, std::chrono::milliseconds drip);

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::list<int> connections_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

// An aggregated-list page body. `instances` are JSON objects in the API's
// form; `token` empty for the last page.
std::string Page(const std::string& zone, const std::string& instances, const std::string& token);
// An instance without an external address: its host task logs an error line
// without dialling anything.
std::string Unreachable(const std::string& name);

}  // namespace zembrant::environmenttest
