#include "cmd/agent/client_allow_list.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/common/base/text.h"

namespace zembrant::agent {
namespace {

using Kind = cryptoutil::PeerName::Kind;

constexpr std::array<std::pair<std::string_view, Kind>, 5> kPrefixes = {{
    {"cn:", Kind::kCommonName},
    {"dns:", Kind::kDns},
    {"email:", Kind::kEmail},
    {"uri:", Kind::kUri},
    {"ip:", Kind::kIp},
}};

std::string_view prefixOf(Kind kind) {
  for (const auto& [prefix, k] : kPrefixes) {
    if (k == kind) return prefix;
  }
  return "";
}

struct Entry {
  std::optional<Kind> kind;  // none: any kind
  std::string_view name;
};

Entry parse(std::string_view entry) {
  for (const auto& [prefix, kind] : kPrefixes) {
    if (entry.starts_with(prefix)) return {kind, entry.substr(prefix.size())};
  }
  return {std::nullopt, entry};
}

std::string shown(const cryptoutil::PeerName& name) {
  if (name.kind == Kind::kCommonName) return name.value;
  return std::string(prefixOf(name.kind)) + name.value;
}

}  // namespace

Admission AdmitClient(const std::vector<cryptoutil::PeerName>& names, const std::vector<std::string>& allowed) {
  Admission a;
  for (const auto& n : names) {
    if (n.kind == Kind::kCommonName && a.common_name.empty()) a.common_name = n.value;
  }
  if (!names.empty()) a.client = names.front().value;
  if (allowed.empty()) return a;
  for (const auto& n : names) {
    for (const std::string& text : allowed) {
      Entry e = parse(text);
      if ((!e.kind || *e.kind == n.kind) && !e.name.empty() && e.name == n.value) {
        a.client = shown(n);
        return a;
      }
    }
  }
  a.allowed = false;
  return a;
}

base::Status CheckClientEntry(const std::string& entry) {
  if (parse(entry).name.empty()) {
    return base::Fail("allowed client " + base::Quote(entry) + " names no client");
  }
  return base::Ok();
}

}  // namespace zembrant::agent
