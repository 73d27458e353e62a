#pragma once

#include <string>
#include <string_view>

namespace zembrant::fleetsim {

// What the tool's configuration file points at in a simulated fleet.
struct ToolSettings {
  std::string project;
  std::string endpoint;  // "http://127.0.0.1:PORT/"
  std::string ca, cert, key;
  bool use_private_ip = false;
};

// The configuration file in TOML.
std::string ConfigToml(const ToolSettings& settings);

// A TOML basic string: quoted, with backslash, quote and control characters escaped.
std::string TomlString(std::string_view text);

}  // namespace zembrant::fleetsim
