#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/cli/process.h"

namespace zembrant::environmenttest {

// A home directory with a configuration file for the tool, removed at the end.
class ToolHome {
 public:
  ToolHome();
  ~ToolHome();
  const std::string& path() const { return path_; }
  // Writes `content` to `name` under the home directory with `mode`.
  std::string Write(const std::string& name, const std::string& content, unsigned mode = 0600) const;
  // The configuration file: gcp.projectid, gcp.endpoint and `extra` lines.
  void Configure(const std::string& endpoint, const std::string& extra = "") const;

  // Runs bin/zembrant with HOME here, PATH, and `env` ("NAME=value").
  testing::ProcessResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                             int timeout_ms = 30000) const;

 private:
  std::string path_;
};

// The lines of `text`, without their newlines.
std::vector<std::string> Lines(const std::string& text);

}  // namespace zembrant::environmenttest
