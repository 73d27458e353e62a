// floor-client: the least a fan-out can do, as a yardstick for the tool.
//
//   floor-client --ca FILE --cert FILE --key FILE --hosts N [--first IP] [--concurrency C]
//                [--part K/P] [--threads T [--contexts shared|own]]
//
// One thread and epoll: for each of N consecutive IPv4 addresses from
// --first (default 127.1.0.1), at most C at once, it connects to port 1337,
// runs a TLS 1.3 handshake (X25519, server certificate checked against the
// CA and the address, client certificate), writes one RunCommand call
// (Invoke, Message, CloseSend in one write), reads until the agent's first
// packet is complete, and closes. One SSL_CTX serves every connection.
//
// With --part K/P (K from 0) it is the K-th of P such processes, one per
// core, that share the work: it takes the K-th slice of the N hosts and its
// share of C, so that together they hold C connections at once.
//
// With --threads T it runs T such loops in one process, each on its own
// thread pinned to one of the cores the process may use, splitting its
// hosts and connections the same way. --contexts says what they share:
// "shared" (the default), one SSL_CTX in libcrypto's default library
// context for all of them; "own", a library context and an SSL_CTX (CA,
// certificate and key loaded into each) per thread, so that no handshake
// takes a lock another thread takes. The difference is what sharing
// OpenSSL 3.0's library context costs across cores.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/base/open_file_limit.h"
#include "pkg/common/rpc/packet.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"

namespace {

using zembrant::rpc::Frame;
using zembrant::rpc::PacketKind;

// One connection, made by `open` and freed by `finish`. The epoll event carries the raw pointer,
// so the object has to stay at its address until then. The state moves forward only, in the order
// listed.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string ip;
  enum { kConnecting, kHandshake, kWriting, kReading } state = kConnecting;
  // `written` is the offset of the next request byte to send; `in` gathers the decrypted reply
  // from its first byte.
  size_t written = 0;
  std::string in;
};

// The bytes are the same for all connections, so main builds them once. The three frames share
// stream 1 and carry message IDs 1, 2 and 3, each a complete packet; the last has no data.
std::string requestBytes() {
  zembrant::portal::CommandRequest request;
  request.set_name("uptime");
  std::string body = *zembrant::portal::kPortalEncoding.Marshal(request);
  std::string out;
  std::string path = zembrant::portal::kRunCommandPath;
  zembrant::rpc::AppendFrame(out, Frame{{1, 1}, PacketKind::kInvoke, true, false, path});
  zembrant::rpc::AppendFrame(out, Frame{{1, 2}, PacketKind::kMessage, true, false, body});
  zembrant::rpc::AppendFrame(out, Frame{{1, 3}, PacketKind::kCloseSend, true, false, {}});
  return out;
}

// True once `in` holds a whole frame with the done bit.
bool packetComplete(std::string_view in) {
  while (!in.empty()) {
    auto parsed = zembrant::rpc::ParseFrame(in);
    // A partial frame ends the scan with false. `in` is a view, so the caller's buffer is
    // untouched and the next call scans it again from the start, with the new bytes at the end.
    if (parsed.status != zembrant::rpc::ParseStatus::kFrame) return false;
    // Control frames are stepped over even when done, as are frames of a packet that goes on.
    if (parsed.frame.done && !parsed.frame.control) return true;
    in.remove_prefix(parsed.consumed);
  }
  return false;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "floor-client: %s\n", what.c_str());
  // Status 2 means bad arguments or setup, apart from status 1, which main returns when hosts
  // failed.
  std::exit(2);
}

