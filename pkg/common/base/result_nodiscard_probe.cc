// Compiled, never linked, by result_nodiscard_probe.cmake: a Status or a
// Result dropped unread, or kept in a variable never read, must stop the
// build; one discarded with (void) must not.
#include "pkg/common/base/result.h"

namespace {

zembrant::base::Status Step() { return zembrant::base::Fail("step failed"); }
zembrant::base::Result<int> Count() { return 3; }

}  // namespace

void Probe() {
#if defined(DROP_STATUS)
  Step();
#elif defined(DROP_RESULT)
  Count();
#elif defined(DROP_VARIABLE)
  zembrant::base::Status kept = Step();
#else
  (void)Step();
  (void)Count();
#endif
}
