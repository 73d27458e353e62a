#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"
#include "pkg/common/rpc/invoker.h"
#include "pkg/common/rpc/stream_manager.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// The client side of one connection to an agent: unary calls, one at a
// time, each on its own stream. Opening starts the connection's reader and
// watcher threads and writes nothing. A call whose context ends before the
// answer closes the transport; after that, and after Close, every call fails
// with the connection's termination reason.
//
// Thread-safe; a second caller waits for the first call to finish.
class RpcConnection : public Invoker {
 public:
  explicit RpcConnection(std::unique_ptr<Transport> transport, ManagerSettings settings = {});
  ~RpcConnection() override;  // Close()

  // Invoke(ctx, path, encoding, request, response) comes from Invoker.
  base::Status InvokeCodec(const std::shared_ptr<base::Context>& ctx, std::string_view path,
                           CallCodec& codec) override;

  // Ends the connection (a call in progress fails with "context canceled")
  // and returns the result of closing the transport. Sends no packet.
  base::Status Close();

  // The reason the connection ended, once it has.
  std::optional<base::Error> Termination() const { return manager_.Termination(); }

 private:
  std::unique_ptr<Transport> transport_;
  StreamManager manager_;
  std::mutex call_mu_;         // held from encoding until the response is in
  std::string encode_buffer_;  // guarded by call_mu_; reused by every call
  std::string metadata_;       // guarded by call_mu_
};

}  // namespace zembrant::rpc
