/*
 * Passes calls on to the inner transport and keeps a record of them under a lock that is never
 * held during an inner call, so a blocked Read holds up neither writers nor the getters.
 */
#include "pkg/common/rpc/recording_transport.h"

namespace zembrant::rpc {

base::Result<size_t> RecordingTransport::Read(char* buf, size_t size) {
  auto n = inner_->Read(buf, size);
  if (n) {
    std::lock_guard lock(mu_);
    read_sizes_.push_back(*n);
  }
  return n;
}

base::Status RecordingTransport::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (fail_with_) {
      // With `after` = 2, two writes pass and the third and later ones fail, unrecorded.
      if (fail_after_ == 0) return base::Fail(*fail_with_);
      --fail_after_;
    }
    // Recorded before the inner write, so data the inner transport refuses is listed too.
    writes_.emplace_back(data);
  }
  return inner_->Write(data);
}

base::Status RecordingTransport::Close() { return inner_->Close(); }

void RecordingTransport::FailWrites(std::string error, size_t after) {
  std::lock_guard lock(mu_);
  fail_with_ = std::move(error);
  fail_after_ = after;
}

std::vector<std::string> RecordingTransport::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<size_t> RecordingTransport::ReadSizes() const {
  std::lock_guard lock(mu_);
  return read_sizes_;
}

std::string RecordingTransport::Written() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& w : writes_) all += w;
  return all;
}

}  // namespace zembrant::rpc
