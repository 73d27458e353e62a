#pragma once

#include <string>
#include <string_view>

// The shell scripts that drive completion of a program's command line. Each
// runs "<program> __complete <words...> <current word>" (or __completeNoDesc
// without descriptions) and reads one candidate per line, "value" or
// "value<TAB>description", then ":<directive>".
namespace zembrant::command::internal {

std::string BashScript(std::string_view program, bool descriptions);
std::string ZshScript(std::string_view program, bool descriptions);
std::string FishScript(std::string_view program, bool descriptions);
std::string PowerShellScript(std::string_view program, bool descriptions);

}  // namespace zembrant::command::internal
