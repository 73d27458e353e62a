/*
 * Renders the settings of a simulated fleet as TOML; ConfigToml passes each string through
 * TomlString, so quotes or backslashes in a path cannot break the file.
 */
#include "tools/fleet-sim/config_file.h"

#include <fmt/format.h>

namespace zembrant::fleetsim {

std::string TomlString(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because in a signed char the UTF-8 bytes from 0x80 up would be negative and be taken
  // for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string ConfigToml(const ToolSettings& s) {
  return fmt::format(
      "# Written by fleet-sim for a simulated fleet on loopback addresses.\n"
      "[gcp]\n"
      "projectid = {}\n"
      "endpoint = {}\n"
      "\n"
      "[tls]\n"
      "ca = {}\n"
      "cert = {}\n"
      "key = {}\n"
      "\n"
      "[portal]\n"
      "use-private-ip = {}\n",
      TomlString(s.project), TomlString(s.endpoint), TomlString(s.ca), TomlString(s.cert), TomlString(s.key),
      s.use_private_ip ? "true" : "false");
}

}  // namespace zembrant::fleetsim
