#include "pkg/common/log/clock.h"

#include <time.h>

#include <fmt/format.h>

namespace zembrant::log {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

steady_clock::time_point moduleStart() {
  static const steady_clock::time_point start = steady_clock::now();
  return start;
}

// Fixes the origin while static objects are initialised, before main runs.
[[maybe_unused]] const steady_clock::time_point kOrigin = moduleStart();

struct LocalTime {
  tm fields;
  long offset_seconds;
  int64_t nanos;  // within the second, 0..999999999
};

LocalTime localTime(system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalTime lt{};
  lt.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  localtime_r(&tt, &lt.fields);
  lt.offset_seconds = lt.fields.tm_gmtoff;
  return lt;
}

}  // namespace

std::chrono::nanoseconds ElapsedSinceStart() { return steady_clock::now() - moduleStart(); }

void AppendRfc3339(std::string& out, system_clock::time_point t) {
  LocalTime lt = localTime(t);
  const tm& f = lt.fields;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.tm_year + 1900, f.tm_mon + 1,
                 f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
  if (lt.nanos != 0) {
    char digits[10];
    fmt::format_to_n(digits, 9, "{:09d}", lt.nanos);
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  long offset_minutes = lt.offset_seconds / 60;
  if (offset_minutes == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset_minutes < 0 ? '-' : '+';
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  fmt::format_to(it, "{}{:02d}:{:02d}", sign, offset_minutes / 60, offset_minutes % 60);
}

std::string FormatRfc3339(system_clock::time_point t) {
  std::string out;
  AppendRfc3339(out, t);
  return out;
}

void AppendDateTimePrefix(std::string& out, system_clock::time_point t) {
  const tm f = localTime(t).fields;
  fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                 f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

}  // namespace zembrant::log
