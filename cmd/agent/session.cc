#include "cmd/agent/session.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "pkg/common/base/text.h"
#include "pkg/common/rpc/frame_writer.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/rpc/payload.h"

namespace zembrant::agent {
namespace {

using Clock = std::chrono::steady_clock;
using rpc::PacketKind;

// Paths are short; a longer one is not a method of this service.
constexpr size_t kMaxPathLength = 256;

// The method's name for the audit line: the last part of a path of this
// service, else the whole path quoted.
std::string budgetFullText(size_t limit) {
  std::string amount = limit % (size_t{1} << 20) == 0 ? fmt::format("{} MiB", limit >> 20)
                                                       : fmt::format("{} bytes", limit);
  return "the receive buffers of all connections are at their limit of " + amount + "; try again later";
}

std::string methodName(const std::string& path) {
  constexpr std::string_view kPrefix = "/portal.Portal/";
  std::string_view rest = std::string_view(path).substr(std::min(path.size(), kPrefix.size()));
  bool plain = path.starts_with(kPrefix) && !rest.empty() && rest.size() <= 64 &&
               std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  return plain ? std::string(rest) : base::Quote(std::string_view(path).substr(0, kMaxPathLength));
}

class PacketSender {
 public:
  explicit PacketSender(rpc::Transport& transport) : writer_(transport) {}

  base::Status Send(uint64_t stream, PacketKind kind, std::string_view data) {
    return writer_.AddPacket({stream, next_++}, kind, data, kSplitSize);
  }
  base::Status Flush() { return writer_.Flush(); }

 private:
  rpc::FrameWriter writer_;
  uint64_t next_ = 1;
};

constexpr uint64_t kTooLargeCode = 0x746f'6f6c'6172;

// Reads at most `limit` bytes from the transport, so that a request's
// bound holds while it arrives rather than after.
class BoundedReads final : public rpc::Transport {
 public:
  BoundedReads(rpc::Transport& inner, size_t limit) : inner_(inner), limit_(limit) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    if (read_ >= limit_) return base::Fail(base::Error::WithCode("the request is too large", kTooLargeCode));
    auto got = inner_.Read(buf, std::min(size, limit_ - read_));
    if (got) read_ += *got;
    return got;
  }
  base::Status Write(std::string_view data) override { return inner_.Write(data); }
  base::Status Close() override { return inner_.Close(); }

 private:
  rpc::Transport& inner_;
  const size_t limit_;
  size_t read_ = 0;
};

// Framing around a request of the largest size: a frame header for each
// piece a client may split it into, and the Invoke with its path.
size_t readLimit(size_t max_request) { return max_request + max_request / 1024 * 32 + (8 << 10); }

class Session {
 public:
  Session(rpc::Transport& transport, const SessionContext& context, const Caller& caller,
          const std::function<void(Clock::time_point)>& set_deadline, const std::function<void()>& half_close)
      : transport_(transport), context_(context), caller_(caller), set_deadline_(set_deadline),
        half_close_(half_close),
        bounded_(transport, caller.allowed ? readLimit(context.max_request) : context.refused_read_limit),
        reader_(std::in_place, bounded_, context.budget), sender_(transport) {
    entry_.client = caller.identity;
    entry_.cn = caller.common_name;
    entry_.peer = caller.peer;
  }

  void Run() {
    started_ = Clock::now();
    set_deadline_(started_ + context_.request_timeout);
    std::string& buffer = buffer_;
    std::optional<uint64_t> stream;
    std::string path;
    for (;;) {
      auto packet = reader_->ReadPacket(buffer);
      if (!packet && stream && packet.error().Code() == kTooLargeCode) {
        return refuseEarly(*stream,
                           fmt::format("the request is larger than this agent's limit of {} bytes",
                                       context_.max_request),
                           "refused: request too large");
      }
      // The agent never waits for budget: a client that would need more
      // than the others leave is answered at once and may try again.
      if (!packet && stream && rpc::IsBudgetWait(packet.error())) {
        return refuseEarly(*stream, budgetFullText(context_.budget->limit()), "refused: receive buffers full");
      }
      if (!packet) return end(stream ? "ended before the request: " + packet.error().Text()
                                     : "no call: " + packet.error().Text());
      switch (packet->kind) {
        case PacketKind::kInvokeMetadata:
          break;  // nothing here reads call metadata
        case PacketKind::kInvoke:
          if (stream) return end("protocol error: a second invoke");
          stream = packet->id.stream;
          path.assign(packet->data.substr(0, kMaxPathLength + 1));
          entry_.call = methodName(path);
          // Decided before the request is read: a client the allow-list
          // refuses gets no further than its Invoke.
          if (!caller_.allowed) return refuseEarly(*stream, notAllowed(), "refused: client not allowed");
          break;
        case PacketKind::kMessage:
          if (!stream || packet->id.stream != *stream) return end("protocol error: a message outside the call");
          return call(*stream, path, packet->data);
        case PacketKind::kCloseSend:
          if (!stream || packet->id.stream != *stream) return end("protocol error: close send outside the call");
          return refuse(*stream, "the call carried no request message", "refused: no request");
        case PacketKind::kClose:
          return end("the client closed the call");
        case PacketKind::kError:
          return end("the client sent an error");
        default:
          return end("protocol error: unknown packet kind " + rpc::KindText(packet->kind));
      }
    }
  }

