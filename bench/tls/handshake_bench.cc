// Handshakes per second and client CPU per handshake: the zembrant dialler
// against a local OpenSSL server, beside a minimal OpenSSL client doing the
// same (TLS 1.3, X25519, the agent's P-256 certificate checked against the
// CA and the IP address) and `openssl s_time` when it is installed.
//
//   handshake_bench [seconds per run, default 2]
//
// The server runs in a child process on 127.0.0.1 (a free port) so its CPU
// is not counted; client CPU is the calling threads' user + system time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "pkg/common/cryptoutil/dial.h"
#include "pkg/common/cryptoutil/ossl.h"
#include "tests/support/files.h"
#include "pkg/common/cryptoutil/tls.h"
#include "tools/certgen/certgen.h"

namespace zembrant::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Cpu {
  double user = 0;
  double system = 0;
};

// Covers the calling thread alone, so it has to be called on the thread that does the work. 1 s
// and 250000 us give 1.25.
Cpu threadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
          double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6};
}

// The server: `threads` threads accepting on one socket, one handshake and
// an end-of-stream wait per connection.
[[noreturn]] void serve(int listen_fd, const certgen::Issued& agent, int threads) {
  // One context serves all the threads; it is fully set up before they start.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // OpenSSL would otherwise send session tickets after each TLS 1.3 handshake, which neither
  // client here uses.
  SSL_CTX_set_num_tickets(ctx, 0);
  BIO* cb = BIO_new_mem_buf(agent.cert_pem.data(), int(agent.cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(agent.key_pem.data(), int(agent.key_pem.size()));
  SSL_CTX_use_certificate(ctx, PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  SSL_CTX_use_PrivateKey(ctx, PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([ctx, listen_fd] {
      for (;;) {
        // The threads block on the same socket, and the kernel gives a connection to one of them.
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          char buf[256];
          size_t n;
          // Discards input until the client closes or the connection breaks, so the client is the
          // side that ends it.
          while (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) {
          }
        }
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
      }
    });
  }
  // The accept loops have no exit, so the child stays here until `run` kills it.
  for (auto& t : pool) t.join();
  _exit(0);
}

// The floor: a blocking OpenSSL client with the same settings.
SSL_CTX* minimalContext(const certgen::Issued& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  BIO* b = BIO_new_mem_buf(ca.cert_pem.data(), int(ca.cert_pem.size()));
  // The store starts empty, so only certificates issued under this run's CA pass.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Covers one whole connection, TCP connect and close included, as the Dial path does.
bool minimalHandshake(SSL_CTX* ctx, const sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  int one = 1;
  // Stops the kernel from holding back small handshake messages.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  // Verifying the peer alone checks the chain; this ties the certificate to the address as well.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  // Sends the close notice, which ends the server's read loop, without waiting for a reply.
  // OpenSSL does not allow it after a failed handshake.
  if (ok) SSL_shutdown(ssl);
  // The queue is per thread and outlives this connection, so an old error must not reach the next
  // one.
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
  return ok;
}

// Handshakes and CPU seconds are summed over the threads, but wall is elapsed time: four busy
// threads can use up to 4 CPU seconds per second of wall.
struct Figures {
  long handshakes = 0;
  double wall = 0;
  double user = 0;
  double system = 0;
};

// Runs `one` on `threads` threads for `seconds`.
Figures measure(int threads, double seconds, const std::function<bool()>& one) {
  std::atomic<long> total{0};
  std::atomic<long> failures{0};
  // Sized before the threads start, and each thread writes its own slot only, so no lock is
  // needed.
  std::vector<Cpu> cpu(static_cast<size_t>(threads));
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      Cpu c0 = threadCpu();
      // The deadline is checked between handshakes, so the last one may run past it. That is why
      // the wall time is measured after the joins and not taken from `seconds`.
      while (Clock::now() < end) {
        if (one()) {
          ++total;
        } else {
          // Failures are left out of the handshake count, but their CPU time is still in the sums.
          ++failures;
        }
      }
      Cpu c1 = threadCpu();
      cpu[size_t(i)] = {c1.user - c0.user, c1.system - c0.system};
    });
  }
  for (auto& t : pool) t.join();
  Figures f;
  f.handshakes = total;
  f.wall = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Cpu& c : cpu) {
    f.user += c.user;
    f.system += c.system;
  }
  if (failures > 0) std::fprintf(stderr, "  (%ld failed handshakes)\n", long(failures));
  return f;
}

