#include "cmd/portal/audit.h"

#include <time.h>

#include <fmt/format.h>

#include "pkg/common/base/file_io.h"
#include "pkg/common/base/text.h"

namespace zembrant::agent {

std::string AuditLog::Format(const AuditEntry& e, std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  gmtime_r(&secs, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(e.duration).count();
  return fmt::format("{}.{:03}Z client={} peer={} call={} request={} outcome={} duration={}.{:03}ms", stamp, ms % 1000,
                     base::Quote(e.client), e.peer, e.call, e.request, base::Quote(e.outcome), took / 1000,
                     took % 1000);
}

void AuditLog::Write(const AuditEntry& entry) {
  std::string line = Format(entry, std::chrono::system_clock::now()) + "\n";
  std::lock_guard lock(mu_);
  // The journal is gone: calls are still served.
  (void)base::WriteAll(fd_, line);
}

}  // namespace zembrant::agent
