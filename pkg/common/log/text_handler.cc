#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "pkg/common/base/file_io.h"
#include "pkg/common/base/text.h"
#include "pkg/common/log/dated_writer.h"
#include "pkg/common/log/handlers.h"
#include "pkg/common/log/line_gate.h"
#include "pkg/common/log/lost_output.h"
#include "pkg/common/log/visible_text.h"

namespace zembrant::log {

namespace {

constexpr size_t kMessageWidth = 25;
constexpr size_t kLabelWidth = 6;
constexpr int kLevels = 5;
// Without colour a line starts with at most two blanks and its label. Every
// line break inside a message or value is followed by more blanks than that,
// so a text cannot make a line that passes for one of the handler's.
constexpr std::string_view kPlainLineIndent = "    ";

// The fixed pieces of a line for each level, built once:
//   head  "\033[34m  INFO\033[0m["   (colour on, label, colour off, "[")
//   field " \033[34m"                (before each field name)
//   after "\033[0m="                 (after each field name)
// Without colour the same pieces hold no escapes: "  INFO[", " " and "=".
struct Pieces {
  std::string head;
  std::string field;
  std::string after;
};

const std::array<Pieces, kLevels>& pieces(bool colour) {
  static const auto table = [] {
    std::array<std::array<Pieces, kLevels>, 2> t;
    for (int i = 0; i < kLevels; ++i) {
      auto level = static_cast<Level>(i);
      std::string_view label = LevelLabel(level);
      int code = LevelColour(level);
      t[1][i] = {fmt::format("\033[{}m{:>{}}\033[0m[", code, label, kLabelWidth), fmt::format(" \033[{}m", code),
                 "\033[0m="};
      t[0][i] = {fmt::format("{:>{}}[", label, kLabelWidth), " ", "="};
    }
    return t;
  }();
  return table[colour ? 1 : 0];
}

// At least four digits, zero-padded on the left.
void appendCounter(std::string& out, int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char digits[24];
  int n = 0;
  // Digits are stored lowest first and read back from the end: 75 is kept as 5, 7 and comes out as
  // 0075. The loop runs at least once, so 0 gives 0000, while 12345 keeps all five digits.
  do {
    digits[n++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds > 0);
  for (int i = n; i < 4; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

class TextHandler final : public Handler {
 public:
  TextHandler(int fd, ElapsedClock elapsed, bool colour)
      : fd_(fd), elapsed_(std::move(elapsed)), colour_(colour),
        line_indent_(colour ? std::string_view() : kPlainLineIndent) {}

  base::Status Handle(const Record& record) override {
    int index = static_cast<int>(record.level);
    if (index < 0 || index >= kLevels) index = static_cast<int>(Level::kError);
    const Pieces& p = pieces(colour_)[index];
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed_()).count();

    // The whole line is built first; `ends` marks where each write stops.
    std::string line;
    line.reserve(64 + record.message.size() + 40 * record.fields.size());
    line += p.head;
    appendCounter(line, seconds);
    line += "] ";
    size_t width = AppendVisible(line, record.message, line_indent_);
    if (width < kMessageWidth) line.append(kMessageWidth - width, ' ');
    fmt::basic_memory_buffer<size_t, 16> ends;
    ends.push_back(line.size());
    for (const auto& [name, value] : record.fields) {
      line += p.field;
      line += name;
      line += p.after;
      value.AppendVisibleText(line, line_indent_);
      ends.push_back(line.size());
    }
    line.push_back('\n');
    ends.push_back(line.size());

    std::lock_guard lock(mu_);
    LineWriting whole_line;
    size_t start = 0;
    for (size_t end : ends) {
      base::Status written = base::WriteAll(fd_, std::string_view(line).substr(start, end - start));
      // Other failures are ignored; output that is gone for good is
      // reported once, and the rest of the line is not tried.
      if (!written && IsLostOutput(written.error())) {
        NoteOutputLost();
        if (!lost_.exchange(true)) StderrWriter()->WriteLine("error logging: " + written.error().Text());
        break;
      }
      start = end;
    }
    return base::Ok();
  }

 private:
  const int fd_;
  const ElapsedClock elapsed_;
  const bool colour_;
  const std::string_view line_indent_;  // follows every line break of a text
  std::mutex mu_;  // held for all the writes of one record
  std::atomic<bool> lost_{false};
};

}  // namespace

// The common convention of command-line tools: NO_COLOR set and not empty
// turns colour off.
std::unique_ptr<Handler> NewTextHandler(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  return NewTextHandler(fd, ElapsedSinceStart, no_colour == nullptr || *no_colour == '\0');
}

std::unique_ptr<Handler> NewTextHandler(int fd, ElapsedClock elapsed, bool colour) {
  return std::make_unique<TextHandler>(fd, std::move(elapsed), colour);
}

}  // namespace zembrant::log
