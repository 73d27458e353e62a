#pragma once

#include <functional>
#include <memory>

#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"
#include "pkg/common/rpc/invoker.h"
#include "proto/portal/messages.h"

namespace zembrant::portal {

// Client stubs of the service portal.Portal. Each operation makes a new
// response, invokes the method's path with PortalEncoding and returns the
// filled response or the connection's error unchanged. No state, no retries.
// Holds only the connection (an RpcConnection, or any Invoker), which must
// outlive the client.
class PortalClient {
 public:
  explicit PortalClient(rpc::Invoker& connection) : connection_(connection) {}

  using Ctx = std::shared_ptr<base::Context>;
  base::Result<ServiceResponse> ServiceRestart(Ctx ctx, const ServiceRequest& request);
  base::Result<ServiceResponse> ServiceStart(Ctx ctx, const ServiceRequest& request);
  base::Result<ServiceResponse> ServiceStop(Ctx ctx, const ServiceRequest& request);
  base::Result<ServiceStatusResponse> ServiceStatus(Ctx ctx, const ServiceRequest& request);
  base::Result<CommandResponse> RunCommand(Ctx ctx, const CommandRequest& request);

  // The same operations without waiting: `done` gets the response or the
  // error once, on the thread that ends the call (see
  // rpc::Invoker::InvokeCodecThen).
  template <typename Response>
  using Then = std::move_only_function<void(base::Result<Response>)>;
  void ServiceRestart(Ctx ctx, ServiceRequest request, Then<ServiceResponse> done);
  void ServiceStart(Ctx ctx, ServiceRequest request, Then<ServiceResponse> done);
  void ServiceStop(Ctx ctx, ServiceRequest request, Then<ServiceResponse> done);
  void ServiceStatus(Ctx ctx, ServiceRequest request, Then<ServiceStatusResponse> done);
  void RunCommand(Ctx ctx, CommandRequest request, Then<CommandResponse> done);

 private:
  rpc::Invoker& connection_;
};

}  // namespace zembrant::portal
