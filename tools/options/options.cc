#include "tools/options/options.h"

#include <utility>

namespace zembrant::tooloptions {

Parser& Parser::Value(std::string name, TakeValue take, bool glued) {
  Option option;
  option.name = std::move(name);
  option.take_value = std::move(take);
  option.glued = glued;
  options_.push_back(std::move(option));
  return *this;
}

Parser& Parser::Switch(std::string name, TakeSwitch take, bool ends) {
  Option option;
  option.name = std::move(name);
  option.take_switch = std::move(take);
  option.ends = ends;
  options_.push_back(std::move(option));
  return *this;
}

Parser& Parser::Others(TakeValue take) {
  others_ = std::move(take);
  return *this;
}

Parser& Parser::RestAfterDashes() {
  rest_after_dashes_ = true;
  return *this;
}

const Parser::Option* Parser::find(const std::string& name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

base::Result<std::vector<std::string>> Parser::Parse(const std::vector<std::string>& words) const {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (rest_after_dashes_ && word == "--") return std::vector<std::string>(words.begin() + i + 1, words.end());
    if (const Option* option = find(word)) {
      if (option->take_switch) {
        if (auto s = option->take_switch(); !s) return base::Fail(s.error());
        if (option->ends) break;
        continue;
      }
      if (i + 1 >= words.size()) return base::Fail(word + " needs a value");
      if (auto s = option->take_value(words[++i]); !s) return base::Fail(s.error());
      continue;
    }
    size_t eq = word.find('=');
    const Option* glued = eq == std::string::npos ? nullptr : find(word.substr(0, eq));
    if (glued != nullptr && glued->glued) {
      if (auto s = glued->take_value(word.substr(eq + 1)); !s) return base::Fail(s.error());
      continue;
    }
    if (!others_) return base::Fail("unknown option " + word);
    if (auto s = others_(word); !s) return base::Fail(s.error());
  }
  return std::vector<std::string>{};
}

base::Result<std::vector<std::string>> Parser::Parse(int argc, char** argv) const {
  return Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

}  // namespace zembrant::tooloptions
