#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zembrant::environmenttest {

using testsupport::Lines;

// A home directory with a configuration file for the tool, removed at the end.
class ToolHome {
 public:
  const std::string& path() const { return dir_.path(); }
  // Writes `content` to `name` under the home directory with `mode`.
  std::string Write(const std::string& name, const std::string& content, unsigned mode = 0600) const {
    return dir_.Write(name, content, static_cast<mode_t>(mode));
  }
  // The configuration file: gcp.projectid, gcp.endpoint and `extra` lines.
  void Configure(const std::string& endpoint, const std::string& extra = "") const;

  // Runs bin/zembrant with HOME here, PATH, and `env` ("NAME=value").
  testsupport::ProcessResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                                 int timeout_ms = 30000) const;

 private:
  testsupport::TempDir dir_{"zembrant-environment"};
};

}  // namespace zembrant::environmenttest
