#include "cmd/zembrant/cli/fleet_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zembrant::cli {
namespace {

std::string modulePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ZEMBRANT_FLEET_MODULE;
  std::filesystem::path self(std::string(buf, static_cast<size_t>(n)));
  // Without the "bin/.." the path reads well in errors and stack traces.
  return (self.parent_path() / ZEMBRANT_FLEET_MODULE).lexically_normal().string();
}

base::Result<const FleetHandlers*> load() {
  const std::string path = modulePath();
  // Lazy binding, as the executable's own libraries get: binding the
  // module's libraries all at once would add a millisecond to every fleet
  // command. (A test loads it with LD_BIND_NOW, so nothing stays unbound.)
  void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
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
