#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cloud {

// The instances a listing has kept so far, known by zone and name, so that
// an instance the server lists twice is kept once. Holds indices into the
// caller's list rather than copies of the names: a listing of millions
// costs a few bytes per instance here.
class ListedInstances {
 public:
  // A number for the scope (zone) named `scope`, the same for every call
  // with that name.
  uint32_t Scope(const std::string& scope);
  // True when no instance of the scope numbered `scope` named `name` was
  // added before; then the caller appends it to `list` and calls Added.
  // `list` is the caller's list, which only grows.
  bool IsNew(const std::vector<Instance>& list, uint32_t scope, std::string_view name);
  // Records that list.back() was appended, in the scope IsNew last saw.
  void Added(const std::vector<Instance>& list);

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // A list index and the upper half of its key's hash, which rules out
  // most other keys without touching the list.
  struct Slot {
    uint32_t index = kEmpty;
    uint32_t tag = 0;
  };

  uint64_t hash(uint32_t scope, std::string_view name) const;
  void grow(const std::vector<Instance>& list);

  std::unordered_map<std::string, uint32_t> scope_ids_;
  std::vector<uint32_t> scope_of_;  // per index of the list
  std::vector<Slot> slots_;         // open addressing over list indices
  uint32_t last_scope_ = 0;
  size_t last_slot_ = 0;
  uint32_t last_tag_ = 0;
};

}  // namespace zembrant::cloud
