#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::fleet {

// The directory --output-dir names, where each host's answer is also
// written to a file named after the host. Held open, so that every file
// lands in the directory that was checked even if its path changes.
class OutputDir {
 public:
  // Makes `path` (mode 0700) when it does not exist; an error when it
  // cannot be made or opened as a directory.
  static base::Result<OutputDir> Open(std::string path);
  ~OutputDir();
  OutputDir(OutputDir&& other) noexcept;
  OutputDir& operator=(OutputDir&&) = delete;
  OutputDir(const OutputDir&) = delete;
  OutputDir& operator=(const OutputDir&) = delete;

  // Whether `host` can name a file of its own in the directory: not empty,
  // at most 255 bytes, no slash, no control character, and not starting
  // with a dot (which would hide it, name the directory itself or its
  // parent, or pass for one of the files being written).
  static bool SafeName(std::string_view host);

  // Replaces the file `host` with `text`, atomically: a reader sees the old
  // file or the whole new one. The error names the file.
  base::Status Write(const std::string& host, std::string_view text) const;

  const std::string& path() const { return path_; }

 private:
  OutputDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
  mutable std::atomic<uint64_t> serial_{0};  // names the temporary files of Write
};

}  // namespace zembrant::fleet
