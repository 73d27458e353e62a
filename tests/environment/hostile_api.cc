/*
 * Runs a small scripted HTTP server inside the test process. One thread accepts connections and
 * gives each its own thread, which reads requests in turn, picks a reply and sends it at the pace
 * the reply asks for. Token requests get a fixed answer, while the rest go to the script with a
 * running number. Shutdown depends on order: the flag is set, blocked calls are woken, threads are
 * joined, and descriptors are closed last.
 */
#include "tests/environment/hostile_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace zembrant::environmenttest {

HostileApi::HostileApi(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    return;  // port_ stays 0: every request of the tool is refused
  }
  // The bind left the port at zero, so the kernel chose a free one; it is read back here for
  // Endpoint().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileApi::~HostileApi() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, neither list can grow, so the loops that join and close below
  // need no lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutdown wakes a thread blocked in recv but keeps the descriptor number reserved until that
    // thread is joined.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : connections_) ::close(fd);
  ::close(listen_fd_);
}

std::string HostileApi::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string HostileApi::CredentialsJSON() const {
  return nlohmann::json{{"type", "authorized_user"},
                        {"client_id", "client"},
                        {"client_secret", "secret"},
                        {"refresh_token", "refresh"},
                        {"token_uri", Endpoint() + "token"}}
      .dump();
}

void HostileApi::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

bool HostileApi::send(int fd, const std::string& bytes, std::chrono::milliseconds drip) {
  // With a drip, 4000 bytes at 200 ms take about 800 s; an empty body skips the loop and counts as
  // sent.
  size_t step = drip.count() > 0 ? 1 : bytes.size();
  for (size_t at = 0; at < bytes.size(); at += step) {
    if (stopping_) return false;
    // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
    // would end the test process.
    if (::send(fd, bytes.data() + at, std::min(step, bytes.size() - at), MSG_NOSIGNAL) < 0) return false;
    if (drip.count() > 0) std::this_thread::sleep_for(drip);
  }
  return true;
}

void HostileApi::serve(int fd) {
  std::string in;
  char buf[4096];
  while (!stopping_) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end);
    size_t body_length = 0;
    std::string lower = head;
    // Lowercasing keeps the length, so an offset found in the copy also fits the original head.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t at = lower.find("content-length:"); at != std::string::npos) {
      body_length = std::stoul(head.substr(at + 15));
    }
    while (in.size() < end + 4 + body_length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    // Bytes past this request stay in the buffer as the start of the next one.
    in.erase(0, end + 4 + body_length);
    std::string target = head.substr(head.find(' ') + 1);
    target = target.substr(0, target.find(' '));

    Reply reply;
    if (target.rfind("/token", 0) == 0) {
      reply.body = R"({"access_token":"hostile-token","expires_in":3600,"token_type":"Bearer"})";
    } else {
      // Token requests don't advance the counter, so the first listing request is number 1.
      reply = script_(target, ++requests_);
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    std::string headers = "HTTP/1.1 " + std::to_string(reply.status) +
                          " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\n\r\n";
    if (!send(fd, headers, reply.header_drip) || !send(fd, reply.body, reply.body_drip)) return;
  }
}

std::string Page(const std::string& zone, const std::string& instances, const std::string& token) {
  std::string page = R"({"items":{"zones/)" + zone + R"(":{"instances":[)" + instances + "]}}";
  if (!token.empty()) page += R"(,"nextPageToken":")" + token + "\"";
  return page + "}";
}

std::string Unreachable(const std::string& name) {
  // The innermost pair makes an object and the outer braces an array holding it.
  return nlohmann::json{{"name", name}, {"networkInterfaces", {{{"networkIP", "10.0.0.1"}}}}}.dump();
}

}  // namespace zembrant::environmenttest
