#include "pkg/zembrant/cloud/listed_instances.h"

#include <functional>

namespace zembrant::cloud {

uint64_t ListedInstances::hash(uint32_t scope, std::string_view name) const {
  return std::hash<std::string_view>{}(name) ^ (uint64_t{scope} * 0x9e3779b97f4a7c15ULL);
}

bool ListedInstances::IsNew(const std::vector<Instance>& list, std::string_view scope, std::string_view name) {
  auto [it, inserted] = scope_ids_.try_emplace(std::string(scope), static_cast<uint32_t>(scope_ids_.size()));
  last_scope_ = it->second;
  // At most half full, so that probes stay short.
  if ((list.size() + 1) * 2 > slots_.size()) grow(list);
  size_t mask = slots_.size() - 1;
  for (size_t i = hash(last_scope_, name) & mask;; i = (i + 1) & mask) {
    uint32_t at = slots_[i];
    if (at == kEmpty) {
      last_slot_ = i;
      return true;
    }
    if (scope_of_[at] == last_scope_ && list[at].Name == name) return false;
  }
}

void ListedInstances::Added(const std::vector<Instance>& list) {
  auto index = static_cast<uint32_t>(list.size() - 1);
  scope_of_.push_back(last_scope_);
  slots_[last_slot_] = index;
}

void ListedInstances::grow(const std::vector<Instance>& list) {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, kEmpty);
  size_t mask = slots_.size() - 1;
  for (uint32_t at : old) {
    if (at == kEmpty) continue;
    size_t i = hash(scope_of_[at], list[at].Name) & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = at;
  }
}

}  // namespace zembrant::cloud