void print(const char* name, int threads, const Figures& f) {
  // With 2000 handshakes in 2 s, 0.5 s user and 0.1 s system, this prints 1000 handshakes/s and
  // 300 us each (user 250, system 50). The rate is for all threads together.
  double n = double(f.handshakes);
  std::printf("%-32s %2d thread%s %7.0f handshakes/s  client CPU per handshake %6.1f us (user %6.1f, system %5.1f)\n",
              name, threads, threads == 1 ? " " : "s", n / f.wall, (f.user + f.system) / n * 1e6, f.user / n * 1e6,
              f.system / n * 1e6);
}

int run(double seconds) {
  signal(SIGPIPE, SIG_IGN);
  certgen::Issued ca = certgen::NewCA().value();
  certgen::Issued agent = certgen::NewAgent(ca, {"127.0.0.1"}).value();
  certgen::Issued client = certgen::NewClient(ca).value();
  testsupport::TempDir dir;
  auto config = cryptoutil::ClientTLSConfig(dir.Write("ca.crt", ca.cert_pem), dir.Write("cert.crt", client.cert_pem),
                                            dir.Write("key.key", client.key_pem));
  auto insecure = cryptoutil::InsecureTLSConfig();
  if (!config || !insecure) {
    std::fprintf(stderr, "cannot build the profiles\n");
    return 1;
  }

  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd, 4096) != 0 ||
      getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const int port = ntohs(addr.sin_port);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  unsigned cores = std::thread::hardware_concurrency();
  int server_threads = int(cores > 2 ? cores - 2 : 2);
  pid_t server = fork();
  if (server == 0) serve(listen_fd, agent, server_threads);
  close(listen_fd);

  SSL_CTX* minimal = minimalContext(ca);
  auto zembrant = [&](const cryptoutil::TLSConfig& c) {
    auto conn = cryptoutil::Dial(address, c);
    if (!conn) return false;
    (void)(*conn)->Close();
    return true;
  };
  // Warm up both paths.
  measure(1, 0.2, [&] { return zembrant(**config); });
  measure(1, 0.2, [&] { return minimalHandshake(minimal, addr); });

  std::printf("server: %d threads in a child process, agent certificate P-256, %u cores\n", server_threads, cores);
  for (int threads : {1, 4}) {
    print("zembrant Dial, client profile", threads, measure(threads, seconds, [&] { return zembrant(**config); }));
    print("zembrant Dial, insecure profile", threads, measure(threads, seconds, [&] { return zembrant(**insecure); }));
    print("minimal OpenSSL client", threads, measure(threads, seconds, [&] { return minimalHandshake(minimal, addr); }));
  }

  if (system("command -v openssl >/dev/null 2>&1") == 0) {
    std::string cmd = "openssl s_time -connect " + address + " -new -time " + std::to_string(std::lround(seconds)) +
                      " 2>/dev/null | grep -E 'connections in|connections/user'";
    std::printf("openssl s_time -new (default client settings, no verification; its rate is per user-CPU second):\n");
    std::fflush(stdout);
    if (system(cmd.c_str()) != 0) std::printf("  (s_time failed)\n");
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  SSL_CTX_free(minimal);
  return 0;
}

}  // namespace
}  // namespace zembrant::bench

int main(int argc, char** argv) { return zembrant::bench::run(argc > 1 ? std::atof(argv[1]) : 2.0); }
