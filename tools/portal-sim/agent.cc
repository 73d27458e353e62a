#include "tools/portal-sim/agent.h"

#include <map>
#include <mutex>
#include <thread>

#include "pkg/common/rpc/frame_writer.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/rpc/payload.h"
#include "pkg/common/rpc/varint.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"

namespace zembrant::portalsim {

using rpc::PacketKind;
namespace pp = ::zembrant::portal;

void Record::AddRead(size_t bytes) {
  std::lock_guard lock(mu_);
  read_sizes_.push_back(bytes);
}
// Copies the data into a string of its own, because the session reuses its read buffer for the
// next packet.
void Record::AddPacket(const rpc::Packet& packet) {
  std::lock_guard lock(mu_);
  packets_.push_back({packet.id, packet.kind, std::string(packet.data)});
}
// Keeps only the latest call's path, name and arguments, while the counter goes up with each call.
void Record::SetRequest(std::string path, std::string name, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  name_ = std::move(name);
  args_ = std::move(args);
  ++calls_;
}
void Record::SetEnd(std::string why) {
  std::lock_guard lock(mu_);
  end_ = std::move(why);
}
// Like the other getters, returns a copy made under the lock, so the caller can use it while the
// session goes on recording.
std::vector<size_t> Record::ReadSizes() const {
  std::lock_guard lock(mu_);
  return read_sizes_;
}
std::vector<ReceivedPacket> Record::Packets() const {
  std::lock_guard lock(mu_);
  return packets_;
}
std::string Record::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}
std::string Record::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}
std::vector<std::string> Record::Args() const {
  std::lock_guard lock(mu_);
  return args_;
}
int Record::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::string Record::End() const {
  std::lock_guard lock(mu_);
  return end_;
}

// Running "ls" with "-l" and "/tmp" gives "ran: ls -l /tmp". The service paths ignore args, and a
// path not listed here gives an empty message.
std::string DefaultMessage(std::string_view path, std::string_view name,
                           const std::vector<std::string>& args) {
  if (path == pp::kRunCommandPath) {
    std::string line = "ran: " + std::string(name);
    for (const auto& a : args) line += " " + a;
    return line;
  }
  if (path == pp::kServiceRestartPath) return std::string(name) + " restarted";
  if (path == pp::kServiceStartPath) return std::string(name) + " started";
  if (path == pp::kServiceStopPath) return std::string(name) + " stopped";
  return "";
}

namespace {

// Counts the bytes of every read into the record.
class CountingTransport : public rpc::Transport {
 public:
  CountingTransport(rpc::Transport& inner, Record* record) : inner_(inner), record_(record) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    auto n = inner_.Read(buf, size);
    // Failed reads leave no entry. The record may be null, and then nothing is counted.
    if (n && record_) record_->AddRead(*n);
    return n;
  }
  base::Status Write(std::string_view data) override { return inner_.Write(data); }
  base::Status Close() override { return inner_.Close(); }

 private:
  rpc::Transport& inner_;
  Record* record_;
};

class Session {
 public:
  Session(rpc::Transport& transport, const Behaviour& behaviour, Record* record, std::function<void()> reset)
      : counting_(transport, record), behaviour_(behaviour), record_(record), reset_(std::move(reset)),
        writer_(counting_), reader_(counting_) {}

  // Runs until a read fails or respond returns false. A failed read, which includes the client
  // hanging up, stores its error text as the reason for the end.
  void Run() {
    std::string buffer;
    for (;;) {
      auto packet = reader_.ReadPacket(buffer);
      if (!packet) {
        end(packet.error().Text());
        return;
      }
      if (record_) record_->AddPacket(*packet);
      const rpc::PacketId id = packet->id;
      switch (packet->kind) {
        case PacketKind::kInvoke:
          // Starts the call afresh even if the previous one was never answered, and reply message
          // numbers begin at 1 again.
          stream_ = id.stream;
          path_.assign(packet->data);
          request_.clear();
          next_message_ = 1;
          break;
        case PacketKind::kMessage:
          // Messages for another stream are ignored, and a second message on this one replaces the
          // first.
          if (id.stream == stream_) request_.assign(packet->data);
          break;
        case PacketKind::kCloseSend:
          // A non-empty path marks a call still waiting for its answer. It is cleared after
          // respond, so a repeated close-send does not get a second answer.
          if (id.stream == stream_ && !path_.empty()) {
            if (!respond()) {
              // A hangup or reset has already stored its own reason, which must not be
              // overwritten.
              if (!ended_) end("write failed");
              return;
            }
            path_.clear();
          }
          break;
        default:
          break;
      }
    }
  }

