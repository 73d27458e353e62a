#pragma once

#include <expected>
#include <string>

#include "pkg/common/base/error.h"

namespace zembrant::base {

// A value or the error that kept it from being made.
template <typename T>
using Result = std::expected<T, Error>;

// Success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

inline Status Ok() { return {}; }

}  // namespace zembrant::base
