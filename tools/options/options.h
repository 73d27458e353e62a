#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/common/base/result.h"

// The command lines of the simulators (fleet-sim, portal-sim, gce-sim): long
// options, each a switch or one that takes the next word as its value,
// handed in order to the tool's own handlers, which check and keep them.
namespace zembrant::tooloptions {

class Parser {
 public:
  using TakeValue = std::function<base::Status(const std::string& value)>;
  using TakeSwitch = std::function<base::Status()>;

  // `name` takes the next word as its value. With `glued`, "NAME=VALUE" in
  // one word is accepted too.
  Parser& Value(std::string name, TakeValue take, bool glued = false);
  // `name` takes no value. A switch that `ends` the parse (help, say)
  // leaves every later word unread.
  Parser& Switch(std::string name, TakeSwitch take, bool ends = false);
  // Every other word, in order: positional arguments, or the tool's error
  // for an unknown option. Without it, such a word is "unknown option WORD".
  Parser& Others(TakeValue take);
  // A lone "--" ends the options; the words after it come back from Parse.
  // Without it, "--" is a word like any other.
  Parser& RestAfterDashes();

  // The words after "--", or the first problem: "NAME needs a value" or a
  // handler's own error.
  base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& words) const;
  base::Result<std::vector<std::string>> Parse(int argc, char** argv) const;

 private:
  struct Option {
    std::string name;
    TakeValue take_value;  // empty for a switch
    TakeSwitch take_switch;
    bool glued = false;
    bool ends = false;
  };
  const Option* find(const std::string& name) const;

  std::vector<Option> options_;
  TakeValue others_;
  bool rest_after_dashes_ = false;
};

}  // namespace zembrant::tooloptions
