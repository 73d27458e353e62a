#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "pkg/common/log/entry.h"
#include "pkg/common/log/handler.h"

namespace zembrant::log {

class DatedWriter;

// Holds the handler and the lowest level written. The handler and level are
// set before any concurrent logging starts and only read afterwards, so
// logging itself takes no lock of the logger's.
class Logger {
 public:
  // The fallback handler on standard error, level info.
  Logger();
  // `error_fd` receives "error logging: ..." lines when the handler fails.
  explicit Logger(std::unique_ptr<Handler> handler, Level level = Level::kInfo, int error_fd = 2);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // An entry holding `fields` alone.
  Entry WithFields(Fields fields) { return Entry(*this).WithFields(std::move(fields)); }
  Entry WithFields(std::shared_ptr<const Fields> fields) {
    return Entry(*this).WithFields(std::move(fields));
  }

  void Debug(std::string_view message) { Entry(*this).Debug(message); }
  void Info(std::string_view message) { Entry(*this).Info(message); }
  void Warn(std::string_view message) { Entry(*this).Warn(message); }
  void Error(std::string_view message) { Entry(*this).Error(message); }
  [[noreturn]] void Fatal(std::string_view message) { Entry(*this).Fatal(message); }

  template <typename... A>
  void Debugf(const char* format, const A&... args) {
    Entry(*this).Debugf(format, args...);
  }
  template <typename... A>
  void Infof(const char* format, const A&... args) {
    Entry(*this).Infof(format, args...);
  }
  template <typename... A>
  void Warnf(const char* format, const A&... args) {
    Entry(*this).Warnf(format, args...);
  }
  template <typename... A>
  void Errorf(const char* format, const A&... args) {
    Entry(*this).Errorf(format, args...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(const char* format, const A&... args) {
    Entry(*this).Fatalf(format, args...);
  }

  // Before any concurrent work only. A null handler is ignored.
  void SetHandler(std::unique_ptr<Handler> handler);
  // kInvalid is ignored: the logger always has one of the five levels.
  void SetLevel(Level level);
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  // True once the handler's output failed for good (see IsLostOutput): the
  // failure was reported once on standard error and later ones are not.
  bool output_lost() const;

 private:
  friend class Entry;
  // Hands `record` to the handler; a failure becomes "error logging: ...".
  void handle(const Record& record);

  std::unique_ptr<Handler> handler_;
  std::atomic<int> level_;
  std::atomic<bool> lost_reported_{false};
  std::shared_ptr<DatedWriter> error_writer_;
};

// The one process-wide logger: the fallback handler and level info at start.
Logger& Default();

}  // namespace zembrant::log
