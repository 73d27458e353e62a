#pragma once

#include <functional>
#include <string_view>

namespace zembrant::command {

// Where a command writes help, usage, version and completion text.
using Writer = std::function<void(std::string_view text)>;

// Writes the whole text to a file descriptor, retrying short writes.
Writer FdWriter(int fd);

}  // namespace zembrant::command
