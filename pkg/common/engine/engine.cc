#include "pkg/common/engine/engine.h"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "pkg/common/cryptoutil/endpoint.h"
#include "pkg/common/engine/loop_connection.h"
#include "pkg/common/engine/loop_state.h"
#include "pkg/common/event/loop.h"

namespace zembrant::engine {

struct Engine::Impl {
  explicit Impl(EngineOptions o) : options(o), shared(o.read_budget) {}

  EngineOptions options;
  Shared shared;
  std::unique_ptr<event::LoopGroup> group;
  std::vector<std::unique_ptr<LoopState>> loops;  // one per loop of the group
};

namespace {

// The caller's side of a connection.
class EngineConnection final : public rpc::Connection {
 public:
  explicit EngineConnection(std::shared_ptr<LoopConnection> conn) : conn_(std::move(conn)) {}
  ~EngineConnection() override { (void)Close(); }

  base::Status InvokeCodec(const std::shared_ptr<base::Context>& ctx, std::string_view path,
                           rpc::CallCodec& codec) override {
    std::lock_guard lock(call_mu_);
    // The caller waits, so the path and the codec outlive the call.
    conn_->loop().Post([conn = conn_, ctx, path, &codec] { conn->StartCall(ctx, path, codec); });
    conn_->waiter.Wait();
    return conn_->call_result;
  }

  base::Status Close() override {
    if (!closed_.exchange(true)) conn_->loop().Post([conn = conn_] { conn->CloseByOwner(); });
    return base::Ok();
  }

 private:
  std::shared_ptr<LoopConnection> conn_;
  std::mutex call_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Engine>> Engine::Start(EngineOptions options) {
  // Large answers pass through buffers that live for one call. With the
  // allocator's sliding threshold they would come from the heaps of the
  // thousand threads that freed them last and stay there; mapped on their
  // own, a freed one goes back to the system at once, so that memory stays
  // near what the receive budget allows.
  static std::once_flag mapped_large;
  std::call_once(mapped_large, [] { mallopt(M_MMAP_THRESHOLD, 64 << 10); });
  size_t loops = options.loops != 0 ? options.loops : std::min(event::UsableCores(), kMaxLoops);
  auto impl = std::make_unique<Impl>(options);
  const event::LoopClock& clock = options.clock != nullptr ? *options.clock : event::RunningLoopClock();
  auto group = event::LoopGroup::Start(loops, clock);
  if (!group) return base::Fail(group.error());
  impl->group = std::move(*group);
  for (size_t i = 0; i < impl->group->size(); ++i) {
    size_t max_open = options.max_connections != 0 ? options.max_connections : SIZE_MAX;
    impl->loops.push_back(std::make_unique<LoopState>(impl->group->at(i), impl->shared, max_open));
  }
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::~Engine() {
  impl_->shared.WaitAllDied();
  impl_->group.reset();
}

rpc::ReadBudget& Engine::budget() { return impl_->shared.budget; }

base::Result<std::unique_ptr<rpc::Connection>> Engine::Dial(const std::string& address, const cryptoutil::TLSConfig& config,
                                                            std::chrono::nanoseconds timeout) {
  base::Result<cryptoutil::Endpoint> ep = cryptoutil::ParseAddress(address);
  if (!ep) return base::Fail("dial tcp " + address + ": " + ep.error().Text());
  // The loop of the caller's core: the caller and the loop wake each other
  // several times per connection.
  LoopState& state = *impl_->loops[impl_->group->HereIndex()];
  auto conn = std::make_shared<LoopConnection>(state, address, config, std::move(*ep), timeout);
  state.loop->Post([conn, &state] { state.Enqueue(conn); });
  conn->waiter.Wait();
  if (conn->dial_error) return base::Fail(*conn->dial_error);
  return std::unique_ptr<rpc::Connection>(new EngineConnection(std::move(conn)));
}

}  // namespace zembrant::engine
