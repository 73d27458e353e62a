/*
 * Builds failures as chains: each wrapper holds its cause through a shared pointer to const, so
 * copying an error shares the chain below it. Text, HasClass and Code walk that chain from the
 * outermost layer inwards.
 */
#include "pkg/common/base/error.h"

namespace zembrant::base {

Error Error::Wrap(std::string context, Error cause) {
  Error e;
  e.message_ = std::move(context);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithClass(std::string klass, Error inner) {
  // Only the outermost class is compared; the same class deeper in the chain does not stop a new
  // layer.
  if (inner.class_ == klass) return inner;
  Error e;
  e.class_ = std::move(klass);
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::Combine(const Error& first, const Error& second) {
  std::string a = first.Text();
  std::string b = second.Text();
  // A failure seen twice (a send and then the close on the same broken
  // connection) is one cause: say it once.
  if (a == b) return first;
  // The joined error is text alone: HasClass and Code find nothing of either input in it.
  return Error(a + "; " + b);
}

Error Error::WithCode(std::string message, uint64_t code) {
  Error e(std::move(message));
  e.code_ = code;
  return e;
}

std::string Error::Text() const {
  std::string inner = message_;
  if (cause_) {
    // WithClass leaves the message empty, so the cause's text must stand without a leading ": ".
    inner = inner.empty() ? cause_->Text() : inner + ": " + cause_->Text();
  }
  if (!class_.empty()) return class_ + ": " + inner;
  return inner;
}

bool Error::HasClass(std::string_view klass) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->class_ == klass) return true;
  }
  return false;
}

std::optional<uint64_t> Error::Code() const {
  const Error* e = this;
  for (int step = 0; e != nullptr && step < 100; ++step, e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return std::nullopt;
}

}  // namespace zembrant::base
