/*
 * Runs the streams of one client connection one after another; callers, a reader thread and a
 * watcher thread meet at the shared Waker's mutex and condition variable. Opening a stream takes a
 * single slot, closes the previous stream and passes the new one through handoff_ to the watcher,
 * which frees the slot once that stream has terminated. The reader routes each packet by comparing
 * its stream ID with current_. The first termination reason is kept and closes the transport, so a
 * blocked read returns and both threads can end.
 */
#include "pkg/common/rpc/stream_manager.h"

#include <string>

#include "pkg/common/rpc/errors.h"

namespace zembrant::rpc {
namespace {

base::Error managerClosed(base::Error inner) {
  return base::Error::WithClass(kManagerClosedClass, std::move(inner));
}

base::Error contextError(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Error(base::kContextCanceled);
}

}  // namespace

StreamManager::StreamManager(Transport& transport, ManagerSettings settings)
    : transport_(transport),
      settings_(settings),
      writer_(transport, settings.writer_buffer_size),
      reader_(transport),
      waker_(std::make_shared<Waker>()) {
  if (auto status = reader_thread_.Start([this] { runReader(); }); !status) {
    {
      // A thread that never started cannot set its own ended flag. Close waits for both flags, so
      // without this the destructor would hang.
      std::lock_guard lock(waker_->mu);
      reader_ended_ = true;
    }
    terminate(managerClosed(status.error()));
  }
  if (auto status = watcher_thread_.Start([this] { runWatcher(); }); !status) {
    {
      std::lock_guard lock(waker_->mu);
      watcher_ended_ = true;
    }
    terminate(managerClosed(status.error()));
  }
}

StreamManager::~StreamManager() { (void)Close(); }

std::optional<base::Error> StreamManager::Termination() const {
  std::lock_guard lock(waker_->mu);
  return termination_;
}

void StreamManager::terminate(const base::Error& reason) {
  {
    std::lock_guard lock(waker_->mu);
    // Only the first caller closes the transport. Later callers return at once, perhaps before
    // that close is over, which is why Close waits for transport_closed_ separately.
    if (termination_) return;
    termination_ = reason;
  }
  waker_->cv.notify_all();
  base::Status closed = transport_.Close();
  {
    std::lock_guard lock(waker_->mu);
    transport_closed_ = std::move(closed);
  }
  waker_->cv.notify_all();
}

// The caller holds waker_->mu. The notification wakes openers waiting for the slot.
void StreamManager::releaseSlotLocked() {
  slot_taken_ = false;
  waker_->cv.notify_all();
}

base::Result<std::shared_ptr<RpcStream>> StreamManager::NewStream(
    const std::shared_ptr<base::Context>& ctx) {
  CancelWake wake(ctx, waker_);
  std::unique_lock lock(waker_->mu);
  if (termination_) return base::Fail(*termination_);
  if (ctx->Done()) return base::Fail(contextError(*ctx));

  if (!WaitOrContextEnd(lock, *waker_, *ctx, [&] { return !slot_taken_ || termination_; })) {
    return base::Fail(contextError(*ctx));
  }
  if (termination_) return base::Fail(*termination_);
  slot_taken_ = true;

  if (std::shared_ptr<RpcStream> previous = current_) {
    // The stream shares this waker, whose Notify locks mu, so mu is released during the close. The
    // taken slot keeps other openers out meanwhile.
    lock.unlock();
    base::Status closed = previous->Close();
    lock.lock();
    if (!closed) {
      releaseSlotLocked();
      return base::Fail(closed.error());
    }
    bool done = WaitOrContextEnd(lock, *waker_, *ctx,
                                 [&] { return previous->Finished() || termination_; });
    if (!done || termination_) {
      releaseSlotLocked();
      if (termination_) return base::Fail(*termination_);
      return base::Fail(contextError(*ctx));
    }
  }

  int64_t split = settings_.split_size == 0 ? static_cast<int64_t>(kDefaultSplitSize)
                                            : settings_.split_size;
  // The ID is only proposed here: last_stream_id_ advances after the watcher has taken the stream,
  // so a failed open does not use up a number.
  auto stream = std::make_shared<RpcStream>(last_stream_id_ + 1, ctx, writer_, waker_, split);
  writer_.Discard();

  handoff_ = stream;
  waker_->cv.notify_all();
  waker_->cv.wait(lock, [&] { return handoff_ == nullptr || termination_; });
  // Still set means termination came before the watcher took the stream. The watcher will not free
  // the slot for it, so this thread must.
  if (handoff_ != nullptr) {
    handoff_ = nullptr;
    releaseSlotLocked();
    return base::Fail(*termination_);
  }
  ++last_stream_id_;
  current_ = stream;
  waker_->cv.notify_all();  // a reader waiting for a newer stream
  return stream;
}

void StreamManager::runWatcher() {
  std::unique_lock lock(waker_->mu);
  for (;;) {
    waker_->cv.wait(lock, [&] { return handoff_ != nullptr || termination_; });
    // handoff_ is tested before termination_, so a stream handed over just as the manager
    // terminates is still taken, cancelled and its slot released.
    if (handoff_ == nullptr) break;
    std::shared_ptr<RpcStream> stream = std::move(handoff_);
    handoff_ = nullptr;
    waker_->cv.notify_all();
    lock.unlock();
    {
      const base::Context& ctx = *stream->context();
      CancelWake wake(stream->context(), waker_);
      lock.lock();
      bool ended = WaitOrContextEnd(lock, *waker_, ctx,
                                    [&] { return stream->Terminated() || termination_; });
      if (!ended) {
        // The call's deadline passed or it was cancelled.
        bool finished = stream->Finished();
        base::Error reason = contextError(ctx);
        lock.unlock();
        stream->Cancel(reason);
        if (!finished) terminate(reason);
        lock.lock();
      } else if (!stream->Terminated()) {
        lock.unlock();
        stream->Cancel(base::Error(base::kContextCanceled));
        lock.lock();
      }
      waker_->cv.wait(lock, [&] { return stream->Terminated(); });
      releaseSlotLocked();
      // mu is released before the scope ends, so CancelWake removes its callback, which locks mu,
      // without this thread holding it.
      lock.unlock();
    }
    lock.lock();
  }
  watcher_ended_ = true;
  waker_->cv.notify_all();
}

void StreamManager::runReader() {
  std::string buffer;
  for (;;) {
    auto packet = reader_.ReadPacket(buffer);
    if (!packet) {
      terminate(managerClosed(std::move(packet.error())));
      break;
    }
    bool stop = false;
    // Retries the same packet as current_ changes. With stream 3 current, a packet for 2 is
    // dropped, while one for 4 cancels stream 3, waits for a newer stream and is then compared
    // again.
    for (;;) {
      std::shared_ptr<RpcStream> current;
      {
        std::lock_guard lock(waker_->mu);
        current = current_;
      }
      if (current && packet->id.stream == current->id()) {
        if (auto status = current->HandlePacket(*packet); !status) {
          terminate(managerClosed(status.error()));
          stop = true;
        }
        break;
      }
      if (current && current->id() > packet->id.stream) break;  // an old stream's packet
      // A packet for a stream this client has not opened.
      if (current) current->Cancel(base::Error(base::kContextCanceled));
      std::unique_lock lock(waker_->mu);
      if (packet->kind == PacketKind::kInvoke || packet->kind == PacketKind::kInvokeMetadata) {
        // The peer tries to start a call: a client never accepts one.
        waker_->cv.wait(lock, [&] { return termination_.has_value(); });
        stop = true;
        break;
      }
      waker_->cv.wait(lock, [&] { return current_ != current || termination_; });
      if (termination_) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  std::lock_guard lock(waker_->mu);
  reader_ended_ = true;
  waker_->cv.notify_all();
}

// May be called repeatedly: join_mu_ admits one joiner at a time, Join does nothing the second
// time, and the stored close result is returned again. Calling it from the reader or watcher
// thread would deadlock, since it waits for both to end.
base::Status StreamManager::Close() {
  terminate(managerClosed(base::Error("Close called")));
  std::lock_guard join_lock(join_mu_);
  {
    std::unique_lock lock(waker_->mu);
    waker_->cv.wait(lock, [&] {
      return reader_ended_ && watcher_ended_ && transport_closed_.has_value();
    });
  }
  reader_thread_.Join();
  watcher_thread_.Join();
  std::lock_guard lock(waker_->mu);
  return *transport_closed_;
}

}  // namespace zembrant::rpc
