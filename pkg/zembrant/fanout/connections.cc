#include "pkg/zembrant/fanout/connections.h"

#include <utility>


namespace zembrant::fanout {

base::Result<Connections> Connections::Open(std::shared_ptr<const cryptoutil::TLSConfig> config, size_t window) {
  // The engine keeps at most `window` sockets open over all its loops,
  // also while the connections of ended host tasks are closing.
  engine::EngineOptions options;
  options.max_connections = window;
  auto started = engine::Engine::Start(options);
  if (!started) {
    options.loops = 1;
    started = engine::Engine::Start(options);
  }
  if (!started) return base::Fail(base::Error::Wrap("could not start the connections' event loop", started.error()));
  Connections connections;
  connections.engine_ = std::move(*started);
  engine::Engine* engine = connections.engine_.get();
  connections.dial_ = [config = std::move(config), engine](const std::string& address, DialDone done) {
    engine->DialThen(address, *config, cryptoutil::kDialTimeout, std::move(done));
  };
  connections.start_ = [engine](std::move_only_function<void()> step) { engine->Post(std::move(step)); };
  return connections;
}

}  // namespace zembrant::fanout
