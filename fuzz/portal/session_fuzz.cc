// A client's side of a connection, as the agent reads it: the input arrives
// in reads of varying size, then end of stream. Whatever it holds, the
// session must end (no hang), stay within the reader's limits, and write
// only well-formed frames: at most one answer on the call's stream. Some
// inputs meet small bounds of the request and of the shared receive
// budget, or a stopping agent; every byte reserved goes back.

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <string_view>

#include "cmd/agent/fake_host.h"
#include "cmd/agent/session.h"
#include "fuzz/chunks.h"
#include "pkg/common/rpc/packet.h"

namespace rpc = zembrant::rpc;
namespace agent = zembrant::agent;
using zembrant::fuzz::Check;
using zembrant::fuzz::ChunkTransport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static agent::Options options;
  static agent::FakeHost host;
  static agent::Calls calls(options, host);
  static agent::CallGate gate(4);
  agent::SessionContext context;
  context.calls = &calls;
  context.gate = &gate;
  static zembrant::rpc::ReadBudget budget(1 << 20);
  static std::atomic<bool> stopping = false;
  static agent::StartedCalls started;
  context.started = &started;
  if (size % 5 == 0) context.max_request = 256;
  if (size % 3 == 0) context.budget = &budget;
  stopping = size % 11 == 0;
  context.stopping = &stopping;
  agent::Caller caller;
  caller.allowed = size % 7 != 0;  // some inputs meet a refusing allow-list
  ChunkTransport transport(input, size == 0 ? 0 : data[0]);
  std::function<void(std::chrono::steady_clock::time_point)> no_deadline = [](auto) {};
  agent::ServeConnection(transport, context, caller, no_deadline);
  Check(budget.used() == 0 && started.running() == 0);

  // The answer: whole frames with the done bit on each packet's last, on
  // one stream, message IDs 1 and 2 at most.
  std::string_view out = transport.written;
  int packets = 0;
  uint64_t stream = 0;
  while (!out.empty()) {
    rpc::ParsedFrame f = rpc::ParseFrame(out);
    Check(f.status == rpc::ParseStatus::kFrame);
    Check(!f.frame.control && f.frame.id.stream != 0 && f.frame.id.message >= 1 && f.frame.id.message <= 2);
    Check(stream == 0 || f.frame.id.stream == stream);
    Check(f.frame.data.size() <= agent::kSplitSize);
    stream = f.frame.id.stream;
    if (f.frame.done) ++packets;
    out.remove_prefix(f.consumed);
  }
  Check(packets <= 2);
  return 0;
}
