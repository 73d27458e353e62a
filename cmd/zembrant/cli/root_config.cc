#include "cmd/zembrant/cli/root.h"
#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/base/text.h"
#include "pkg/common/config/store.h"
#include "pkg/common/log/log.h"

namespace zembrant::cli {
namespace {

// What the level message shows in its parentheses: the lower-cased text
// tried, and, when the command line glued it to -l inside a word of
// shorthand letters, that word and how to pass it on instead.
std::string triedLevel(const std::string& name, const std::string& cluster) {
  if (cluster.empty()) return name;
  return name + ", from " + cluster + "; to pass options to the remote command, put -- before it";
}

// At debug: why the file was not read, or each key in it that nothing reads.
void logConfigDetails(const base::Status& read) {
  log::Logger& logger = log::Default();
  if (!log::Entry(logger).Enabled(log::Level::kDebug)) return;
  const config::Store& store = config::Default();
  if (!read) {
    logger.WithFields({{"file", store.FileInUse()}, {"reason", read.error().Text()}}).Debug("Config file not read");
    return;
  }
  for (const std::string& key : store.UnreadFileKeys()) {
    logger.WithFields({{"file", store.FileInUse()}, {"key", key}}).Debug("Config key not used");
  }
}

}  // namespace

// Runs once, on the main thread, before the command's handler. The handler
// is chosen before the file is read, so only a flag or the environment can
// select JSON output; the level is set only after the file is read, so the
// warning about the file is written whatever level the user asked for.
void initConfig(Invocation& invocation) {
  invocation.configuration_read = true;
  config::Store& store = config::Default();
  store.SetFile(invocation.ConfigFlagValue());
  store.EnableEnvironment();

  log::Logger& logger = log::Default();
  if (ReadBool(store, SettingId::kJSON)) {
    logger.SetHandler(log::NewJSONHandler(invocation.LogOutputFd()));
  } else {
    logger.SetHandler(log::NewTextHandler(invocation.LogOutputFd()));
  }

  // The warning is all a user sees at the usual levels; why the read failed
  // comes at debug, once the level is known.
  base::Status read = store.ReadFile();
  if (!read) {
    logger.Warnf("Couldn't read config at \"%s\", starting with default settings", store.FileInUse());
  }

  std::string name = base::ToLowerAscii(ReadText(store, SettingId::kLogLevel));
  auto level = log::ParseLevel(name);
  if (!level) logger.Fatalf("couldn't parse log level: %s (%s)", level.error().Text(), triedLevel(name, invocation.LogLevelCluster()));
  logger.SetLevel(*level);
  logConfigDetails(read);
}

}  // namespace zembrant::cli
