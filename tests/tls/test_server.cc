#include "tests/tls/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <vector>
#include <algorithm>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "pkg/common/cryptoutil/ossl.h"

namespace zembrant::tlstest {

using cryptoutil::BioPtr;
using cryptoutil::SslCtxPtr;
using cryptoutil::SslPtr;
using cryptoutil::X509Ptr;

struct TestServer::Impl {
  ServerOptions options;
  SslCtxPtr ctx;
  int listen_fd = -1;
  // Read without the mutex by the acceptor and by workers waiting on a client, hence atomic.
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Seen> seen;            // guarded by mu
  std::vector<std::thread> workers;  // guarded by mu
  // The destructor closes what is left here. A worker that closes its own descriptor must erase it
  // first.
  std::vector<int> fds;              // guarded by mu: open connections

  void acceptLoop();
  void serve(int fd);
  void record(Seen s) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
};

namespace {

// Reserves one ex-data slot per process, on first use. It carries the worker's Seen pointer from
// serve() to the callback.
int helloIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Reads two bytes in network order: 0x03 0x04 gives 0x0304.
int u16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

void appendU16(std::string& out, size_t v) {
  out.push_back(char((v >> 8) & 0xff));
  out.push_back(char(v & 0xff));
}

// Seen::client_hello.
std::string helloBytes(SSL* ssl) {
  std::string out;
  appendU16(out, SSL_client_hello_get0_legacy_version(ssl));
  const unsigned char* data;
  size_t len = SSL_client_hello_get0_session_id(ssl, &data);
  out.push_back(char(len));
  len = SSL_client_hello_get0_ciphers(ssl, &data);
  appendU16(out, len);
  out.append(reinterpret_cast<const char*>(data), len);
  len = SSL_client_hello_get0_compression_methods(ssl, &data);
  out.push_back(char(len));
  out.append(reinterpret_cast<const char*>(data), len);
  int* types = nullptr;
  size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) != 1) return out;
  for (size_t i = 0; i < count; ++i) {
    if (SSL_client_hello_get0_ext(ssl, unsigned(types[i]), &data, &len) != 1) continue;
    std::string body(reinterpret_cast<const char*>(data), len);
    if (types[i] == 51) {  // key_share: group, key length, key
      for (size_t at = 2; at + 4 <= body.size();) {
        size_t key_len = size_t(u16(data + at + 2));
        for (size_t k = at + 4; k < at + 4 + key_len && k < body.size(); ++k) body[k] = 0;
        at += 4 + key_len;
      }
    }
    appendU16(out, size_t(types[i]));
    appendU16(out, len);
    out += body;
  }
  OPENSSL_free(types);
  return out;
}

int onClientHello(SSL* ssl, int*, void*) {
  auto* seen = static_cast<Seen*>(SSL_get_ex_data(ssl, helloIndex()));
  if (seen == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  int* types = nullptr;
  size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) == 1) {
    seen->extensions.assign(types, types + count);
    OPENSSL_free(types);
  }
  const unsigned char* data;
  size_t len;
  if (SSL_client_hello_get0_ext(ssl, 43, &data, &len) == 1 && len >= 1) {
    for (size_t i = 1; i + 1 < len && i < size_t(data[0]) + 1; i += 2) seen->supported_versions.push_back(u16(data + i));
  }
  if (SSL_client_hello_get0_ext(ssl, 10, &data, &len) == 1 && len >= 2) {
    for (size_t i = 2; i + 1 < len; i += 2) seen->supported_groups.push_back(u16(data + i));
  }
  if (SSL_client_hello_get0_ext(ssl, 51, &data, &len) == 1 && len >= 2) {
    for (size_t i = 2; i + 4 <= len;) {
      seen->key_share_groups.push_back(u16(data + i));
      i += 4 + size_t(u16(data + i + 2));
    }
  }
  seen->has_server_name = SSL_client_hello_get0_ext(ssl, 0, &data, &len) == 1;
  len = SSL_client_hello_get0_ciphers(ssl, &data);
  for (size_t i = 0; i + 1 < len; i += 2) seen->cipher_suites.push_back(u16(data + i));
  seen->client_hello = helloBytes(ssl);
  return SSL_CLIENT_HELLO_SUCCESS;
}

