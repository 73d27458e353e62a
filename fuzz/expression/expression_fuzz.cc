// Compiles arbitrary text as a target expression and runs it over a fixture
// of instances drawn from the same input: nothing may crash, hang or leak.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/expression/program.h"
#include "pkg/zembrant/cloud/filter.h"

namespace {

using zembrant::cloud::Instance;

// Draws up to four instances with up to five labels each from the fuzz input, so the input alone
// decides the whole fixture.
std::vector<Instance> fixture(FuzzedDataProvider& in) {
  std::vector<Instance> list;
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < n; ++i) {
    Instance inst;
    inst.PublicAddress = in.ConsumeRandomLengthString(16);
    inst.PrivateAddress = in.ConsumeRandomLengthString(16);
    inst.Name = in.ConsumeRandomLengthString(32);
    size_t labels = in.ConsumeIntegralInRange<size_t>(0, 5);
    for (size_t l = 0; l < labels; ++l) {
      std::string key = in.ConsumeRandomLengthString(12);
      // A repeated key overwrites the earlier value, so an instance may end up with fewer labels
      // than were drawn.
      inst.Labels[key] = in.ConsumeRandomLengthString(24);
    }
    list.push_back(std::move(inst));
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // One bit decides which part is drawn first. Instances first leaves all remaining bytes to the
  // expression; otherwise the expression takes at most 4096 bytes and the fixture is drawn from
  // what is left.
  bool instances_first = in.ConsumeBool();
  std::vector<Instance> list;
  std::string target;
  if (instances_first) {
    list = fixture(in);
    target = in.ConsumeRemainingBytesAsString();
  } else {
    target = in.ConsumeRandomLengthString(4096);
    list = fixture(in);
  }
  auto kept = zembrant::cloud::filter(list, target);
  // A filter may only drop instances, so a longer result is a bug.
  if (kept && kept->size() > list.size()) __builtin_trap();
  // An empty expression must keep the list as it was, order included.
  if (kept && target.empty() && *kept != list) __builtin_trap();
  return 0;
}
