#include "pkg/common/engine/engine.h"

#include <atomic>
#include <condition_variable>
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

// One blocked caller, woken once.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  void Signal() {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
};

// The caller's side of a connection. On the connection's loop it calls it
// directly; from any other thread it posts to it.
class EngineConnection final : public rpc::Connection {
 public:
  explicit EngineConnection(std::shared_ptr<LoopConnection> conn) : conn_(std::move(conn)) {}
  ~EngineConnection() override { (void)Close(); }

  base::Status InvokeCodec(const std::shared_ptr<base::Context>& ctx, std::string_view path,
                           rpc::CallCodec& codec) override {
    std::lock_guard lock(call_mu_);
    Waiter waiter;
    base::Status result = base::Ok();
    // The caller waits, so the path and the codec outlive the call.
    InvokeCodecThen(ctx, path, codec, [&](base::Status status) {
      result = std::move(status);
      waiter.Signal();
    });
    waiter.Wait();
    return result;
  }

  void InvokeCodecThen(const std::shared_ptr<base::Context>& ctx, std::string_view path, rpc::CallCodec& codec,
                       Done done) override {
    if (conn_->loop().InOwnerThread()) return conn_->StartCall(ctx, path, codec, std::move(done));
    conn_->loop().Post([conn = conn_, ctx, path, &codec, done = std::move(done)]() mutable {
      conn->StartCall(ctx, path, codec, std::move(done));
    });
  }

  base::Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    if (conn_->loop().InOwnerThread()) {
      conn_->CloseByOwner();
    } else {
      conn_->loop().Post([conn = conn_] { conn->CloseByOwner(); });
    }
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

LoopState& Engine::loopForDial() {
  // Dialled from one of the loops, the connection stays on it: the task
  // that dials goes on there without waking another thread.
  for (auto& state : impl_->loops) {
    if (state->loop->InOwnerThread()) return *state;
  }
  // Otherwise the loop of the caller's core: a caller that waits and its
  // loop wake each other several times per connection.
  return *impl_->loops[impl_->group->HereIndex()];
}

void Engine::DialThen(const std::string& address, const cryptoutil::TLSConfig& config, std::chrono::nanoseconds timeout,
                      DialDone done) {
  base::Result<cryptoutil::Endpoint> ep = cryptoutil::ParseAddress(address);
  if (!ep) return done(base::Fail("dial tcp " + address + ": " + ep.error().Text()));
  LoopState& state = loopForDial();
  auto conn = std::make_shared<LoopConnection>(state, address, config, std::move(*ep), timeout);
  conn->on_dial = [conn = conn.get(), done = std::move(done)]() mutable {
    // Run by the connection itself, which is alive meanwhile.
    if (conn->dial_error) return done(base::Fail(*conn->dial_error));
    done(std::unique_ptr<rpc::Connection>(new EngineConnection(conn->shared_from_this())));
  };
  if (state.loop->InOwnerThread()) return state.Enqueue(std::move(conn));
  state.loop->Post([conn = std::move(conn), &state] { state.Enqueue(conn); });
}

base::Result<std::unique_ptr<rpc::Connection>> Engine::Dial(const std::string& address, const cryptoutil::TLSConfig& config,
                                                            std::chrono::nanoseconds timeout) {
  Waiter waiter;
  base::Result<std::unique_ptr<rpc::Connection>> dialled = base::Fail("");
  DialThen(address, config, timeout, [&](base::Result<std::unique_ptr<rpc::Connection>> outcome) {
    dialled = std::move(outcome);
    waiter.Signal();
  });
  waiter.Wait();
  return dialled;
}

void Engine::Post(std::move_only_function<void()> step) { impl_->group->Next().Post(std::move(step)); }

}  // namespace zembrant::engine
