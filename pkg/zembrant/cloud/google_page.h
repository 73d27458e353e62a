#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cloud {

// One page of the aggregated instance list, taken apart.
struct InstancePage {
  std::vector<Instance> instances;  // in the order of the response, scope by scope
  std::vector<std::string> scopes;  // the scopes (zones) that hold instances, in page order
  std::vector<uint32_t> scope_of;   // per instance: its index in `scopes`
  std::string next_page_token;      // empty on the last page
};

// Reads a page body. Member names match without regard to letter case and
// unknown members are ignored; a null member reads as absent. A member of
// the wrong type is an error, so a broken page never yields a partial list.
//
// Mapping: Name from name; PrivateAddress from networkIP of the first
// network interface; PublicAddress from natIP of that interface's first
// access configuration; Labels from labels. An instance without network
// interfaces or access configurations is still listed, with empty
// addresses: it exists, and the filter and the operator should see it.
base::Result<InstancePage> ParseInstancePage(std::string_view body);

}  // namespace zembrant::cloud
