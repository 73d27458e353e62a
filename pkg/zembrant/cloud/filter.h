#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cloud {

// A target expression compiled against the Instance record, for testing
// instance after instance. Used by one thread at a time.
class Target {
 public:
  // Compile errors read as the expression language renders them; a target
  // whose type is not bool fails with "expected bool, but got %v".
  static base::Result<Target> Compile(std::string_view target);

  // True when the expression gives the boolean true for `instance`; false
  // when it gives anything else or its evaluation fails.
  bool Selects(const Instance& instance) const;

  Target(Target&&) noexcept;
  Target& operator=(Target&&) noexcept;
  ~Target();

 private:
  struct State;
  explicit Target(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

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
