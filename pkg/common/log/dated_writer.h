#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace zembrant::log {

// Writes lines to one descriptor, each as the local "2021/03/04 05:06:07 ",
// the line and "\n" in a single write under the writer's lock. Write
// failures are dropped: this is the writer of last resort.
class DatedWriter {
 public:
  explicit DatedWriter(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line);

 private:
  int fd_;
  std::mutex mu_;
};

// The process-wide writer for standard error.
std::shared_ptr<DatedWriter> StderrWriter();

}  // namespace zembrant::log
