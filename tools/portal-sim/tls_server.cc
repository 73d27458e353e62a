#include "tools/portal-sim/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "pkg/common/cryptoutil/key_pair.h"
#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/event/listen.h"

namespace zembrant::portalsim {
namespace {

using cryptoutil::X509Ptr;

std::string formatAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
}

std::string certPem(X509* cert) {
  cryptoutil::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied into the string before the
  // BIO is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len > 0 ? len : 0));
}

// A verify callback that returns 1 overrides OpenSSL's verdict on the chain, so a handshake goes
// on with whatever certificate the client presents.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

// The last client certificate that verified, by value: a fleet of simulated
// agents sees the same client certificate on every connection, and building
// and checking its chain once per process instead of once per handshake
// saves the agents about a tenth of their CPU. What the client sees does not
// change (the client still proves its key in CertificateVerify, which
// OpenSSL checks apart from this), and any other certificate is verified in
// full.
}  // namespace

struct VerifiedClient {
  std::mutex mu;
  X509* cert = nullptr;  // guarded by mu
  ~VerifiedClient() { X509_free(cert); }
};

namespace {

int verifyRemembering(X509_STORE_CTX* store, void* arg) {
  auto* verified = static_cast<VerifiedClient*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  {
    std::lock_guard<std::mutex> lock(verified->mu);
    if (leaf != nullptr && verified->cert != nullptr && X509_cmp(leaf, verified->cert) == 0) return 1;
  }
  int ok = X509_verify_cert(store);
  if (ok == 1 && leaf != nullptr) {
    std::lock_guard<std::mutex> lock(verified->mu);
    X509_up_ref(leaf);
    X509_free(verified->cert);
    verified->cert = leaf;
  }
  return ok;
}

base::Result<SSL_CTX*> makeContext(const TlsServerOptions& o, VerifiedClient* verified) {
  base::Result<cryptoutil::KeyPair> pair = cryptoutil::ParseKeyPair(o.cert_pem, o.key_pem, "the agent certificate",
                                                                    "the agent key");
  if (!pair) return base::Fail(pair.error());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set1_groups_list(ctx, o.groups.c_str()) == 1 &&
            SSL_CTX_use_certificate(ctx, pair->leaf.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, pair->key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  for (X509Ptr& c : pair->chain) ok = ok && SSL_CTX_add1_chain_cert(ctx, c.get()) == 1;
  cryptoutil::FillExtensionCache(pair->leaf.get());
  for (X509Ptr& c : pair->chain) cryptoutil::FillExtensionCache(c.get());
  if (!ok) {
    SSL_CTX_free(ctx);
    return base::Fail("tls: " + cryptoutil::TakeOpensslErrors("cannot make the server configuration"));
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  if (o.tickets >= 0) SSL_CTX_set_num_tickets(ctx, size_t(o.tickets));
  std::vector<X509Ptr> client_cas = cryptoutil::ParseCertificates(o.client_ca_pem);
  if (o.client_cert != TlsServerOptions::ClientCert::kNone) {
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (X509Ptr& c : client_cas) {
      cryptoutil::FillExtensionCache(c.get());
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), c.get());
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    bool verify = o.client_cert == TlsServerOptions::ClientCert::kRequire && !client_cas.empty();
    int mode = SSL_VERIFY_PEER;
    if (o.client_cert == TlsServerOptions::ClientCert::kRequire) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, verify ? nullptr : acceptAny);
    if (verify) SSL_CTX_set_cert_verify_callback(ctx, verifyRemembering, verified);
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace

struct TlsServer::AddressIdentity {
  cryptoutil::KeyPair pair;
};

base::Result<std::unique_ptr<TlsServer>> TlsServer::Start(const TlsServerOptions& options, Handler handler) {
  std::unique_ptr<TlsServer> server(new TlsServer());
  for (const auto& [address, identity] : options.address_certs) {
    base::Result<cryptoutil::KeyPair> pair = cryptoutil::ParseKeyPair(
        identity.first, identity.second, "the certificate of " + address, "the key of " + address);
    if (!pair) return base::Fail(pair.error());
    cryptoutil::FillExtensionCache(pair->leaf.get());
    for (X509Ptr& c : pair->chain) cryptoutil::FillExtensionCache(c.get());
    server->address_identities_[address] = std::make_shared<AddressIdentity>(AddressIdentity{std::move(*pair)});
  }
  server->options_ = options;
  server->handler_ = std::move(handler);
  server->verified_ = std::make_unique<VerifiedClient>();
  base::Result<SSL_CTX*> ctx = makeContext(options, server->verified_.get());
  if (!ctx) return base::Fail(ctx.error());
  server->ctx_ = *ctx;
  server->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  server->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = server->wake_fd_;
  ::epoll_ctl(server->epoll_fd_, EPOLL_CTL_ADD, server->wake_fd_, &wake);
  for (const std::string& ip : options.addresses) {
    base::Result<int> fd = event::Listen(ip, options.port, {.backlog = 4096});
    if (!fd) return base::Fail(fd.error());
    server->listeners_.push_back(*fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = *fd;
    ::epoll_ctl(server->epoll_fd_, EPOLL_CTL_ADD, *fd, &ev);
  }
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

TlsServer::~TlsServer() {
  stopping_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return running_ == 0; });
  }
  threads_.JoinAll();
  for (int fd : listeners_) ::close(fd);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsServer::acceptLoop() {
  epoll_event events[64];
  while (!stopping_) {
    int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    threads_.JoinEnded();
    for (int i = 0; i < n && !stopping_; ++i) {
      int listener = events[i].data.fd;
      if (listener == wake_fd_) continue;
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;  // EAGAIN: drained; EMFILE and the like: try on the next wake
        {
          std::lock_guard<std::mutex> lock(mu_);
          open_fds_.push_back(fd);
          ++running_;
        }
        // A machine short of threads for a moment (many agent processes,
        // sanitizer builds) must not turn a healthy client away: retry for
        // up to a second before giving the connection up.
        auto serve = [this, fd] { this->serve(fd); };
        int err = threads_.Start(options_.stack_size, serve);
        for (int tries = 0; err == EAGAIN && tries < 100 && !stopping_; ++tries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          err = threads_.Start(options_.stack_size, serve);
        }
        if (err != 0) {
          std::lock_guard<std::mutex> lock(mu_);
          std::erase(open_fds_, fd);
          ::close(fd);
          --running_;
          idle_.notify_all();
        }
      }
    }
  }
}

void TlsServer::serve(int fd) {
  ConnectionInfo info;
  info.fd = fd;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) info.local = formatAddress(addr);
  len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) info.peer = formatAddress(addr);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  if (!address_identities_.empty()) {
    std::string host = info.local.substr(0, info.local.rfind(':'));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (auto it = address_identities_.find(host); it != address_identities_.end()) {
      const cryptoutil::KeyPair& pair = it->second->pair;
      SSL_use_certificate(ssl, pair.leaf.get());
      SSL_use_PrivateKey(ssl, pair.key.get());
      for (const X509Ptr& c : pair.chain) SSL_add1_chain_cert(ssl, c.get());
    }
  }
  {
    // The stream owns the socket from here on; shutting it down stays safe
    // until the stream closes it, as the entry leaves open_fds_ first.
    SSL_set_accept_state(ssl);
    cryptoutil::TLSStream stream(fd, ssl, info.peer, "");
    base::Status shook = stream.Handshake(std::chrono::steady_clock::now() + options_.handshake_timeout);
    if (X509* peer = SSL_get0_peer_certificate(ssl); peer != nullptr && options_.keep_client_cert) {
      info.client_cert_pem = certPem(peer);
    }
    if (!shook) {
      info.handshake_error = shook.error().Code() == cryptoutil::kTimedOutCode ? "timed out" : shook.error().Text();
      handler_(nullptr, info);
    } else {
      handler_(&stream, info);
    }
    (void)stream.Close();
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_fds_, fd);
  }
  ++served_;
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  idle_.notify_all();
}

}  // namespace zembrant::portalsim
