/*
 * Turns the comma-separated behaviour text into a Behaviour, starting from the defaults and
 * applying items from left to right. Each pass of the loop cuts one item off the front of the text
 * and either stores its effect or fails the whole parse, so a caller gets no partly filled result.
 * When two items set the same field, the later one wins. Two small helpers convert numbers and
 * durations and accept a value only if all of it fits the expected form.
 */
#include "tools/portal-sim/behaviour.h"

#include <charconv>

namespace zembrant::portalsim {
namespace {

// Requires the digits to run to the end of the text, so "7x" fails, as do a sign and a value too
// large for 64 bits.
bool parseNumber(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseDuration(std::string_view text, std::chrono::milliseconds& out) {
  uint64_t n = 0;
  // "ms" is tried before "s" because "5ms" ends with both.
  if (text.ends_with("ms") && parseNumber(text.substr(0, text.size() - 2), n)) {
    out = std::chrono::milliseconds(n);
    return true;
  }
  if (text.ends_with("s") && parseNumber(text.substr(0, text.size() - 1), n)) {
    out = std::chrono::seconds(n);
    return true;
  }
  return false;
}

}  // namespace

base::Result<Behaviour> Behaviour::Parse(std::string_view text) {
  Behaviour b;
  while (!text.empty()) {
    std::string_view key = text.substr(0, text.find_first_of(",="));
    // Decided from the key before any comma is looked for, so that "error=7:denied, really" stays
    // one item.
    bool takes_rest = key == "message" || key == "error" || key == "shorterror";
    size_t comma = takes_rest ? std::string_view::npos : text.find(',');
    std::string_view item = text.substr(0, comma);
    // A single trailing comma leaves nothing to parse and is accepted, whereas "silent,," leaves
    // "," whose empty item is rejected.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    auto bad = [&] { return base::Fail("invalid behaviour item \"" + std::string(item) + "\""); };
    uint64_t n = 0;
    // Plain items are matched whole, not by key, so "silent=1" falls through to the error at the
    // end.
    if (item == "answer") {
      b.action = Action::kAnswer;
    } else if (item == "silent") {
      b.action = Action::kSilent;
    } else if (item == "hangup") {
      b.action = Action::kHangup;
    } else if (item == "reset") {
      b.action = Action::kReset;
    } else if (item == "closesend") {
      b.action = Action::kCloseSend;
    } else if (item == "close") {
      b.action = Action::kClose;
    } else if (item == "invoke") {
      b.action = Action::kInvoke;
    } else if (item == "stream0") {
      b.action = Action::kStreamZero;
    } else if (item == "otherstream") {
      b.action = Action::kOtherStream;
    } else if (item == "newinvoke") {
      b.action = Action::kNewInvoke;
    } else if (item == "badutf8") {
      b.action = Action::kBadUtf8;
    } else if (item == "huge") {
      b.action = Action::kHuge;
    } else if (key == "state") {
      if (value == "UNKNOWN") b.state = 0;
      else if (value == "CHANGED") b.state = 1;
      else if (value == "UNCHANGED") b.state = 2;
      else if (parseNumber(value, n) && n <= INT32_MAX) b.state = static_cast<int32_t>(n);
      else return bad();
    } else if (key == "message") {
      b.message = std::string(value);
    } else if (key == "delay") {
      if (!parseDuration(value, b.delay)) return bad();
    } else if (key == "drip") {
      if (!parseDuration(value, b.drip)) return bad();
    } else if (key == "error") {
      // Only the first colon splits, so "7:a:b" gives code 7 and text "a:b". An empty text is
      // allowed, a missing colon is not.
      size_t colon = value.find(':');
      if (colon == std::string_view::npos || !parseNumber(value.substr(0, colon), b.error_code)) {
        return bad();
      }
      b.action = Action::kError;
      b.error_text = std::string(value.substr(colon + 1));
    } else if (key == "shorterror") {
      // At eight bytes the payload would no longer be shorter than the code field of an Error
      // packet.
      if (value.size() >= 8) return bad();
      b.action = Action::kShortError;
      b.error_text = std::string(value);
    } else if (key == "kind") {
      if (!parseNumber(value, n) || n > 63) return bad();
      b.action = Action::kKind;
      b.kind = static_cast<uint8_t>(n);
    } else if (key == "tiny") {
      // Leaves the action alone, so it shapes whichever answer the other items select; zero is
      // refused because an answer needs at least one frame.
      if (!parseNumber(value, n) || n == 0 || n > 10'000'000) return bad();
      b.tiny_frames = n;
    } else if (key == "ctl") {
      if (!parseNumber(value, n) || n > 10'000'000) return bad();
      b.control_frames = n;
    } else if (key == "garbage") {
      if (!parseNumber(value, n) || n == 0 || n > (64u << 20)) return bad();
      b.action = Action::kGarbage;
      b.garbage_bytes = n;
    } else if (key == "then") {
      if (value == "closesend") b.after = After::kCloseSend;
      else if (value == "close") b.after = After::kClose;
      else if (value == "none") b.after = After::kNothing;
      else if (value == "second") b.after = After::kSecondMessage;
      else return bad();
    } else {
      return bad();
    }
  }
  return b;
}

}  // namespace zembrant::portalsim
