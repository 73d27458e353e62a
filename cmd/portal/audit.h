#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace zembrant::agent {

// One line per call (and per connection refused before a call), for the
// journal: time, client identity, peer address, call, request summary,
// outcome and duration. Every text a client chose is quoted, so a line is
// always one line. Thread-safe; each line goes out in one write.
struct AuditEntry {
  std::string client = "-";   // identity from the verified certificate
  std::string peer = "-";     // "ip:port"
  std::string call = "-";     // method name
  std::string request = "-";  // summary, already quoted where needed
  std::string outcome;
  std::chrono::steady_clock::duration duration{};
};

class AuditLog {
 public:
  explicit AuditLog(int fd) : fd_(fd) {}
  void Write(const AuditEntry& entry);

  // The line as written, without the trailing line break (for tests).
  static std::string Format(const AuditEntry& entry, std::chrono::system_clock::time_point now);

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace zembrant::agent
