#pragma once

#include <chrono>
#include <string>

#include "pkg/common/log/level.h"
#include "pkg/common/log/value.h"

namespace zembrant::log {

// What a handler receives for one log call; made fresh for every call and
// owned by the calling thread.
struct Record {
  Fields fields;  // the merge of the entry's attached sets; empty when none
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point timestamp;  // wall clock, shown in local time
  std::string message;
};

}  // namespace zembrant::log
