#pragma once

#include <string>
#include <string_view>

namespace zembrant::log {

// Appends `s` as a JSON string, quotes included, escaped so that the line is
// also safe inside HTML: \" and \\; \n, \r and \t; other control bytes and
// '<', '>', '&' as \u00xx (lower-case hex); U+2028 and U+2029 as \u2028 and
// \u2029; every byte that is not part of valid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace zembrant::log
