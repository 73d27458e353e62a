#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/base/serving_threads.h"
#include "pkg/common/cryptoutil/tls_stream.h"

namespace zembrant::portalsim {

struct VerifiedClient;

// The agent end of TLS: TLS 1.3 on a port of some addresses, optionally
// asking for or insisting on a client certificate.
struct TlsServerOptions {
  std::vector<std::string> addresses = {"0.0.0.0"};
  int port = 1337;
  std::string cert_pem;  // the agent's chain, leaf first
  std::string key_pem;
  enum class ClientCert { kNone, kRequest, kRequire } client_cert = ClientCert::kNone;
  // With kRequire: the client's certificate must chain to one of these (any
  // certificate is taken when empty). With kRequest: named as acceptable
  // authorities in the request.
  std::string client_ca_pem;
  std::string groups = "X25519:P-256";
  std::chrono::milliseconds handshake_timeout{10'000};
  // TLS 1.3 session tickets sent after each handshake; -1 leaves OpenSSL's
  // default (two). The client never resumes, so tickets are pure cost to
  // both ends: a large fleet of simulated agents may do without.
  int tickets = -1;
  // Whether ConnectionInfo carries the client's certificate (PEM-encoding
  // it is wasted work when nobody looks).
  bool keep_client_cert = true;
  // Certificates of single addresses (chain and key PEM by the address as
  // given in `addresses`): a connection to such an address presents its own
  // instead of cert_pem, as a fleet of real agents would, each naming only
  // its host.
  std::map<std::string, std::pair<std::string, std::string>> address_certs;
  // Stack of each connection's thread.
  size_t stack_size = 256 << 10;
};

// What the server knows of one connection when it hands it over.
struct ConnectionInfo {
  std::string local;            // "ip:port" the client dialled
  std::string peer;             // "ip:port" of the client
  std::string client_cert_pem;  // empty when the client sent none
  std::string handshake_error;  // empty when the handshake succeeded
  int fd = -1;                  // the connection's socket, owned by the stream
};

// Serves every connection on a thread of its own (small stack, joined once
// it ends):
// the simulator core it runs is written against the blocking transport
// interface, and a thread per connection stays cheap into the thousands
// (thread creation is a few microseconds; memory is the stack actually
// touched plus the TLS buffers). Listening sockets are watched by one
// epoll thread.
class TlsServer {
 public:
  // Called on the connection's thread after the handshake (also after a
  // failed one, with `stream` null and the error in `info`). The stream is
  // closed and freed when the handler returns.
  using Handler = std::function<void(cryptoutil::TLSStream* stream, const ConnectionInfo& info)>;

  static base::Result<std::unique_ptr<TlsServer>> Start(const TlsServerOptions& options, Handler handler);
  // Stops accepting and waits for the connections being served to end;
  // open connections are shut down first.
  ~TlsServer();

  int connections_served() const { return served_; }

 private:
  TlsServer() = default;
  void acceptLoop();
  void serve(int fd);

  TlsServerOptions options_;
  Handler handler_;
  struct AddressIdentity;
  std::map<std::string, std::shared_ptr<AddressIdentity>> address_identities_;
  std::unique_ptr<VerifiedClient> verified_;  // outlives ctx_, which refers to it
  void* ctx_ = nullptr;                      // SSL_CTX
  std::vector<int> listeners_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};

  std::mutex mu_;
  std::vector<int> open_fds_;  // guarded by mu_
  int running_ = 0;            // guarded by mu_
  std::condition_variable idle_;
  base::ServingThreads threads_;
};

}  // namespace zembrant::portalsim
