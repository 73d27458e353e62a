// Costs of the RPC client: a whole call against the simulated agent over an
// in-memory pipe (calls per second, allocations per call once warm, and the
// growth of live allocations, which must stay at zero), a fresh connection
// per call as the fleet makes them, and PacketReader throughput on 64 KiB frames.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "pkg/common/rpc/connection.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/rpc/pipe_transport.h"
#include "pkg/common/rpc/varint.h"
#include "proto/portal/client.h"
#include "tools/portal-sim/agent.h"

namespace {

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_agent_allocs{0};
std::atomic<int64_t> g_live{0};
thread_local bool t_agent = false;  // the simulated agent's thread

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every C++ allocation of the process (all threads) is counted.
void* operator new(size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (t_agent) g_agent_allocs.fetch_add(1, std::memory_order_relaxed);
  g_live.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p) g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace base = zembrant::base;
namespace rpc = zembrant::rpc;
namespace pp = zembrant::portal;
namespace sim = zembrant::portalsim;

void BM_InvokeOnOneConnection(benchmark::State& state) {
  auto [client_end, agent_end] = rpc::NewPipe();
  sim::Behaviour behaviour;
  std::thread agent([&, t = agent_end.get()] {
    t_agent = true;
    sim::Serve(*t, behaviour, nullptr);
  });
  {
    rpc::RpcConnection connection(std::move(client_end));
    pp::PortalClient client(connection);
    pp::CommandRequest request;
    request.set_name("uptime");
    auto call = [&] {
      auto ctx = base::Context::WithTimeout(std::chrono::seconds(10));
      auto r = client.RunCommand(ctx, request);
      ctx->Cancel();
      if (!r) state.SkipWithError(r.error().Text().c_str());
      return r;
    };
    for (int i = 0; i < 1000; ++i) (void)call();  // warm up; a failure has already skipped the run
    uint64_t allocs = g_allocs.load();
    uint64_t agent_allocs = g_agent_allocs.load();
    int64_t live = g_live.load();
    for (auto _ : state) benchmark::DoNotOptimize(call());
    double n = static_cast<double>(state.iterations());
    double agent_per_call = static_cast<double>(g_agent_allocs.load() - agent_allocs) / n;
    state.counters["client_allocs/call"] =
        static_cast<double>(g_allocs.load() - allocs) / n - agent_per_call;
    state.counters["agent_allocs/call"] = agent_per_call;
    state.counters["live_growth"] = static_cast<double>(g_live.load() - live);
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    (void)connection.Close();
  }
  agent.join();
}
BENCHMARK(BM_InvokeOnOneConnection)->UseRealTime();

// What one host costs the fleet minus TLS: connection, reader and watcher
// threads, one call, close.
void BM_ConnectionPerCall(benchmark::State& state) {
  sim::Behaviour behaviour;
  pp::CommandRequest request;
  request.set_name("uptime");
  for (auto _ : state) {
    auto [client_end, agent_end] = rpc::NewPipe();
    std::thread agent([&, t = agent_end.get()] { sim::Serve(*t, behaviour, nullptr); });
    {
      rpc::RpcConnection connection(std::move(client_end));
      auto ctx = base::Context::WithTimeout(std::chrono::seconds(10));
      auto r = pp::PortalClient(connection).RunCommand(ctx, request);
      ctx->Cancel();
      if (!r) state.SkipWithError(r.error().Text().c_str());
      (void)connection.Close();
    }
    agent.join();
  }
  state.counters["hosts/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectionPerCall)->UseRealTime();

// Endless 64 KiB Message frames, each a packet, with rising message IDs.
class FrameSource : public rpc::Transport {
 public:
  FrameSource() : data_(65536, 'x') {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    size_t n = 0;
    while (n < size) {
      if (pos_ == header_.size() + data_.size()) {
        header_.clear();
        rpc::AppendFrame(header_, {.id = {1, ++message_}, .kind = rpc::PacketKind::kMessage,
                                   .done = true, .control = false, .data = {}});
        header_.resize(header_.size() - 1);  // drop the empty length
        rpc::AppendVarint(header_, data_.size());
        pos_ = 0;
      }
      size_t take;
      if (pos_ < header_.size()) {
        take = std::min(size - n, header_.size() - pos_);
        std::memcpy(buf + n, header_.data() + pos_, take);
      } else {
        take = std::min(size - n, header_.size() + data_.size() - pos_);
        std::memcpy(buf + n, data_.data() + (pos_ - header_.size()), take);
      }
      pos_ += take;
      n += take;
    }
    return n;
  }
  base::Status Write(std::string_view) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string data_;
  std::string header_;
  size_t pos_ = 65536;  // start with a header
  uint64_t message_ = 0;
};

void BM_PacketReader64KiBFrames(benchmark::State& state) {
  FrameSource source;
  // Reads of at most one TLS record (16 KiB) would be typical; here the
  // reader asks for all its free space.
  rpc::PacketReader reader(source);
  std::string buffer;
  for (auto _ : state) {
    auto p = reader.ReadPacket(buffer);
    if (!p) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(p->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_PacketReader64KiBFrames);

}  // namespace

BENCHMARK_MAIN();
