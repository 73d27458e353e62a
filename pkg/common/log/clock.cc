/*
 * Measures time since process start on the steady clock and formats wall-clock times in the local
 * zone. Both formatters split a time point into calendar fields, zone offset and nanoseconds, then
 * append to the caller's string without clearing it.
 */
#include "pkg/common/log/clock.h"

#include <time.h>

#include <fmt/format.h>

namespace zembrant::log {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// A function-local static is set on first call, so another static initialiser that asks earlier
// still gets a valid origin.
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
  // Rounding down keeps the fraction non-negative before 1970: -0.25 s becomes second -1 plus
  // 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalTime lt{};
  lt.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  localtime_r(&tt, &lt.fields);
  lt.offset_seconds = lt.fields.tm_gmtoff;
  return lt;
}

// `value` in exactly `width` decimal digits (value fits).
void appendDigits(std::string& out, long value, int width) {
  char digits[20];
  // Filled from the right, so 7 in width 2 becomes "07".
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

// "2021-03-04T05:06:07" or "2021/03/04 05:06:07": year, then two digits each.
void appendDateTime(std::string& out, const tm& f, char date_separator, char middle) {
  long year = f.tm_year + 1900L;
  // Other years need more than four digits or a sign; fixed width would cut 12021 to "2021".
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04d}", year);
  } else {
    appendDigits(out, year, 4);
  }
  out.push_back(date_separator);
  appendDigits(out, f.tm_mon + 1, 2);
  out.push_back(date_separator);
  appendDigits(out, f.tm_mday, 2);
  out.push_back(middle);
  appendDigits(out, f.tm_hour, 2);
  out.push_back(':');
  appendDigits(out, f.tm_min, 2);
  out.push_back(':');
  appendDigits(out, f.tm_sec, 2);
}

}  // namespace

std::chrono::nanoseconds ElapsedSinceStart() { return steady_clock::now() - moduleStart(); }

void AppendRfc3339(std::string& out, system_clock::time_point t) {
  LocalTime lt = localTime(t);
  appendDateTime(out, lt.fields, '-', 'T');
  if (lt.nanos != 0) {
    std::string digits;
    appendDigits(digits, static_cast<long>(lt.nanos), 9);
    // 250000000 becomes "25". A nonzero fraction has a nonzero digit, so the search always finds
    // one.
    digits.erase(digits.find_last_not_of('0') + 1);
    out.push_back('.');
    out += digits;
  }
  long offset_minutes = lt.offset_seconds / 60;
  if (offset_minutes == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset_minutes < 0 ? '-' : '+');
  // The sign is written first, then dropped, since remainders of negatives are negative: -210
  // minutes gives "-03:30".
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  appendDigits(out, offset_minutes / 60 % 100, 2);
  out.push_back(':');
  appendDigits(out, offset_minutes % 60, 2);
}

void AppendDateTimePrefix(std::string& out, system_clock::time_point t) {
  appendDateTime(out, localTime(t).fields, '/', ' ');
  out.push_back(' ');
}

}  // namespace zembrant::log
