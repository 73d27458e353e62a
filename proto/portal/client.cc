/*
 * Sends each remote operation through one helper template, which creates the response, hands it to
 * the connection to be filled and wraps it or the error in a result. The public methods add only
 * the response type and the method path.
 */
#include "proto/portal/client.h"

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

}  // namespace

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
