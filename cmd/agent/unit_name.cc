#include "cmd/agent/unit_name.h"

#include <fnmatch.h>

#include <array>
#include <string_view>

#include "pkg/common/base/text.h"

namespace zembrant::agent {
namespace {

constexpr std::array<std::string_view, 11> kUnitTypes = {
    ".service", ".socket", ".target", ".device", ".mount", ".automount",
    ".swap",    ".timer",  ".path",   ".slice",  ".scope"};
constexpr size_t kMaxUnitName = 255;

bool hasUnitType(std::string_view name) {
  for (std::string_view type : kUnitTypes) {
    if (name.size() > type.size() && name.ends_with(type)) return true;
  }
  return false;
}

bool validChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_' || c == '.' || c == '\\' || c == '@';
}

}  // namespace

base::Result<std::string> UnitName(const std::string& name) {
  auto refuse = [&](const char* why) {
    return base::Fail("invalid unit name " + base::Quote(name) + ": " + why);
  };
  if (name.empty()) return refuse("empty");
  for (char c : name) {
    if (!validChar(c)) return refuse("only letters, digits and \":-_.\\@\" are allowed");
  }
  if (name.front() == '-' || name.front() == '.') return refuse("it must not begin with \"-\" or \".\"");
  std::string unit = name;
  if (!hasUnitType(unit)) unit += ".service";
  if (unit.size() > kMaxUnitName) return refuse("longer than 255 characters");
  std::string_view prefix(unit.data(), unit.rfind('.'));
  size_t at = prefix.find('@');
  if (at != std::string_view::npos) {
    if (prefix.find('@', at + 1) != std::string_view::npos) return refuse("more than one \"@\"");
    if (at == 0) return refuse("nothing before \"@\"");
    if (at + 1 == prefix.size()) return refuse("a template needs an instance after \"@\"");
  }
  return unit;
}

base::Result<std::string> ServicePattern(const std::string& pattern) {
  if (pattern.empty()) return base::Fail("an empty service pattern matches no unit");
  for (char c : pattern) {
    if (!validChar(c) && c != '*' && c != '?' && c != '[' && c != ']' && c != '!') {
      return base::Fail("service pattern " + base::Quote(pattern) + " holds a character no unit name has");
    }
  }
  // "web-*" is meant as web-*.service, as a call's "web" is web.service;
  // "*.target" names its type.
  return hasUnitType(pattern) ? pattern : pattern + ".service";
}

bool ServiceAllowed(const std::string& unit, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return unit.ends_with(".service");
  for (const std::string& p : patterns) {
    auto full = ServicePattern(p);
    if (full && ::fnmatch(full->c_str(), unit.c_str(), FNM_NOESCAPE) == 0) return true;
  }
  return false;
}

}  // namespace zembrant::agent
