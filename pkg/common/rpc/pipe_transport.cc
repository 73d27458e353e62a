/*
 * Connects two in-memory transport ends through a pair of chunk queues. Both ends share one state
 * object: end i writes to channel i and reads from the other. One mutex guards everything, and one
 * condition variable serves readers and writers of both ends, so changes wake all waiters and each
 * rechecks its own condition. The shared state lives until both ends are gone.
 */
#include "pkg/common/rpc/pipe_transport.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace zembrant::rpc {
namespace {

// One direction of the pipe.
struct Channel {
  std::deque<std::string> chunks;  // guarded by the pipe's mutex
  // Nonzero only while the front chunk has been read in part.
  size_t offset = 0;                // read position in chunks.front()
  size_t buffered = 0;              // unread bytes
  bool writer_closed = false;       // the writing end was closed
  bool reader_closed = false;       // the reading end was closed
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  Channel channel[2];  // channel[i] carries data written by end i
  size_t capacity;
};

class PipeEnd : public Transport {
 public:
  PipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  // Destroying an end closes it, so the peer is not left waiting. An earlier explicit Close makes
  // this a no-op.
  ~PipeEnd() override { (void)Close(); }

  base::Result<size_t> Read(char* buf, size_t size) override {
    Shared& s = *shared_;
    Channel& in = s.channel[1 - side_];
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return closed_ || !in.chunks.empty() || in.writer_closed; });
    if (closed_) return base::Fail(kTransportClosed);
    // Queued chunks are served before this is reached, so data written before the peer closed
    // still arrives.
    if (in.chunks.empty()) return base::Fail(kEndOfStream);
    if (size == 0) return size_t{0};
    std::string& chunk = in.chunks.front();
    // Stops at the end of the front chunk: reading "abc" with size 2 gives "ab", and the next read
    // gives only "c".
    size_t n = std::min(size, chunk.size() - in.offset);
    std::memcpy(buf, chunk.data() + in.offset, n);
    in.offset += n;
    in.buffered -= n;
    if (in.offset == chunk.size()) {
      in.chunks.pop_front();
      in.offset = 0;
    }
    lock.unlock();
    s.cv.notify_all();
    return n;
  }

  base::Status Write(std::string_view data) override {
    Shared& s = *shared_;
    Channel& out = s.channel[side_];
    std::unique_lock lock(s.mu);
    // An empty queue admits any size, otherwise a chunk above the capacity would wait forever.
    // With capacity 4 and 4 bytes unread, one more byte waits.
    s.cv.wait(lock, [&] {
      return closed_ || out.reader_closed || out.buffered == 0 ||
             out.buffered + data.size() <= s.capacity;
    });
    if (closed_) return base::Fail(kTransportClosed);
    if (out.reader_closed) return base::Fail(kBrokenPipe);
    // A queued empty chunk would surface as a read of zero bytes, so none is stored.
    if (data.empty()) return base::Ok();
    out.chunks.emplace_back(data);
    out.buffered += data.size();
    lock.unlock();
    s.cv.notify_all();
    return base::Ok();
  }

  base::Status Close() override {
    Shared& s = *shared_;
    {
      std::lock_guard lock(s.mu);
      if (closed_) return base::Ok();
      closed_ = true;
      s.channel[side_].writer_closed = true;
      // Only incoming data is discarded. What this end wrote stays queued for the peer.
      Channel& in = s.channel[1 - side_];
      in.reader_closed = true;
      in.chunks.clear();
      in.buffered = 0;
      in.offset = 0;
    }
    s.cv.notify_all();
    return base::Ok();
  }

 private:
  std::shared_ptr<Shared> shared_;
  const int side_;
  bool closed_ = false;  // guarded by shared_->mu
};

}  // namespace

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewPipe(size_t capacity) {
  auto shared = std::make_shared<Shared>();
  shared->capacity = capacity;
  return {std::make_unique<PipeEnd>(shared, 0), std::make_unique<PipeEnd>(shared, 1)};
}

}  // namespace zembrant::rpc
