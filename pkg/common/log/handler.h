#pragma once

#include "pkg/common/base/result.h"
#include "pkg/common/log/record.h"

namespace zembrant::log {

// Writes records somewhere. Handle is called from many threads at once and
// must write each record whole, never interleaved with another.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Status Handle(const Record& record) = 0;
};

}  // namespace zembrant::log
