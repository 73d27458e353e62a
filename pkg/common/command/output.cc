#include "pkg/common/command/output.h"

#include "pkg/common/base/file_io.h"

namespace zembrant::command {

Writer FdWriter(int fd) {
  return [fd](std::string_view text) {
    // A closed pipe or a full disk: nothing useful is left to do.
    (void)base::WriteAll(fd, text);
  };
}

}  // namespace zembrant::command
