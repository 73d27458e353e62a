#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zembrant::agent {

// One line per call (and per connection refused before a call), for the
// journal: time, client identity, peer address, call, request summary,
// outcome and duration. Every text a client chose is quoted, so a line is
// always one line, and long fields are cut with a note of how much was
// cut, so a line stays under kMaxAuditLine bytes.
struct AuditEntry {
  std::string client = "-";   // the identity the allow-list admitted (else the certificate's)
  std::string peer = "-";     // "ip:port"
  std::string call = "-";     // method name
  std::string request = "-";  // summary, already quoted where needed
  std::string outcome;
  std::chrono::steady_clock::duration duration{};
  // The certificate's common name, written as cn=... after the client
  // when it is not the client's name itself.
  std::string cn = {};
  // The call acted on the host (a command started, systemd asked): its
  // line is never dropped.
  bool ran = false;
};

inline constexpr size_t kMaxAuditLine = 8192;

// When the sink counts as blocked, and how much may wait for it.
struct AuditBounds {
  // A line that could not be written for this long blocks the log.
  std::chrono::milliseconds stall{2000};
  // Bytes waiting to be written past which the log counts as blocked and
  // lines of connections that ran nothing are dropped (and counted).
  size_t queue = 256 << 10;
  // Past this, every line but those of calls that ran is dropped.
  size_t hard_queue = 4 << 20;
};

// Writes the lines from a thread of its own, so that a slow or blocked
// sink (a pipe nobody reads, a journal that throttles) never blocks the
// threads that serve: Write only queues. While the sink is blocked the log
// is not Accepting, and the calls refuse to run anything (fail closed).
// Thread-safe.
class AuditLog {
 public:
  explicit AuditLog(int fd, AuditBounds bounds = {});
  // Waits a short while for the queue to be written; a writer still
  // blocked then is left behind (it holds nothing of this object).
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Never blocks on the sink. Lines of calls that ran (`ran`) are always
  // kept: there are at most as many as calls admitted while the log was
  // Accepting. Others are dropped while the log is blocked, and the number
  // dropped is written once it is not.
  void Write(const AuditEntry& entry);
  // A line of the agent's own ("portal: stopped"), in order with the rest.
  void Notice(std::string_view line);
  // False while the sink is blocked: a line has waited past the stall
  // bound, or the queue is past its bound.
  bool Accepting() const;
  // Waits until every queued line is written; false when `deadline` came
  // first.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  // The line as written, without the trailing line break (for tests).
  static std::string Format(const AuditEntry& entry, std::chrono::system_clock::time_point now);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// `text` quoted, cut first to at most `max` bytes (at a character) with a
// note of the bytes cut after the closing quote: "abc"...(12 more bytes).
std::string QuoteCut(std::string_view text, size_t max);

}  // namespace zembrant::agent
