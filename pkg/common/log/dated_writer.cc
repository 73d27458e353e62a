/*
 * Builds the whole dated line before taking the lock, so threads wait for each other only during
 * the write; two lines may therefore appear in the opposite order of their times.
 */
#include "pkg/common/log/dated_writer.h"

#include <chrono>
#include <string>

#include "pkg/common/base/file_io.h"
#include "pkg/common/log/clock.h"
#include "pkg/common/log/line_gate.h"

namespace zembrant::log {

void DatedWriter::WriteLine(std::string_view line) {
  std::string out;
  // 20 bytes of prefix and the newline: a 5-byte line needs 26.
  out.reserve(line.size() + 21);
  AppendDateTimePrefix(out, std::chrono::system_clock::now());
  out += line;
  out.push_back('\n');
  std::lock_guard lock(mu_);
  LineWriting whole_line;
  (void)base::WriteAll(fd_, out);
}

std::shared_ptr<DatedWriter> StderrWriter() {
  // Never destroyed: threads may still log while the process exits.
  static auto* writer = new std::shared_ptr<DatedWriter>(std::make_shared<DatedWriter>(2));
  return *writer;
}

}  // namespace zembrant::log
