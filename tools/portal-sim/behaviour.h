#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::portalsim {

// How the simulated agent answers each call. Written as a short text so a
// fleet simulator can give every host its own, e.g. "delay=9900ms",
// "error=7:denied", "silent", "state=UNCHANGED,message=all good".
//
// Items are separated by commas. message=, error= and shorterror= take the
// rest of the text (commas included), so they come last.
//
//   answer             answer normally (the default)
//   state=S            the answer's state: UNKNOWN, CHANGED, UNCHANGED or a number
//   message=TEXT       the answer's message (status calls: ignored)
//   delay=N(ms|s)      wait before acting
//   error=CODE:TEXT    answer with an Error packet
//   silent             never answer; wait for the client to hang up
//   hangup             close the connection after the request
//   reset              abort the connection with a TCP reset after the request
//   closesend, close   end the stream with CloseSend / Close and no message
//   kind=N             send a packet of kind N on the call's stream
//   invoke             send Invoke on the call's stream
//   stream0            send a frame with stream ID 0
//   otherstream        send the answer on the next stream instead
//   newinvoke          send Invoke on the next stream (an agent trying to call the client)
//   shorterror=TEXT    an Error payload shorter than 8 bytes (TEXT itself)
//   badutf8            an answer whose message is not UTF-8
//   huge               a frame announcing 4 GiB of data, then data until the client gives up
//   tiny=N             the answer cut into N frames (N-1 empty ones first)
//   ctl=N              N control-flag frames before the answer
//   drip=N(ms|s)       the answer's bytes one per write, N apart
//   garbage=N          N pseudo-random bytes instead of an answer
//   then=closesend|close|none|second
//                      after the answer (default closesend; second sends another Message)
struct Behaviour {
  enum class Action {
    kAnswer, kError, kSilent, kHangup, kReset, kCloseSend, kClose, kKind, kInvoke, kStreamZero,
    kOtherStream, kNewInvoke, kShortError, kBadUtf8, kHuge, kGarbage,
  };
  enum class After { kCloseSend, kClose, kNothing, kSecondMessage };

  Action action = Action::kAnswer;
  After after = After::kCloseSend;
  std::chrono::milliseconds delay{0};
  std::optional<int32_t> state;
  std::optional<std::string> message;
  uint64_t error_code = 0;
  std::string error_text;  // error= and shorterror=
  uint8_t kind = 0;
  size_t tiny_frames = 0;
  size_t control_frames = 0;
  size_t garbage_bytes = 0;
  std::chrono::milliseconds drip{0};

  static base::Result<Behaviour> Parse(std::string_view text);
};

}  // namespace zembrant::portalsim
