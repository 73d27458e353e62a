#include <mutex>

#include <fmt/format.h>

#include "pkg/common/base/text.h"
#include "pkg/common/log/fd_writer.h"
#include "pkg/common/log/handlers.h"

namespace zembrant::log {

namespace {

constexpr size_t kMessageWidth = 25;
constexpr size_t kLabelWidth = 6;

void appendPadded(std::string& out, std::string_view s, size_t width, bool left_blanks) {
  size_t n = base::CodePointCount(s);
  if (!left_blanks) out += s;
  if (n < width) out.append(width - n, ' ');
  if (left_blanks) out += s;
}

class TextHandler final : public Handler {
 public:
  TextHandler(int fd, ElapsedClock elapsed) : fd_(fd), elapsed_(std::move(elapsed)) {}

  base::Status Handle(const Record& record) override {
    int colour = LevelColour(record.level);
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed_()).count();

    // The whole line is built first; `ends` marks where each write stops.
    std::string line;
    line.reserve(64 + record.message.size() + 32 * record.fields.size());
    auto it = std::back_inserter(line);
    fmt::format_to(it, "\033[{}m", colour);
    appendPadded(line, LevelLabel(record.level), kLabelWidth, true);
    fmt::format_to(it, "\033[0m[{:04d}] ", seconds);
    appendPadded(line, record.message, kMessageWidth, false);
    fmt::basic_memory_buffer<size_t, 16> ends;
    ends.push_back(line.size());
    for (const auto& [name, value] : record.fields) {
      fmt::format_to(it, " \033[{}m", colour);
      line += name;
      line += "\033[0m=";
      value.AppendText(line);
      ends.push_back(line.size());
    }
    line.push_back('\n');
    ends.push_back(line.size());

    std::lock_guard lock(mu_);
    size_t start = 0;
    for (size_t end : ends) {
      (void)WriteAll(fd_, std::string_view(line).substr(start, end - start));
      start = end;
    }
    return base::Ok();
  }

 private:
  const int fd_;
  const ElapsedClock elapsed_;
  std::mutex mu_;  // held for all the writes of one record
};

}  // namespace

std::unique_ptr<Handler> NewTextHandler(int fd) { return NewTextHandler(fd, ElapsedSinceStart); }

std::unique_ptr<Handler> NewTextHandler(int fd, ElapsedClock elapsed) {
  return std::make_unique<TextHandler>(fd, std::move(elapsed));
}

}  // namespace zembrant::log