// The client context, in `libctx` (null: libcrypto's default context).
SSL_CTX* newContext(OSSL_LIB_CTX* libctx, const std::string& ca, const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new_ex(libctx, nullptr, TLS_client_method());
  if (ctx == nullptr) die("cannot make the TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    die("cannot load the TLS files");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// One epoll loop over `hosts` consecutive addresses from `base_host`, at
// most `concurrency` at once.
struct Slice {
  SSL_CTX* ctx = nullptr;
  uint32_t base_host = 0;
  long hosts = 0;
  long concurrency = 0;
  long ok = 0;
  long failed = 0;
};

void run(Slice& slice, const std::string& request) {
  SSL_CTX* const ctx = slice.ctx;
  const uint32_t base_host = slice.base_host;
  const long hosts = slice.hosts;
  const long concurrency = slice.concurrency;

  int ep = epoll_create1(EPOLL_CLOEXEC);
  long next = 0, active = 0, ok = 0, failed = 0;

  auto finish = [&](Conn* c, bool success) {
    if (c->ssl) SSL_free(c->ssl);
    if (c->fd >= 0) close(c->fd);
    delete c;
    --active;
    (success ? ok : failed) += 1;
  };
  auto open = [&]() {
    auto* c = new Conn;
    in_addr a{htonl(base_host + static_cast<uint32_t>(next++))};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    c->ip = text;
    ++active;
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return finish(c, false);
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1337);
    sa.sin_addr = a;
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      return finish(c, false);
    }
    epoll_event ev{EPOLLOUT, {.ptr = c}};  // writable once connected
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
  };
  // Waits for what OpenSSL asked for, and only that.
  auto want = [&](Conn* c, int e) {
    epoll_event ev{e == SSL_ERROR_WANT_WRITE ? uint32_t{EPOLLOUT} : uint32_t{EPOLLIN}, {.ptr = c}};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  };
  // Drives one connection as far as it goes without waiting.
  auto step = [&](Conn* c) -> void {
    for (;;) {
      if (c->state == Conn::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return finish(c, false);
        c->ssl = SSL_new(ctx);
        SSL_set_fd(c->ssl, c->fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), c->ip.c_str());
        SSL_set_connect_state(c->ssl);
        c->state = Conn::kHandshake;
      }
      if (c->state == Conn::kHandshake) {
        int r = SSL_do_handshake(c->ssl);
        if (r != 1) {
          int e = SSL_get_error(c->ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return want(c, e);
          ERR_clear_error();
          return finish(c, false);
        }
        c->state = Conn::kWriting;
      }
      if (c->state == Conn::kWriting) {
        int r = SSL_write(c->ssl, request.data() + c->written, static_cast<int>(request.size() - c->written));
        if (r <= 0) {
          int e = SSL_get_error(c->ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return want(c, e);
          ERR_clear_error();
          return finish(c, false);
        }
        c->written += static_cast<size_t>(r);
        if (c->written < request.size()) continue;
        c->state = Conn::kReading;
      }
      if (c->state == Conn::kReading) {
        char buf[4096];
        int r = SSL_read(c->ssl, buf, sizeof buf);
        if (r <= 0) {
          int e = SSL_get_error(c->ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return want(c, e);
          ERR_clear_error();
          return finish(c, false);
        }
        c->in.append(buf, static_cast<size_t>(r));
        if (packetComplete(c->in)) return finish(c, true);
      }
    }
  };

  std::vector<epoll_event> events(1024);
  while (next < hosts || active > 0) {
    while (next < hosts && active < concurrency) open();
    if (active == 0) continue;
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int i = 0; i < n; ++i) step(static_cast<Conn*>(events[static_cast<size_t>(i)].data.ptr));
  }
  close(ep);
  slice.ok = ok;
  slice.failed = failed;
}

// Pins the calling thread to the `k`-th core the process may use.
void pinToCore(long k) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  }
  if (cores.empty()) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cores[static_cast<size_t>(k) % cores.size()], &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca, cert, key, first = "127.1.0.1";
  std::string contexts = "shared";
  long hosts = 0, concurrency = 1000, part = 0, parts = 1, threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--ca") ca = value;
    else if (flag == "--cert") cert = value;
    else if (flag == "--key") key = value;
    else if (flag == "--hosts") hosts = std::atol(value.c_str());
    else if (flag == "--first") first = value;
    else if (flag == "--concurrency") concurrency = std::atol(value.c_str());
    else if (flag == "--part" && std::sscanf(value.c_str(), "%ld/%ld", &part, &parts) == 2) continue;
    else if (flag == "--threads") threads = std::atol(value.c_str());
    else if (flag == "--contexts") contexts = value;
    else die("unknown flag " + flag);
  }
  if (ca.empty() || cert.empty() || key.empty() || hosts <= 0 || concurrency <= 0) {
    die("usage: floor-client --ca FILE --cert FILE --key FILE --hosts N [--first IP] [--concurrency C] [--part K/P]"
        " [--threads T [--contexts shared|own]]");
  }
  if (threads < 0 || (contexts != "shared" && contexts != "own")) die("--threads wants T >= 1, --contexts shared or own");
  if (parts < 1 || part < 0 || part >= parts) die("--part wants K/P with 0 <= K < P");
  signal(SIGPIPE, SIG_IGN);

  in_addr base{};
  if (inet_pton(AF_INET, first.c_str(), &base) != 1) die("bad --first");
  // This part's slice of the hosts and of the connections at once.
  const long slice_begin = hosts * part / parts;
  const uint32_t base_host = ntohl(base.s_addr) + static_cast<uint32_t>(slice_begin);
  hosts = hosts * (part + 1) / parts - slice_begin;
  concurrency = std::max(1L, concurrency * (part + 1) / parts - concurrency * part / parts);
  const std::string request = requestBytes();

  // Without --threads, one loop on the main thread, exactly as before.
  const long loops = threads == 0 ? 1 : threads;
  std::vector<Slice> slices(static_cast<size_t>(loops));
  std::vector<OSSL_LIB_CTX*> libctxs;
  SSL_CTX* shared = contexts == "shared" ? newContext(nullptr, ca, cert, key) : nullptr;
  for (long k = 0; k < loops; ++k) {
    Slice& slice = slices[static_cast<size_t>(k)];
    if (shared != nullptr) {
      slice.ctx = shared;
    } else {
      OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
      if (libctx == nullptr || OSSL_PROVIDER_load(libctx, "default") == nullptr) die("cannot make a library context");
      libctxs.push_back(libctx);
      slice.ctx = newContext(libctx, ca, cert, key);
    }
    const long first = hosts * k / loops;
    slice.base_host = base_host + static_cast<uint32_t>(first);
    slice.hosts = hosts * (k + 1) / loops - first;
    slice.concurrency = std::max(1L, concurrency * (k + 1) / loops - concurrency * k / loops);
  }

  auto start = std::chrono::steady_clock::now();
  if (threads == 0) {
    run(slices[0], request);
  } else {
    // Its threads open their sockets into one descriptor table, which the
    // kernel would grow by doubling, each time waiting for a grace period
    // of its read-copy-update: the room is made now, on one thread.
    zembrant::base::ReserveDescriptors(2048);
    std::vector<std::thread> running;
    for (long k = 0; k < loops; ++k) {
      running.emplace_back([&slices, &request, k] {
        pinToCore(k);
        run(slices[static_cast<size_t>(k)], request);
      });
    }
    for (std::thread& t : running) t.join();
  }
  long ok = 0, failed = 0;
  for (const Slice& slice : slices) {
    ok += slice.ok;
    failed += slice.failed;
  }

  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("floor-client: %ld hosts, %ld answered, %ld failed, %.3f s\n", hosts, ok, failed, wall);
  for (Slice& slice : slices) {
    if (slice.ctx != shared) SSL_CTX_free(slice.ctx);
  }
  SSL_CTX_free(shared);
  for (OSSL_LIB_CTX* libctx : libctxs) OSSL_LIB_CTX_free(libctx);
  return failed == 0 ? 0 : 1;
}
