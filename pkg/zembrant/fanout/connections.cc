#include "pkg/zembrant/fanout/connections.h"

#include <algorithm>
#include <utility>

#include "pkg/common/cryptoutil/dial.h"
#include "pkg/common/event/loop.h"
#include "pkg/common/rpc/connection.h"

namespace zembrant::fanout {

Connections Connections::Open(std::shared_ptr<const cryptoutil::TLSConfig> config, size_t window) {
  Connections connections;
  // The engine closes a connection just after its host task has ended; its
  // own bound keeps the sockets open at once within the window (or the
  // wave) as well. It shares that bound out among its loops, at least one
  // connection each, so there are no more loops than connections.
  cryptoutil::EngineOptions options;
  options.max_connections = window;
  const size_t default_loops = std::min(event::UsableCores(), cryptoutil::Engine::kMaxLoops);
  if (window < default_loops) options.loops = window;
  auto engine = cryptoutil::Engine::Start(options);
  if (engine) {
    connections.engine_ = std::move(*engine);
    connections.dial_ = [config = std::move(config), engine = connections.engine_.get()](const std::string& address) {
      return engine->Dial(address, *config);
    };
    return connections;
  }
  connections.dial_ = [config = std::move(config)](
                          const std::string& address) -> base::Result<std::unique_ptr<rpc::Connection>> {
    auto transport = cryptoutil::Dial(address, *config);
    if (!transport) return base::Fail(std::move(transport.error()));
    return std::make_unique<rpc::RpcConnection>(std::move(*transport));
  };
  return connections;
}

}  // namespace zembrant::fanout
