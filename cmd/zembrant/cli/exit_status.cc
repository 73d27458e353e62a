#include "cmd/zembrant/cli/exit_status.h"

#include <atomic>

#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {
namespace {

std::atomic<size_t> failed_hosts{0};
std::atomic<bool> configuration_read{false};

}  // namespace

void NoteConfigurationRead() { configuration_read.store(true, std::memory_order_relaxed); }

bool ConfigurationRead() { return configuration_read.load(std::memory_order_relaxed); }

void NoteFailedHosts(size_t count) { failed_hosts.fetch_add(count, std::memory_order_relaxed); }

int ExitStatus(bool command_failed) {
  auto strict = config::Default().ReadCheckedBool(SettingOf(SettingId::kStrict).key);
  if (!strict) return command_failed ? kExitCommandFailed : 0;
  if (!*strict) return 0;
  if (command_failed) return kExitCommandFailed;
  if (failed_hosts.load(std::memory_order_relaxed) > 0) return kExitHostsFailed;
  return 0;
}

}  // namespace zembrant::cli
