/*
 * Turns a record into one plain line in memory and hands it to a DatedWriter, which adds the date
 * and does the locking; the handler has no lock of its own.
 */
#include "pkg/common/base/text.h"
#include "pkg/common/log/dated_writer.h"
#include "pkg/common/log/handlers.h"
#include "pkg/common/log/visible_text.h"

namespace zembrant::log {

namespace {

constexpr size_t kMessageWidth = 25;
constexpr size_t kNameWidth = 5;

class FallbackHandler final : public Handler {
 public:
  explicit FallbackHandler(std::shared_ptr<DatedWriter> writer) : writer_(std::move(writer)) {}

  base::Status Handle(const Record& record) override {
    std::string line;
    line.reserve(40 + record.message.size() + 24 * record.fields.size());
    std::string_view name = LevelName(record.level);
    // Blanks go in front: "info" gets one, "error" none.
    if (name.size() < kNameWidth) line.append(kNameWidth - name.size(), ' ');
    line += name;
    line.push_back(' ');
    // Padding uses the returned width, not the byte count: "done" gets 21 blanks, and a message of
    // 25 or more gets none and is written whole.
    size_t n = AppendVisible(line, record.message);
    if (n < kMessageWidth) line.append(kMessageWidth - n, ' ');
    for (const auto& [field, value] : record.fields) {
      line.push_back(' ');
      line += field;
      line.push_back('=');
      value.AppendVisibleText(line);
    }
    writer_->WriteLine(line);
    return base::Ok();
  }

 private:
  std::shared_ptr<DatedWriter> writer_;
};

}  // namespace

std::unique_ptr<Handler> NewFallbackHandler(int fd) {
  // Handlers on descriptor 2 share one writer and so one lock. Any other descriptor gets a new
  // writer per handler.
  return std::make_unique<FallbackHandler>(fd == 2 ? StderrWriter()
                                                   : std::make_shared<DatedWriter>(fd));
}

}  // namespace zembrant::log
