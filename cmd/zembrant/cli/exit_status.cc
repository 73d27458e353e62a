#include "cmd/zembrant/cli/exit_status.h"

#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {

int ExitStatus(bool command_failed, size_t failed_hosts) {
  auto strict = config::Default().ReadCheckedBool(SettingOf(SettingId::kStrict).key);
  if (!strict) return command_failed ? kExitCommandFailed : 0;
  if (!*strict) return 0;
  if (command_failed) return kExitCommandFailed;
  if (failed_hosts > 0) return kExitHostsFailed;
  return 0;
}

}  // namespace zembrant::cli
