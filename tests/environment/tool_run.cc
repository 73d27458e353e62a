#include "tests/environment/tool_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zembrant::environmenttest {

ToolHome::ToolHome() {
  char pattern[] = "/tmp/zembrant-environment-XXXXXX";
  path_ = ::mkdtemp(pattern);
}

ToolHome::~ToolHome() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ToolHome::Write(const std::string& name, const std::string& content, unsigned mode) const {
  std::string full = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::trunc) << content;
  ::chmod(full.c_str(), static_cast<mode_t>(mode));
  return full;
}

void ToolHome::Configure(const std::string& endpoint, const std::string& extra) const {
  Write(".zembrant/config.toml", "[gcp]\nprojectid = \"hostile\"\nendpoint = \"" + endpoint + "\"\n" + extra);
}

testing::ProcessResult ToolHome::Run(const std::vector<std::string>& args, std::vector<std::string> env,
                                     int timeout_ms) const {
  std::vector<std::string> argv = {testing::BinDir() + "/zembrant"};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("HOME=" + path_);
  env.push_back("PATH=/usr/bin:/bin");
  testing::ProcessOptions options;
  options.env = env;
  options.timeout = std::chrono::milliseconds(timeout_ms);
  return testing::RunProcess(argv, options);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

}  // namespace zembrant::environmenttest
