#pragma once

// Shared by the listing tests: a scratch directory and a credentials
// environment that reads nothing from the real machine.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pkg/zembrant/cloud/credentials.h"

namespace zembrant::cloud::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/zembrant-google-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string full = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::trunc) << content;
    // Private, as keys and credentials are: the tool warns about others.
    std::filesystem::permissions(full, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return full;
  }

 private:
  std::string path_;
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