std::vector<X509Ptr> readCerts(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  // The read that finds no further certificate leaves an error in the queue. It is dropped here so
  // that a later TakeOpensslErrors() does not report it.
  ERR_clear_error();
  return out;
}

std::string toPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(data, size_t(len));
}

// Reads whatever arrives within a short while (the ClientHello).
void drain(int fd) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
}

// Waits until the client goes away or the server stops.
void waitForClient(int fd, const std::atomic<bool>& stopping) {
  char buf[4096];
  // The 100 ms poll bounds how long a quiet client can delay shutdown. Incoming data is thrown
  // away; end of stream or an error ends the wait.
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace

void TestServer::Impl::acceptLoop() {
  while (!stopping) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The descriptor and its worker are added under one lock. A worker that starts at once and
    // wants to erase its descriptor waits until both are in place.
    std::lock_guard<std::mutex> lock(mu);
    fds.push_back(fd);
    workers.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::Impl::serve(int fd) {
  using Mode = ServerOptions::Mode;
  Seen s;
  switch (options.mode) {
    // The three bytes sent are fewer than the five of a TLS record header, so the client is left
    // waiting in mid-handshake.
    case Mode::kStall:
      drain(fd);
      (void)::send(fd, "\x16\x03\x03", 3, MSG_NOSIGNAL);
      waitForClient(fd, stopping);
      record(s);
      return;
    case Mode::kReset: {
      drain(fd);
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      {
        // Erased before the close, because the number may be reused by the next accept as soon as
        // it is free, and the destructor would then act on the wrong entry.
        std::lock_guard<std::mutex> lock(mu);
        std::erase(fds, fd);
      }
      ::close(fd);  // with zero linger: sends RST
      record(s);
      return;
    }
    // The socket is shut down but not closed: the descriptor stays in fds for the destructor.
    case Mode::kHangUpEarly:
      drain(fd);
      ::shutdown(fd, SHUT_RDWR);
      record(s);
      return;
    case Mode::kGarbage: {
      drain(fd);
      const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      (void)::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
      waitForClient(fd, stopping);
      record(s);
      return;
    }
    default:
      break;
  }

  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  // Points at a local, so it is set before SSL_accept and cleared on both outcomes.
  SSL_set_ex_data(ssl.get(), helloIndex(), &s);
  // The error queue belongs to the thread; emptying it keeps older errors out of this handshake's
  // text.
  ERR_clear_error();
  if (SSL_accept(ssl.get()) != 1) {
    s.handshake_error = cryptoutil::TakeOpensslErrors("handshake failed");
    SSL_set_ex_data(ssl.get(), helloIndex(), nullptr);
    record(s);
    return;
  }
  SSL_set_ex_data(ssl.get(), helloIndex(), nullptr);
  if (X509* peer = SSL_get0_peer_certificate(ssl.get())) s.client_cert_pem = toPem(peer);
  // Sends the TLS close alert but leaves the TCP connection open until the client goes.
  if (options.mode == Mode::kCloseNotify) {
    SSL_shutdown(ssl.get());
    record(s);
    waitForClient(fd, stopping);
    return;
  }
  if (options.mode == Mode::kResetAfter) {
    record(s);
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    {
      std::lock_guard<std::mutex> lock(mu);
      std::erase(fds, fd);
    }
    // ssl lives until the return, so it is detached from the number before that number is freed.
    SSL_set_fd(ssl.get(), -1);
    ::close(fd);
    return;
  }
  // Ends the TCP stream without a TLS close alert, which the client sees as a truncated
  // connection.
  if (options.mode == Mode::kHangUp) {
    record(s);
    ::shutdown(fd, SHUT_WR);
    waitForClient(fd, stopping);
    return;
  }
  // Echo. A TLS 1.3 client's certificate is checked here, so the outcome
  // of that check is known only after the first read.
  char buf[16384];
  bool recorded = false;
  for (;;) {
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) != 1) {
      // Only a failure of the first read is recorded as an error. Once data has arrived the
      // connection is already in the list, and a later failure just ends the echo, so there is one
      // record per connection.
      if (!recorded) {
        s.handshake_error = cryptoutil::TakeOpensslErrors("");
        record(s);
      }
      return;
    }
    if (!recorded) {
      record(s);
      recorded = true;
    }
    size_t written;
    if (SSL_write_ex(ssl.get(), buf, n, &written) != 1) return;
  }
}