 private:
  void end(std::string why) {
    ended_ = true;
    (void)counting_.Close();
    if (record_) record_->SetEnd(std::move(why));
  }

  // The message number moves on only after a final frame, so the pieces of a split message share
  // one number. Callers flush after their last frame.
  bool send(uint64_t stream, PacketKind kind, std::string_view data, bool done = true) {
    rpc::Frame frame{.id = {stream, next_message_}, .kind = kind, .done = done,
                     .control = false, .data = data};
    if (done) ++next_message_;
    return static_cast<bool>(writer_.AddFrame(frame));
  }
  bool flush() { return static_cast<bool>(writer_.Flush()); }

  // Decodes the request and encodes the answer for the call's path.
  std::string answerBytes() {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    if (path_ == pp::kRunCommandPath) {
      pp::CommandRequest request;
      (void)pp::kPortalEncoding.Unmarshal(request_, request);
      name = request.name();
      args.assign(request.args().begin(), request.args().end());
      pp::CommandResponse response;
      response.set_state(static_cast<pp::State>(behaviour_.state.value_or(pp::CHANGED)));
      response.set_message(behaviour_.message.value_or(DefaultMessage(path_, name, args)));
      (void)pp::kPortalEncoding.MarshalAppend(out, response);
    } else if (path_ == pp::kServiceStatusPath) {
      pp::ServiceRequest request;
      (void)pp::kPortalEncoding.Unmarshal(request_, request);
      name = request.name();
      pp::ServiceStatusResponse response;
      response.set_state(static_cast<pp::State>(behaviour_.state.value_or(pp::UNCHANGED)));
      response.set_loadstate("loaded");
      response.set_activestate("active");
      response.set_substate("running");
      (void)pp::kPortalEncoding.MarshalAppend(out, response);
    } else if (path_ == pp::kCPUusagePath) {
      pp::CPUusageResponse response;
      response.set_loadavg1(1);
      response.set_loadavg5(2);
      response.set_loadavg15(3);
      (void)pp::kPortalEncoding.MarshalAppend(out, response);
    } else {
      // Start, stop and restart land here, and so does any path not matched above, which gets an
      // empty message unless the behaviour sets one.
      pp::ServiceRequest request;
      (void)pp::kPortalEncoding.Unmarshal(request_, request);
      name = request.name();
      pp::ServiceResponse response;
      response.set_state(static_cast<pp::State>(behaviour_.state.value_or(pp::CHANGED)));
      response.set_message(behaviour_.message.value_or(DefaultMessage(path_, name, args)));
      (void)pp::kPortalEncoding.MarshalAppend(out, response);
    }
    // args is moved away here, so this must come after the last use of it for the default message.
    if (record_) record_->SetRequest(path_, name, std::move(args));
    return out;
  }

  // Sends the answer as the behaviour says; false when the connection is done.
  bool respond() {
    std::string answer = answerBytes();
    if (behaviour_.delay.count() > 0) std::this_thread::sleep_for(behaviour_.delay);
    const uint64_t s = stream_;
    using A = Behaviour::Action;
    switch (behaviour_.action) {
      case A::kSilent:
        // True sends the session back to reading, so the connection stays open without an answer.
        return true;  // keep reading until the client hangs up
      case A::kHangup:
        end("hangup");
        return false;
      case A::kReset:
        // The callback runs before end closes the transport.
        if (reset_) reset_();
        end("reset");
        return false;
      case A::kError: {
        std::string payload = rpc::EncodeErrorPayload(
            base::Error::WithCode(behaviour_.error_text, behaviour_.error_code));
        return send(s, PacketKind::kError, payload) && flush();
      }
      case A::kShortError:
        // Sends the bare text as the payload, without the encoding used for kError.
        return send(s, PacketKind::kError, behaviour_.error_text) && flush();
      case A::kCloseSend:
        return send(s, PacketKind::kCloseSend, {}) && flush();
      case A::kClose:
        return send(s, PacketKind::kClose, {}) && flush();
      case A::kKind:
        return send(s, PacketKind{behaviour_.kind}, {}) && flush();
      case A::kInvoke:
        return send(s, PacketKind::kInvoke, path_) && flush();
      case A::kStreamZero:
        return send(0, PacketKind::kMessage, answer) && flush();
      case A::kOtherStream:
        return send(s + 1, PacketKind::kMessage, answer) && flush();
      case A::kNewInvoke:
        return send(s + 1, PacketKind::kInvoke, path_) && flush();
      case A::kBadUtf8:
        return send(s, PacketKind::kMessage, std::string("\x08\x01\x12\x02\xC3\x28", 6)) &&
               after(s, answer);
      case A::kHuge:
        return huge(s);
      case A::kGarbage:
        return garbage();
      case A::kAnswer:
        break;
    }
    // These frames carry their own zero id and do not use up message numbers. They go out ahead of
    // the answer, with its flush.
    for (size_t i = 0; i < behaviour_.control_frames; ++i) {
      rpc::Frame frame{.id = {0, 0}, .kind = PacketKind{9}, .done = true, .control = true,
                       .data = {}};
      if (!writer_.AddFrame(frame)) return false;
    }
    if (behaviour_.drip.count() > 0) return drip(s, answer);
    if (behaviour_.tiny_frames > 1) {
      // With tiny_frames at 3, two empty unfinished frames go first and the answer is the third,
      // all under one message number. Values 0 and 1 give a single frame.
      for (size_t i = 0; i + 1 < behaviour_.tiny_frames; ++i) {
        if (!send(s, PacketKind::kMessage, {}, false)) return false;
      }
    }
    return send(s, PacketKind::kMessage, answer) && after(s, answer);
  }

