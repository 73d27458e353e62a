#pragma once

#include <string_view>

// Filled in when the executable is built (see cmd/zembrant/build_info.cmake).
namespace zembrant::cli {

std::string_view BuildVersion();  // the release version, project(VERSION) of the top CMakeLists.txt
std::string_view BuildCommit();   // seven hexadecimal digits, or "unknown" outside a checkout
std::string_view BuildDate();     // RFC 3339 in UTC, "2026-12-21T08:14:57Z"

}  // namespace zembrant::cli
