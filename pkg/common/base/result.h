#pragma once

#include <expected>
#include <string>
#include <utility>

#include "pkg/common/base/error.h"

namespace zembrant::base {

// A value or the error that kept it from being made. It is a std::expected
// that the compiler will not let a caller drop unread, neither as a call's
// value nor as a variable never read: discarding one on purpose is written
// `(void)`.
template <typename T>
class [[nodiscard, gnu::warn_unused]] Result : public std::expected<T, Error> {
 public:
  using Expected = std::expected<T, Error>;
  using Expected::Expected;

  Result() = default;
  Result(const Expected& other) : Expected(other) {}
  Result(Expected&& other) : Expected(std::move(other)) {}
};

// Success or an error.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

inline Status Ok() { return {}; }

}  // namespace zembrant::base