 private:
  void call(uint64_t stream, const std::string& path, std::string_view request) {
    if (path.size() > kMaxPathLength) return refuse(stream, "unknown method", "refused: unknown method");
    if (!caller_.allowed) return refuse(stream, notAllowed(), "refused: client not allowed");
    if (context_.stopping != nullptr && context_.stopping->load()) {
      return refuse(stream, "the agent is stopping; try again later", "refused: agent stopping");
    }
    if (!context_.gate->TryEnter()) {
      return refuse(stream, fmt::format("too many calls at once (the limit is {}); try again later",
                                        context_.gate->limit()),
                    "refused: too many calls");
    }
    // A backstop only: the call bounds its own work.
    set_deadline_(Clock::now() + context_.call_timeout + std::chrono::seconds(1));
    CommandCut cut;
    if (context_.running != nullptr && !context_.running->Enter(&cut)) {
      context_.gate->Leave();
      return refuse(stream, "the agent is stopping; try again later", "refused: agent stopping");
    }
    if (context_.started != nullptr) started_id_ = context_.started->Begin(entry_, started_);
    CallResult result = context_.calls->Handle(path, request, &cut);
    if (context_.running != nullptr) context_.running->Leave(&cut);
    releaseBuffers();  // `request` with them
    context_.gate->Leave();
    entry_.call = result.method;
    entry_.request = result.summary;
    entry_.ran = result.ran;
    if (!result.ok) return refuse(stream, result.error, result.outcome);
    set_deadline_(Clock::now() + context_.linger + std::chrono::seconds(3));
    auto sent = sender_.Send(stream, PacketKind::kMessage, result.response);
    if (sent) sent = sender_.Send(stream, PacketKind::kCloseSend, {});
    if (sent) sent = sender_.Flush();
    finish(sent ? result.outcome : result.outcome + "; the answer could not be sent: " + sent.error().Text());
  }

  // The receive buffers go back to the shared budget as soon as the
  // request is no longer needed, not when the client has hung up.
  void releaseBuffers() {
    // (Assigning an empty string would keep the allocation.)
    std::string().swap(buffer_);
    reader_.reset();
  }

  std::string notAllowed() const {
    return fmt::format("client {} is not allowed to call this agent", base::Quote(caller_.identity));
  }

  // A refusal while the client may still be sending its request: the
  // answer goes out, then the sending side is closed, and what still
  // arrives is read and dropped for a short while, so that closing does
  // not reset the connection before the client has read the answer.
  void refuseEarly(uint64_t stream, const std::string& text, const std::string& outcome) {
    half_close_after_answer_ = true;
    refuse(stream, text, outcome);
  }

  void refuse(uint64_t stream, const std::string& text, const std::string& outcome) {
    set_deadline_(Clock::now() + context_.linger + std::chrono::seconds(3));
    auto sent = sender_.Send(stream, PacketKind::kError, rpc::EncodeErrorPayload(base::Error(ValidUtf8(text))));
    if (sent) sent = sender_.Flush();
    finish(sent ? outcome : outcome + "; the answer could not be sent: " + sent.error().Text());
  }

  // Logs the call and waits for the client to hang up, so that closing
  // never resets a connection whose answer the client is still reading.
  void finish(const std::string& outcome) {
    releaseBuffers();
    end(outcome);
    set_deadline_(Clock::now() + context_.linger);
    if (half_close_after_answer_ && half_close_) half_close_();
    char scratch[4096];
    while (transport_.Read(scratch, sizeof scratch)) {
    }
  }

  void end(const std::string& outcome) {
    // A stop that could not wait any longer has written this call's line.
    if (started_id_ != 0 && !context_.started->End(started_id_)) return;
    entry_.outcome = outcome;
    entry_.duration = Clock::now() - started_;
    if (context_.audit != nullptr) context_.audit->Write(entry_);
  }

  rpc::Transport& transport_;
  const SessionContext& context_;
  const Caller& caller_;
  const std::function<void(Clock::time_point)>& set_deadline_;
  const std::function<void()>& half_close_;
  BoundedReads bounded_;
  std::optional<rpc::PacketReader> reader_;
  std::string buffer_;  // the packet being read
  PacketSender sender_;
  AuditEntry entry_;
  Clock::time_point started_;
  uint64_t started_id_ = 0;
  bool half_close_after_answer_ = false;
};

}  // namespace

void ServeConnection(rpc::Transport& transport, const SessionContext& context, const Caller& caller,
                     const std::function<void(std::chrono::steady_clock::time_point)>& set_deadline,
                     const std::function<void()>& half_close) {
  Session session(transport, context, caller, set_deadline, half_close);
  session.Run();
}

}  // namespace zembrant::agent
