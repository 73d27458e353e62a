#include "cmd/zembrant/cli/root.h"
#include "pkg/common/log/log.h"

namespace zembrant::cli {

// Stand-in until the configuration step lands: installs the text handler.
void initConfig() { log::Default().SetHandler(log::NewTextHandler(LogOutputFd())); }

}  // namespace zembrant::cli
