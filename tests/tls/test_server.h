#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/base/result.h"

namespace zembrant::tlstest {

// A plain OpenSSL server on one loopback address, for tests of the client:
// one thread per connection, blocking sockets, settings a test picks.
struct ServerOptions {
  std::string ip = "127.0.0.1";
  int port = 1337;
  std::string cert_pem;  // the server's identity (TLS modes)
  std::string key_pem;
  int min_version = 0x0304;  // TLS1_3_VERSION
  int max_version = 0x0304;
  std::string groups = "X25519:P-256";
  enum class ClientCert { kNone, kRequest, kRequire } client_cert = ClientCert::kNone;
  std::string client_ca_pem;   // trusted for client certificates
  std::string ca_names_pem;    // authorities named in the request (none when empty)
  enum class Mode {
    kEcho,        // handshake, then echo what arrives until the client ends
    kCloseNotify, // handshake, then close_notify at once
    kHangUp,      // handshake, then close the TCP connection without close_notify
    kResetAfter,  // handshake, then reset the connection
    kStall,       // read the ClientHello, send half a record, then nothing
    kReset,       // read the ClientHello, then reset the connection
    kHangUpEarly, // read the ClientHello, then close the connection
    kGarbage,     // read the ClientHello, answer with bytes that are not TLS
    kNoAccept,    // listen with a full backlog and never accept
  } mode = Mode::kEcho;
};

// What the server saw of one connection.
struct Seen {
  std::vector<int> extensions;        // ClientHello extension types, in order
  std::vector<int> supported_versions;
  std::vector<int> supported_groups;
  std::vector<int> key_share_groups;
  std::vector<int> cipher_suites;
  bool has_server_name = false;
  // The ClientHello byte for byte (legacy version, session id length,
  // cipher suites, compression methods, every extension with its type,
  // length and body, in order), but for what is fresh in each hello: the
  // random, the session id's bytes and the key shares' keys, zeroed.
  std::string client_hello;
  std::string client_cert_pem;        // empty when none was sent
  std::string handshake_error;        // empty when the handshake succeeded
};

class TestServer {
 public:
  static base::Result<std::unique_ptr<TestServer>> Start(ServerOptions options);
  ~TestServer();

  std::string address() const;  // "ip:port"
  std::vector<Seen> seen() const;
  // Waits (briefly) until `n` connections have been seen.
  std::vector<Seen> waitSeen(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  explicit TestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembrant::tlstest
