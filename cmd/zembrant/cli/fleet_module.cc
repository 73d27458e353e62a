#include "cmd/zembrant/cli/fleet_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace zembrant::cli {
namespace {

std::string modulePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ZEMBRANT_FLEET_MODULE;
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + ZEMBRANT_FLEET_MODULE;
}

base::Result<const FleetHandlers*> load() {
  const std::string path = modulePath();
  // RTLD_NOW: a symbol the module misses fails here, with its name, rather
  // than in the middle of a command.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    return base::Fail(std::string("could not load the fleet commands: ") + (why ? why : path));
  }
  auto* handlers = static_cast<const FleetHandlers*>(dlsym(module, kFleetHandlersSymbol));
  if (handlers == nullptr || handlers->interface != kFleetInterface) {
    return base::Fail("could not load the fleet commands: " + path + " is from another build");
  }
  return handlers;
}

}  // namespace

base::Result<const FleetHandlers*> LoadFleetHandlers() {
  static const base::Result<const FleetHandlers*> handlers = load();
  return handlers;
}

}  // namespace zembrant::cli
