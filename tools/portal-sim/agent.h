#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/rpc/packet.h"
#include "pkg/common/rpc/transport.h"
#include "tools/portal-sim/behaviour.h"

namespace zembrant::portalsim {

struct ReceivedPacket {
  rpc::PacketId id;
  rpc::PacketKind kind;
  std::string data;
};

// What one simulated agent connection received. Thread-safe: the serving
// thread writes, tests read (copies) at any time.
class Record {
 public:
  void AddRead(size_t bytes);
  void AddPacket(const rpc::Packet& packet);
  void SetRequest(std::string path, std::string name, std::vector<std::string> args);
  void SetEnd(std::string why);

  std::vector<size_t> ReadSizes() const;
  std::vector<ReceivedPacket> Packets() const;
  // The last call's path, and the decoded request: name and args
  // (ServiceRequest: name only).
  std::string Path() const;
  std::string Name() const;
  std::vector<std::string> Args() const;
  int Calls() const;
  // Why serving stopped ("EOF", a reader error, "hangup", ...); empty while serving.
  std::string End() const;

 private:
  mutable std::mutex mu_;
  std::vector<size_t> read_sizes_;
  std::vector<ReceivedPacket> packets_;
  std::string path_, name_;
  std::vector<std::string> args_;
  int calls_ = 0;
  std::string end_;
};

// Serves the agent side of one connection with `behaviour` applied to every
// call, until the client hangs up, a read fails or the behaviour ends the
// connection; closes the transport before returning. `record` may be null
// (fleets of thousands keep no record). Runs on the calling thread and uses
// little memory: a read buffer, a packet buffer and a 4 KiB write buffer.
// `reset` aborts the connection under the transport with a TCP reset, for
// the behaviour reset; without it that behaviour only closes.
void Serve(rpc::Transport& transport, const Behaviour& behaviour, Record* record = nullptr,
           std::function<void()> reset = {});

// The answer's message for a call, as the simulator writes it by default:
// "ran: uptime -a" for RunCommand, "nginx restarted" / "started" / "stopped".
std::string DefaultMessage(std::string_view path, std::string_view name,
                           const std::vector<std::string>& args);

}  // namespace zembrant::portalsim
