#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"
#include "pkg/common/rpc/client_protocol.h"
#include "pkg/common/rpc/invoker.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/rpc/thread.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// The client side of one connection over a blocking transport (pipes and
// socket pairs in tests, a dialled TLS stream in tools): the protocol's
// rules are ClientProtocol's; this adds a reader thread that blocks in the
// transport's Read and hands each packet over, and callers that wait for
// their answer until their context ends. Opening writes nothing. A call
// whose context ends before the answer closes the transport; after that,
// and after Close, every call fails with the connection's termination reason.
//
// Thread-safe; a second caller waits for the first call to finish.
class RpcConnection : public Connection {
 public:
  explicit RpcConnection(std::unique_ptr<Transport> transport, ManagerSettings settings = {});
  ~RpcConnection() override;  // Close()

  // Invoke(ctx, path, encoding, request, response) comes from Invoker.
  base::Status InvokeCodec(const std::shared_ptr<base::Context>& ctx, std::string_view path,
                           CallCodec& codec) override;

  // Ends the connection (a call in progress fails with "context canceled"),
  // waits for the reader and returns the result of closing the transport.
  // Sends no packet.
  base::Status Close() override;

  // The reason the connection ended, once it has.
  std::optional<base::Error> Termination() const;

 private:
  void runReader();

  std::unique_ptr<Transport> transport_;
  PacketReader reader_;  // reader thread only

  mutable std::mutex mu_;       // guards protocol_ and reader_ended_
  std::condition_variable cv_;  // a call ended, the stream or the termination changed
  ClientProtocol protocol_;
  bool reader_ended_ = false;

  std::mutex call_mu_;  // one call at a time
  std::mutex join_mu_;  // Close joins the reader once
  SmallThread reader_thread_;
};

}  // namespace zembrant::rpc
