#include "pkg/zembrant/cloud/listed_instances.h"

#include <functional>

namespace zembrant::cloud {

uint64_t ListedInstances::hash(uint32_t scope, std::string_view name) const {
  return std::hash<std::string_view>{}(name) ^ (uint64_t{scope} * 0x9e3779b97f4a7c15ULL);
}

uint32_t ListedInstances::Scope(const std::string& scope) {
  return scope_ids_.try_emplace(scope, static_cast<uint32_t>(scope_ids_.size())).first->second;
}

bool ListedInstances::IsNew(const std::vector<Instance>& list, uint32_t scope, std::string_view name) {
  last_scope_ = scope;
  // At most half full, so that probes stay short.
  if ((list.size() + 1) * 2 > slots_.size()) grow(list);
  size_t mask = slots_.size() - 1;
  uint64_t h = hash(scope, name);
  last_tag_ = static_cast<uint32_t>(h >> 32);
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.index == kEmpty) {
      last_slot_ = i;
      return true;
    }
    if (slot.tag == last_tag_ && scope_of_[slot.index] == scope && list[slot.index].Name == name) return false;
  }
}

void ListedInstances::Added(const std::vector<Instance>& list) {
  auto index = static_cast<uint32_t>(list.size() - 1);
  scope_of_.push_back(last_scope_);
  slots_[last_slot_] = Slot{index, last_tag_};
}

void ListedInstances::grow(const std::vector<Instance>& list) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.index == kEmpty) continue;
    size_t i = hash(scope_of_[slot.index], list[slot.index].Name) & mask;
    while (slots_[i].index != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace zembrant::cloud