  bool after(uint64_t s, const std::string& answer) {
    switch (behaviour_.after) {
      case Behaviour::After::kCloseSend: return send(s, PacketKind::kCloseSend, {}) && flush();
      case Behaviour::After::kClose: return send(s, PacketKind::kClose, {}) && flush();
      case Behaviour::After::kNothing: return flush();
      case Behaviour::After::kSecondMessage:
        return send(s, PacketKind::kMessage, answer) && flush();
    }
    return flush();
  }

  // Builds the answer and its close-send as raw bytes, then writes them one at a time with a pause
  // before each. The flush comes first, so frames already queued stay ahead. The after setting is
  // not consulted here.
  bool drip(uint64_t s, const std::string& answer) {
    std::string bytes;
    rpc::AppendFrame(bytes, {.id = {s, next_message_++}, .kind = PacketKind::kMessage,
                             .done = true, .control = false, .data = answer});
    rpc::AppendFrame(bytes, {.id = {s, next_message_++}, .kind = PacketKind::kCloseSend,
                             .done = true, .control = false, .data = {}});
    if (!flush()) return false;
    for (char c : bytes) {
      std::this_thread::sleep_for(behaviour_.drip);
      if (!counting_.Write(std::string_view(&c, 1))) return false;
    }
    return true;
  }

  // Writes the frame header by hand, since the frame writer would need the whole 4 GiB payload in
  // memory. The body then goes out as up to 65536 writes of the same 64 KiB chunk.
  bool huge(uint64_t s) {
    std::string header(1, static_cast<char>(2 * static_cast<int>(PacketKind::kMessage) + 1));
    rpc::AppendVarint(header, s);
    rpc::AppendVarint(header, next_message_++);
    // The cast matters, because 4 shifted by 30 does not fit in a 32-bit int.
    rpc::AppendVarint(header, uint64_t{4} << 30);
    if (!flush() || !counting_.Write(header)) return false;
    std::string chunk(64 << 10, 'A');
    for (uint64_t sent = 0; sent < (uint64_t{4} << 30); sent += chunk.size()) {
      if (!counting_.Write(chunk)) return true;  // the client gave up; keep reading to the end
    }
    return true;
  }

  bool garbage() { return flush() && static_cast<bool>(counting_.Write(garbageBytes(behaviour_.garbage_bytes))); }

  // The same pseudo-random bytes every time; made once per size, as a
  // thousand hostile agents asking for megabytes each would otherwise spend
  // more time making garbage than the client spends reading it.
  static const std::string& garbageBytes(size_t size) {
    static std::mutex mu;
    static std::map<size_t, std::string> made;
    std::lock_guard lock(mu);
    std::string& bytes = made[size];
    if (bytes.size() == size) return bytes;
    bytes.assign(size, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return bytes;
  }

  // Declared before writer_ and reader_, which are built on it, because members are initialised in
  // declaration order.
  CountingTransport counting_;
  // Held by reference, so the caller's behaviour has to outlive the session.
  const Behaviour& behaviour_;
  Record* record_;
  std::function<void()> reset_;
  rpc::FrameWriter writer_;
  rpc::PacketReader reader_;
  bool ended_ = false;
  uint64_t stream_ = 0;
  uint64_t next_message_ = 1;
  std::string path_;
  std::string request_;
};

}  // namespace

// Blocks the calling thread until the session ends. The record may be null and reset may be empty,
// since both are checked before use.
void Serve(rpc::Transport& transport, const Behaviour& behaviour, Record* record, std::function<void()> reset) {
  Session session(transport, behaviour, record, std::move(reset));
  session.Run();
}

}  // namespace zembrant::portalsim
