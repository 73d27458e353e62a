#include "pkg/common/rpc/frame_writer.h"

namespace zembrant::rpc {

FrameWriter::FrameWriter(Transport& transport, size_t buffer_size)
    : transport_(transport), buffer_size_(buffer_size == 0 ? kDefaultBufferSize : buffer_size) {
  buffer_.reserve(buffer_size_);
}

// The caller must hold mu_. Bytes of a failed write are dropped, not kept for a retry.
base::Status FrameWriter::writeLocked() {
  base::Status status = transport_.Write(buffer_);
  buffer_.clear();
  return status;
}

base::Status FrameWriter::AddFrame(const Frame& frame) {
  std::lock_guard lock(mu_);
  AppendFrame(buffer_, frame);
  if (buffer_.size() >= buffer_size_) return writeLocked();
  return base::Ok();
}

base::Status FrameWriter::AddPacket(PacketId id, PacketKind kind, std::string_view data, size_t split,
                                    const std::function<base::Status()>& before_frame) {
  const size_t piece = split == 0 ? data.size() : split;
  do {
    if (before_frame) {
      if (base::Status ok = before_frame(); !ok) return ok;
    }
    std::string_view part = data.substr(0, piece);
    data.remove_prefix(part.size());
    Frame frame{.id = id, .kind = kind, .done = data.empty(), .control = false, .data = part};
    if (base::Status added = AddFrame(frame); !added) return added;
  } while (!data.empty());
  return base::Ok();
}

base::Status FrameWriter::Flush() {
  std::lock_guard lock(mu_);
  if (buffer_.empty()) return base::Ok();
  return writeLocked();
}

void FrameWriter::Discard() {
  std::lock_guard lock(mu_);
  buffer_.clear();
}

bool FrameWriter::Empty() const {
  std::lock_guard lock(mu_);
  return buffer_.empty();
}

}  // namespace zembrant::rpc
