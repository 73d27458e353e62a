#pragma once

#include <string>

#include "pkg/common/base/error.h"

namespace zembrant::rpc {

// Error classes of the RPC layer. An error with a class reads
// "class: inner text".
inline constexpr const char* kGenericClass = "rpc";
inline constexpr const char* kProtocolErrorClass = "protocol error";
inline constexpr const char* kInternalErrorClass = "internal error";
inline constexpr const char* kManagerClosedClass = "manager closed";

// Inner texts that callers and tests compare against.
inline constexpr const char* kVarintTooLong = "varint too long";
inline constexpr const char* kIdMonotonicity = "id monotonicity violation";
inline constexpr const char* kKindChange = "packet kind change";
inline constexpr const char* kDataOverflow = "data overflow";
inline constexpr const char* kInvalidData = "invalid data";

inline base::Error GenericError(std::string message) {
  return base::Error::WithClass(kGenericClass, base::Error(std::move(message)));
}
inline base::Error ProtocolError(base::Error inner) {
  return base::Error::WithClass(kProtocolErrorClass, std::move(inner));
}
inline base::Error ProtocolError(std::string message) {
  return ProtocolError(base::Error(std::move(message)));
}

}  // namespace zembrant::rpc
