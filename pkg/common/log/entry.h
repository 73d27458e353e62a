#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/printf.h>

#include "pkg/common/base/error.h"
#include "pkg/common/log/level.h"
#include "pkg/common/log/value.h"

namespace zembrant::log {

class Logger;

namespace detail {

// printf arguments as the log formats take them: anything with a Text()
// (an error, a field value) by that text, everything else as fmt takes it.
template <typename T>
concept HasText = requires(const T& v) {
  { v.Text() } -> std::convertible_to<std::string>;
};
template <typename T>
const T& printfArg(const T& value) {
  return value;
}
template <HasText T>
std::string printfArg(const T& value) {
  return value.Text();
}

// A format that does not fit its arguments yields the format itself rather
// than an exception.
template <typename... A>
std::string Sprintf(const char* format, const A&... args) {
  try {
    return fmt::sprintf(format, printfArg(args)...);
  } catch (...) {
    return format;
  }
}

}  // namespace detail

// What a caller holds between attaching fields and logging. Immutable and
// cheap to copy: it refers to its attached sets, which stay separate until a
// log call merges them (a name in a later set wins). Each thread uses its own
// entries; the sets must not change once attached.
class Entry {
 public:
  // An entry without fields on the process-wide logger.
  Entry();
  explicit Entry(Logger& logger) : logger_(&logger) {}

  // A new entry with this entry's sets followed by `fields`.
  Entry WithFields(Fields fields) const;
  Entry WithFields(std::shared_ptr<const Fields> fields) const;

  void Debug(std::string_view message) const { log(Level::kDebug, message); }
  void Info(std::string_view message) const { log(Level::kInfo, message); }
  void Warn(std::string_view message) const { log(Level::kWarn, message); }
  void Error(std::string_view message) const { log(Level::kError, message); }
  // Logs at fatal, then ends the process at once with status 1, whatever
  // the handler returned.
  [[noreturn]] void Fatal(std::string_view message) const;

  // printf-style formats (the log formats use %s); nothing is formatted when
  // the level is filtered out.
  template <typename... A>
  void Debugf(const char* format, const A&... args) const {
    logf(Level::kDebug, format, args...);
  }
  template <typename... A>
  void Infof(const char* format, const A&... args) const {
    logf(Level::kInfo, format, args...);
  }
  template <typename... A>
  void Warnf(const char* format, const A&... args) const {
    logf(Level::kWarn, format, args...);
  }
  template <typename... A>
  void Errorf(const char* format, const A&... args) const {
    logf(Level::kError, format, args...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(const char* format, const A&... args) const {
    Fatal(detail::Sprintf(format, args...));
  }

  // True when a call at `level` would be written.
  bool Enabled(Level level) const;
  // The merge of the attached sets, as a log call makes it.
  Fields MergedFields() const;

 private:
  struct Set {
    std::shared_ptr<const Fields> fields;
    std::shared_ptr<const Set> previous;  // the set attached before this one
  };

  template <typename... A>
  void logf(Level level, const char* format, const A&... args) const {
    if (Enabled(level)) log(level, detail::Sprintf(format, args...));
  }
  void log(Level level, std::string_view message) const;
  void write(Level level, std::string_view message) const;

  Logger* logger_;
  std::shared_ptr<const Set> sets_;  // the last attached, or null
};

}  // namespace zembrant::log
