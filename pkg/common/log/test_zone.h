#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace zembrant::log::testing {

// Sets the local zone (a POSIX TZ text such as "UTC0" or "CET-1") for the
// life of the object and restores the previous one afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zembrant::log::testing
