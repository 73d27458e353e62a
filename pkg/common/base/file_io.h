#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::base {

// Why ReadFileBounded gave up. Each caller words this for its own users, so
// it is a reason and an errno rather than a text.
struct FileReadError {
  enum class Kind {
    kOpen,        // open(2) failed
    kStat,        // fstat(2) failed
    kDirectory,   // the path names a directory (error_number is EISDIR)
    kNotRegular,  // a named pipe, a device, a socket
    kTooLarge,    // more than the bound, found before or while reading
    kRead,        // read(2) failed
  };
  Kind kind;
  int error_number = 0;  // errno for kOpen, kStat, kRead and kDirectory
};

// The whole content of the regular file at `path`, at most `max_bytes`.
// The file is opened without blocking, so that a named pipe nobody writes
// to or a device is refused at once instead of stalling the caller, and a
// file that grows while it is read is still cut off at the bound. The
// content may be a key: buffers the reader lets go of are wiped first.
// `mode`, when given, receives the file's permission bits as fstat(2) saw
// them on the opened file.
[[nodiscard]] std::expected<std::string, FileReadError> ReadFileBounded(const std::string& path,
                                                                        size_t max_bytes,
                                                                        unsigned* mode = nullptr);

// Writes all of `data` to `fd` with write(2), resuming after EINTR and short
// writes, and waiting for a non-blocking descriptor to become writable.
// A failure reads "write fd N: <strerror>" and carries errno as its code.
Status WriteAll(int fd, std::string_view data);

}  // namespace zembrant::base
