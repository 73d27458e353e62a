#pragma once

// A log handler for tests that keeps every record it is handed (header only).

#include <mutex>
#include <vector>

#include "pkg/common/log/log.h"

namespace zembrant::testsupport {

// Keeps every record in `records`, which outlives it; safe from any thread.
class RecordCapture : public log::Handler {
 public:
  explicit RecordCapture(std::vector<log::Record>& records) : records_(records) {}
  base::Status Handle(const log::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return base::Ok();
  }

 private:
  std::vector<log::Record>& records_;
  std::mutex mu_;
};

}  // namespace zembrant::testsupport
