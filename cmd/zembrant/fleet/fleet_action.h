#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrant::fleet {

// The words of a remote command: the arguments joined with one blank, then
// split at every blank. Each blank ends a word, so two blanks in a row give
// an empty word and a leading or trailing blank an empty first or last word;
// no other character splits and quotes mean nothing. Never empty for at
// least one argument.
std::vector<std::string> BuildWordList(const std::vector<std::string>& args);

// The words of a remote command under --shell: "sh", "-c" and the
// arguments joined with one blank, as one argument that the host's shell
// splits, expands and quotes by its own rules.
std::vector<std::string> BuildShellWordList(const std::vector<std::string>& args);

// The service a `service` subcommand acts on: the arguments joined with one
// blank, not split.
std::string JoinServiceName(const std::vector<std::string>& args);

enum class ServiceOperation { kStart, kStop, kRestart, kStatus };

// The operation a `service` subcommand calls, by the command's name; none
// for any other name.
std::optional<ServiceOperation> ChooseServiceOperation(std::string_view command_name);

// The message of a successful status call, fields between double quotes
// exactly as received.
std::string FormatStatusLine(std::string_view loadstate, std::string_view activestate,
                             std::string_view substate);

}  // namespace zembrant::fleet
