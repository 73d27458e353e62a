#pragma once

// The messages of the portal schema, generated from portal.proto, under
// this directory's namespace, with the text form of State and read
// accessors that give the field's default for an absent message.

#include <cstdint>
#include <string>

#include "portal/portal.pb.h"

namespace zembrant::portal {

using State = ::portal::State;
using CommandRequest = ::portal::CommandRequest;
using CommandResponse = ::portal::CommandResponse;
using ServiceRequest = ::portal::ServiceRequest;
using ServiceResponse = ::portal::ServiceResponse;
using ServiceStatusResponse = ::portal::ServiceStatusResponse;
using CPUusageRequest = ::portal::CPUusageRequest;
using CPUusageResponse = ::portal::CPUusageResponse;

inline constexpr State UNKNOWN = ::portal::UNKNOWN;
inline constexpr State CHANGED = ::portal::CHANGED;
inline constexpr State UNCHANGED = ::portal::UNCHANGED;

// "UNKNOWN", "CHANGED", "UNCHANGED", or the decimal number for any other value.
std::string StateText(int32_t state);

// Method paths: "/" + service full name + "/" + method.
inline constexpr const char* kServiceRestartPath = "/portal.Portal/ServiceRestart";
inline constexpr const char* kServiceStartPath = "/portal.Portal/ServiceStart";
inline constexpr const char* kServiceStopPath = "/portal.Portal/ServiceStop";
inline constexpr const char* kServiceStatusPath = "/portal.Portal/ServiceStatus";
inline constexpr const char* kRunCommandPath = "/portal.Portal/RunCommand";
inline constexpr const char* kCPUusagePath = "/portal.Portal/CPUusage";

// Read accessors; each gives the field's default when `m` is null.
inline const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
inline const std::string& GetName(const CommandRequest* m) { return m ? m->name() : emptyText(); }
inline const std::string& GetName(const ServiceRequest* m) { return m ? m->name() : emptyText(); }
inline const google::protobuf::RepeatedPtrField<std::string>& GetArgs(const CommandRequest* m) {
  return m ? m->args() : CommandRequest::default_instance().args();
}
inline State GetState(const CommandResponse* m) { return m ? m->state() : UNKNOWN; }
inline State GetState(const ServiceResponse* m) { return m ? m->state() : UNKNOWN; }
inline State GetState(const ServiceStatusResponse* m) { return m ? m->state() : UNKNOWN; }
inline const std::string& GetMessage(const CommandResponse* m) { return m ? m->message() : emptyText(); }
inline const std::string& GetMessage(const ServiceResponse* m) { return m ? m->message() : emptyText(); }
inline const std::string& GetLoadstate(const ServiceStatusResponse* m) { return m ? m->loadstate() : emptyText(); }
inline const std::string& GetActivestate(const ServiceStatusResponse* m) { return m ? m->activestate() : emptyText(); }
inline const std::string& GetSubstate(const ServiceStatusResponse* m) { return m ? m->substate() : emptyText(); }
inline int32_t GetLoadavg1(const CPUusageResponse* m) { return m ? m->loadavg1() : 0; }
inline int32_t GetLoadavg5(const CPUusageResponse* m) { return m ? m->loadavg5() : 0; }
inline int32_t GetLoadavg15(const CPUusageResponse* m) { return m ? m->loadavg15() : 0; }

}  // namespace zembrant::portal
