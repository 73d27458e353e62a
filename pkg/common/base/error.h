#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zembrant::base {

// A failure as a value. Its text is what users see:
//   - a plain error reads as its message;
//   - a wrapped error reads "context: cause";
//   - an error with a class reads "class: inner text";
//   - two combined errors read "a; b" (one text when both are equal).
// The numeric code travels with the error but never shows in its text.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: cause". An empty context yields the cause's text alone.
  static Error Wrap(std::string context, Error cause);
  // "klass: inner". Giving an error the class it already has adds nothing.
  static Error WithClass(std::string klass, Error inner);
  // "a; b", or the first error unchanged when both read the same.
  static Error Combine(const Error& first, const Error& second);
  static Error WithCode(std::string message, uint64_t code);

  std::string Text() const;
  // The class of this error itself, empty when it has none.
  const std::string& Class() const { return class_; }
  // True when this error or any error it wraps carries `klass`.
  bool HasClass(std::string_view klass) const;
  // The code of the first error in the chain of causes that offers one
  // (at most 100 steps), or none.
  std::optional<uint64_t> Code() const;
  // The error this one wraps, or null.
  const Error* Cause() const { return cause_.get(); }

 private:
  Error() = default;

  std::string message_;
  std::string class_;
  std::optional<uint64_t> code_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace zembrant::base
