#include "pkg/common/log/entry.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/common/log/logger.h"
#include "pkg/common/log/record.h"

namespace zembrant::log {

Entry::Entry() : logger_(&Default()) {}

Entry Entry::WithFields(Fields fields) const {
  return WithFields(std::make_shared<const Fields>(std::move(fields)));
}

Entry Entry::WithFields(std::shared_ptr<const Fields> fields) const {
  Entry next(*logger_);
  next.sets_ = std::make_shared<const Set>(Set{std::move(fields), sets_});
  return next;
}

bool Entry::Enabled(Level level) const { return level >= logger_->level(); }

Fields Entry::MergedFields() const {
  // Walking from the last set back, the first value seen for a name is the
  // one that wins; insert never overwrites it.
  Fields merged;
  for (const Set* set = sets_.get(); set != nullptr; set = set->previous.get()) {
    if (!set->fields) continue;
    if (merged.empty()) {
      merged = *set->fields;
      continue;
    }
    merged.insert(set->fields->begin(), set->fields->end());
  }
  return merged;
}

void Entry::log(Level level, std::string_view message) const {
  if (!Enabled(level)) return;
  write(level, message);
}

void Entry::write(Level level, std::string_view message) const {
  Record record{MergedFields(), level, std::chrono::system_clock::now(), std::string(message)};
  logger_->handle(record);
}

void Entry::Fatal(std::string_view message) const {
  // Never filtered: no level above fatal exists.
  write(Level::kFatal, message);
  // Stdio may hold text written before the fatal line; nothing else of the
  // program runs (no exit handlers, no destructors).
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace zembrant::log
