#pragma once

// Shared by the listing tests: a scratch directory and a credentials
// environment that reads nothing from the real machine.

#include <map>
#include <string>

#include "pkg/zembrant/cloud/credentials.h"
#include "tests/support/files.h"

namespace zembrant::cloud::testing {

// Keys and credentials are written private, as they are kept: the tool
// warns about others.
class ScratchDir : public testsupport::TempDir {
 public:
  ScratchDir() : TempDir("zembrant-google-test") {}
  std::string Write(const std::string& name, const std::string& content) const {
    return TempDir::Write(name, content, 0600);
  }
};

// No variables, no home, no DMI file: the lookup finds nothing unless the
// test adds it.
inline CredentialsEnvironment FakeEnvironment(std::map<std::string, std::string> variables,
                                              std::string home, std::string dmi_path) {
  CredentialsEnvironment env;
  env.getenv = [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  env.home = std::move(home);
  env.dmi_product_name_path = std::move(dmi_path);
  env.clock = [] { return std::chrono::system_clock::now(); };
  return env;
}

}  // namespace zembrant::cloud::testing
