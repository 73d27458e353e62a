/*
 * Writes each record to a descriptor as one line of JSON: fields, level, timestamp, message. The
 * line is built in a local string with no lock held, then goes out in one WriteAll call whose
 * status is returned for Logger::handle to report.
 */
#include <mutex>

#include "pkg/common/base/file_io.h"
#include "pkg/common/log/handlers.h"
#include "pkg/common/log/json_string.h"
#include "pkg/common/log/line_gate.h"

namespace zembrant::log {

namespace {

class JSONHandler final : public Handler {
 public:
  explicit JSONHandler(int fd) : fd_(fd) {}

  base::Status Handle(const Record& record) override {
    std::string line;
    line.reserve(96 + record.message.size() + 32 * record.fields.size());
    line += "{\"fields\":{";
    bool first = true;
    for (const auto& [name, value] : record.fields) {
      if (!first) line.push_back(',');
      first = false;
      AppendJSONString(line, name);
      line.push_back(':');
      value.AppendJSON(line);
    }
    line += "},\"level\":";
    AppendJSONString(line, LevelName(record.level));
    line += ",\"timestamp\":\"";
    AppendRfc3339(line, record.timestamp);
    line += "\",\"message\":";
    AppendJSONString(line, record.message);
    line += "}\n";

    // The mutex comes before the gate, so a thread still queuing here is not yet counted as a
    // writer that ExitBetweenLines waits for.
    std::lock_guard lock(mu_);
    LineWriting whole_line;
    return base::WriteAll(fd_, line);
  }

 private:
  const int fd_;
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Handler> NewJSONHandler(int fd) { return std::make_unique<JSONHandler>(fd); }

}  // namespace zembrant::log