base::Result<std::unique_ptr<TestServer>> TestServer::Start(ServerOptions options) {
  // A client may hang up before the server's last write (its session
  // tickets): that write must fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const ServerOptions& o = impl->options;

  if (o.mode != ServerOptions::Mode::kStall && o.mode != ServerOptions::Mode::kReset &&
      o.mode != ServerOptions::Mode::kGarbage && o.mode != ServerOptions::Mode::kHangUpEarly && o.mode != ServerOptions::Mode::kNoAccept) {
    impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = impl->ctx.get();
    SSL_CTX_set_min_proto_version(ctx, o.min_version);
    SSL_CTX_set_max_proto_version(ctx, o.max_version);
    if (SSL_CTX_set1_groups_list(ctx, o.groups.c_str()) != 1) return base::Fail("bad groups " + o.groups);
    SSL_CTX_set_client_hello_cb(ctx, onClientHello, nullptr);
    std::vector<X509Ptr> chain = readCerts(o.cert_pem);
    BioPtr key_bio(BIO_new_mem_buf(o.key_pem.data(), int(o.key_pem.size())));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    if (chain.empty() || key == nullptr || SSL_CTX_use_certificate(ctx, chain[0].get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      EVP_PKEY_free(key);
      return base::Fail("test server: bad certificate or key: " + cryptoutil::TakeOpensslErrors("?"));
    }
    EVP_PKEY_free(key);
    for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, chain[i].get());
    for (X509Ptr& c : chain) cryptoutil::FillExtensionCache(c.get());
    if (o.client_cert != ServerOptions::ClientCert::kNone) {
      int mode = SSL_VERIFY_PEER;
      if (o.client_cert == ServerOptions::ClientCert::kRequire) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      // A request that is only a request accepts whatever comes.
      SSL_verify_cb accept_all = [](int, X509_STORE_CTX*) { return 1; };
      SSL_CTX_set_verify(ctx, mode, o.client_cert == ServerOptions::ClientCert::kRequest ? accept_all : nullptr);
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      for (X509Ptr& c : readCerts(o.client_ca_pem)) {
        cryptoutil::FillExtensionCache(c.get());
        X509_STORE_add_cert(store, c.get());
      }
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (X509Ptr& c : readCerts(o.ca_names_pem)) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    SSL_CTX_set_num_tickets(ctx, 0);
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(o.port));
  inet_pton(AF_INET, o.ip.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, o.mode == ServerOptions::Mode::kNoAccept ? 0 : 128) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return base::Fail("test server: bind " + o.ip + ": " + err);
  }
  impl->listen_fd = fd;
  if (o.mode == ServerOptions::Mode::kNoAccept) {
    // Fill the backlog so that later SYNs are dropped.
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // non-blocking: in progress
      std::lock_guard<std::mutex> lock(impl->mu);
      impl->fds.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else {
    impl->acceptor = std::thread([p = impl.get()] { p->acceptLoop(); });
  }
  return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestServer::~TestServer() {
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Wakes workers blocked in a TLS read or handshake, which do not look at stopping.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The threads are moved out so that they can be joined without the mutex. Workers take it to
    // record, and joining while holding it would deadlock.
    workers.swap(impl_->workers);
  }
  for (std::thread& t : workers) t.join();
  for (int fd : impl_->fds) ::close(fd);
  ::close(impl_->listen_fd);
}

std::string TestServer::address() const { return impl_->options.ip + ":" + std::to_string(impl_->options.port); }

std::vector<Seen> TestServer::seen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

std::vector<Seen> TestServer::waitSeen(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The condition is tested before waiting, so records already present return at once. On timeout
  // the result may hold fewer than n entries, and the caller must check its size.
  impl_->cv.wait_for(lock, limit, [&] { return impl_->seen.size() >= n; });
  return impl_->seen;
}

}  // namespace zembrant::tlstest
