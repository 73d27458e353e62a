#pragma once

#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cloud {

// Keeps the instances for which the target expression is true, in their
// input order. An empty target keeps every instance without compiling
// anything. The target is compiled once, against the fields and method of
// Instance (PublicAddress, PrivateAddress, Name, Labels, GetAddress), and
// must be of type bool; an expression of the type of nil (`nil` alone, for
// example) is rejected with "expected bool, but got nil". A compile error
// fails the call. An instance whose evaluation fails, or gives anything but
// true, is left out without a word.
base::Result<std::vector<Instance>> filter(std::vector<Instance> instances, std::string_view target);

}  // namespace zembrant::cloud
