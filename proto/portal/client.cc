#include "proto/portal/client.h"

#include <memory>

#include "proto/portal/encoding.h"

namespace zembrant::portal {
namespace {

// Response comes first because it appears in no parameter and must be named by the caller, while
// Request is deduced from the argument.
template <typename Response, typename Request>
base::Result<Response> call(rpc::Invoker& connection, const PortalClient::Ctx& ctx,
                            const char* path, const Request& request) {
  Response response;
  // The connection fills the response in place; on failure whatever it holds is dropped with this
  // scope and only the error moves on.
  if (auto status = connection.Invoke(ctx, path, kPortalEncoding, request, response); !status) {
    return base::Fail(std::move(status.error()));
  }
  return response;
}

// One call made without waiting: the request, the response it fills and
// the codec over both stay here until the call has ended.
template <typename Request, typename Response>
struct PendingCall {
  PendingCall(Request r, PortalClient::Then<Response> d) : request(std::move(r)), done(std::move(d)) {}
  Request request;
  Response response;
  PortalClient::Then<Response> done;
  rpc::EncodingCodec<PortalEncoding, Request, Response> codec{kPortalEncoding, request, response};
};

template <typename Response, typename Request>
void callThen(rpc::Invoker& connection, const PortalClient::Ctx& ctx, const char* path, Request request,
              PortalClient::Then<Response> done) {
  auto* call = new PendingCall<Request, Response>(std::move(request), std::move(done));
  connection.InvokeCodecThen(ctx, path, call->codec, [call](base::Status status) {
    std::unique_ptr<PendingCall<Request, Response>> ended(call);
    auto done = std::move(ended->done);
    if (!status) return done(base::Fail(std::move(status.error())));
    done(std::move(ended->response));
  });
}

}  // namespace

void PortalClient::ServiceRestart(Ctx ctx, ServiceRequest request, Then<ServiceResponse> done) {
  callThen<ServiceResponse>(connection_, ctx, kServiceRestartPath, std::move(request), std::move(done));
}
void PortalClient::ServiceStart(Ctx ctx, ServiceRequest request, Then<ServiceResponse> done) {
  callThen<ServiceResponse>(connection_, ctx, kServiceStartPath, std::move(request), std::move(done));
}
void PortalClient::ServiceStop(Ctx ctx, ServiceRequest request, Then<ServiceResponse> done) {
  callThen<ServiceResponse>(connection_, ctx, kServiceStopPath, std::move(request), std::move(done));
}
void PortalClient::ServiceStatus(Ctx ctx, ServiceRequest request, Then<ServiceStatusResponse> done) {
  callThen<ServiceStatusResponse>(connection_, ctx, kServiceStatusPath, std::move(request), std::move(done));
}
void PortalClient::RunCommand(Ctx ctx, CommandRequest request, Then<CommandResponse> done) {
  callThen<CommandResponse>(connection_, ctx, kRunCommandPath, std::move(request), std::move(done));
}

base::Result<ServiceResponse> PortalClient::ServiceRestart(Ctx ctx, const ServiceRequest& request) {
  return call<ServiceResponse>(connection_, ctx, kServiceRestartPath, request);
}
base::Result<ServiceResponse> PortalClient::ServiceStart(Ctx ctx, const ServiceRequest& request) {
  return call<ServiceResponse>(connection_, ctx, kServiceStartPath, request);
}
base::Result<ServiceResponse> PortalClient::ServiceStop(Ctx ctx, const ServiceRequest& request) {
  return call<ServiceResponse>(connection_, ctx, kServiceStopPath, request);
}
base::Result<ServiceStatusResponse> PortalClient::ServiceStatus(Ctx ctx, const ServiceRequest& request) {
  return call<ServiceStatusResponse>(connection_, ctx, kServiceStatusPath, request);
}
base::Result<CommandResponse> PortalClient::RunCommand(Ctx ctx, const CommandRequest& request) {
  return call<CommandResponse>(connection_, ctx, kRunCommandPath, request);
}

}  // namespace zembrant::portal
