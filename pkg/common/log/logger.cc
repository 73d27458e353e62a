/*
 * Passes records to the handler and turns a failed write into a line on the error writer. Ordinary
 * failures are reported each time, lost output once per logger.
 */
#include "pkg/common/log/logger.h"

#include <string>

#include "pkg/common/log/dated_writer.h"
#include "pkg/common/log/handlers.h"
#include "pkg/common/log/lost_output.h"
#include "pkg/common/log/record.h"

namespace zembrant::log {

Logger::Logger() : Logger(NewFallbackHandler(2)) {}

// No argument leaves the logger unusable: a null handler becomes the fallback on descriptor 2, and
// kInvalid becomes info.
Logger::Logger(std::unique_ptr<Handler> handler, Level level, int error_fd)
    : handler_(handler ? std::move(handler) : NewFallbackHandler(2)),
      level_(static_cast<int>(level == Level::kInvalid ? Level::kInfo : level)),
      error_writer_(error_fd == 2 ? StderrWriter() : std::make_shared<DatedWriter>(error_fd)) {}

Logger::~Logger() = default;

void Logger::SetHandler(std::unique_ptr<Handler> handler) {
  if (handler) handler_ = std::move(handler);
}

void Logger::SetLevel(Level level) {
  int n = static_cast<int>(level);
  if (n < static_cast<int>(Level::kDebug) || n > static_cast<int>(Level::kFatal)) return;
  level_.store(n, std::memory_order_relaxed);
}

void Logger::handle(const Record& record) {
  base::Status status = handler_->Handle(record);
  if (status) return;
  if (IsLostOutput(status.error())) {
    NoteOutputLost();
    // exchange returns the old value, so of several threads failing together just one goes on to
    // report.
    if (lost_reported_.exchange(true, std::memory_order_acq_rel)) return;
  }
  error_writer_->WriteLine("error logging: " + status.error().Text());
}

// Reads the process-wide flag, so a loss noted through another logger or handler shows here too.
bool Logger::output_lost() const { return OutputLost(); }

Logger& Default() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace zembrant::log
