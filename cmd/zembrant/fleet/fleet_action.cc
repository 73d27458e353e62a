#include "cmd/zembrant/fleet/fleet_action.h"

#include <fmt/printf.h>

namespace zembrant::fleet {

std::vector<std::string> BuildWordList(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t blank = joined.find(' ', start);
    if (blank == std::string::npos) break;
    words.push_back(joined.substr(start, blank - start));
    start = blank + 1;
  }
  words.push_back(joined.substr(start));
  return words;
}

std::vector<std::string> BuildShellWordList(const std::vector<std::string>& args) {
  return {"sh", "-c", JoinServiceName(args)};
}

std::string JoinServiceName(const std::vector<std::string>& args) {
  std::string name;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) name += ' ';
    name += args[i];
  }
  return name;
}

std::optional<ServiceOperation> ChooseServiceOperation(std::string_view command_name) {
  if (command_name == "start") return ServiceOperation::kStart;
  if (command_name == "stop") return ServiceOperation::kStop;
  if (command_name == "restart") return ServiceOperation::kRestart;
  if (command_name == "status") return ServiceOperation::kStatus;
  return std::nullopt;
}

std::string FormatStatusLine(std::string_view loadstate, std::string_view activestate,
                             std::string_view substate) {
  return fmt::sprintf("Loadstate: \"%s\", Activestate: \"%s\", Substate: \"%s\"", loadstate, activestate,
                      substate);
}

}  // namespace zembrant::fleet
