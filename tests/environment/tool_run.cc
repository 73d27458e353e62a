#include "tests/environment/tool_run.h"

namespace zembrant::environmenttest {

void ToolHome::Configure(const std::string& endpoint, const std::string& extra) const {
  Write(".zembrant/config.toml", "[gcp]\nprojectid = \"hostile\"\nendpoint = \"" + endpoint + "\"\n" + extra);
}

testsupport::ProcessResult ToolHome::Run(const std::vector<std::string>& args, std::vector<std::string> env,
                                         int timeout_ms) const {
  std::vector<std::string> argv = {testsupport::Executable("zembrant")};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("HOME=" + path());
  env.push_back("PATH=/usr/bin:/bin");
  testsupport::ProcessOptions options;
  options.env = env;
  options.timeout = std::chrono::milliseconds(timeout_ms);
  return testsupport::RunProcess(argv, options);
}

}  // namespace zembrant::environmenttest
