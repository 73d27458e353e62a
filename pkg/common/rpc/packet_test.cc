/*
 * Pins the wire format of varints and frames byte for byte, then checks that the readers accept
 * what the writers produce. Expected bytes are compared as spaced hex text through one helper.
 * Several tests cut valid input short to separate data that needs more bytes from data that more
 * bytes cannot mend. No state is shared between tests.
 */
#include "pkg/common/rpc/packet.h"

#include <gtest/gtest.h>

#include "pkg/common/base/text.h"

#include "pkg/common/rpc/varint.h"

namespace zembrant::rpc {
namespace {

std::string hex(std::string_view s) { return base::HexBytes(s); }

TEST(VarintTest, Encodings) {
  struct Case {
    uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {65536, "80 80 04"},
      {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
  };
  // Each value passes through writing, length prediction and reading, which must agree. For 300
  // the low seven bits are 2C, which become AC with the continuation bit set, and the remaining 2
  // follows as 02.
  for (const auto& c : cases) {
    std::string out;
    AppendVarint(out, c.value);
    EXPECT_EQ(hex(out), c.bytes) << c.value;
    EXPECT_EQ(VarintLength(c.value), out.size());
    VarintRead r = ReadVarint(out);
    ASSERT_EQ(r.status, VarintStatus::kOk);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.length, out.size());
    // Every proper prefix is incomplete.
    for (size_t n = 0; n < out.size(); ++n) {
      EXPECT_EQ(ReadVarint(std::string_view(out).substr(0, n)).status, VarintStatus::kIncomplete);
    }
  }
}

TEST(VarintTest, TenthByteGivesOnlyBit63AndAnEleventhFails) {
  // Nine bytes of 80 carry 63 value bits, all zero, so the tenth byte starts at bit 63. Six of the
  // seven bits set in 7F lie beyond a uint64_t and are dropped.
  std::string ten(9, '\x80');
  ten += '\x7F';  // only the lowest bit counts
  VarintRead r = ReadVarint(ten);
  ASSERT_EQ(r.status, VarintStatus::kOk);
  EXPECT_EQ(r.value, uint64_t{1} << 63);
  EXPECT_EQ(r.length, 10u);

  // The tenth byte still asks for another one. This must not read as incomplete, or a caller would
  // wait for more input forever.
  std::string eleven(10, '\x80');
  eleven += '\x01';
  EXPECT_EQ(ReadVarint(eleven).status, VarintStatus::kTooLong);
}

TEST(PacketKindTest, TextForms) {
  EXPECT_EQ(KindText(PacketKind::kInvoke), "Invoke");
  EXPECT_EQ(KindText(PacketKind::kMessage), "Message");
  EXPECT_EQ(KindText(PacketKind::kError), "Error");
  EXPECT_EQ(KindText(PacketKind::kClose), "Close");
  EXPECT_EQ(KindText(PacketKind::kCloseSend), "CloseSend");
  EXPECT_EQ(KindText(PacketKind::kInvokeMetadata), "InvokeMetadata");
  // Values without a name still give readable text, built from their number.
  EXPECT_EQ(KindText(PacketKind{0}), "Kind(0)");
  EXPECT_EQ(KindText(PacketKind{4}), "Kind(4)");
  EXPECT_EQ(KindText(PacketKind{63}), "Kind(63)");
}

TEST(PacketIdTest, ComparesStreamFirst) {
  // The left side has the larger message number here, yet it sorts first because its stream number
  // is smaller.
  EXPECT_LT((PacketId{1, 9}), (PacketId{2, 1}));
  EXPECT_LT((PacketId{1, 1}), (PacketId{1, 2}));
  EXPECT_EQ((PacketId{3, 4}), (PacketId{3, 4}));
}

TEST(FrameTest, WorkedExampleOfOneCall) {
  std::string path = "/portal.Portal/RunCommand";
  // The explicit length is the two prefix bytes plus the six letters of "uptime".
  std::string request("\x0A\x06uptime", 8);
  std::string out;
  AppendFrame(out, {.id = {1, 1}, .kind = PacketKind::kInvoke, .done = true, .data = path});
  // The last header byte is the data length: hex 19 is 25, the size of the path.
  EXPECT_EQ(hex(out.substr(0, 4)), "03 01 01 19");
  EXPECT_EQ(out.substr(4), path);
  out.clear();
  AppendFrame(out, {.id = {1, 2}, .kind = PacketKind::kMessage, .done = true, .data = request});
  EXPECT_EQ(hex(out), "05 01 02 08 0A 06 75 70 74 69 6D 65");
  out.clear();
  AppendFrame(out, {.id = {1, 3}, .kind = PacketKind::kCloseSend, .done = true});
  EXPECT_EQ(hex(out), "0D 01 03 00");
  out.clear();
  AppendFrame(out, {.id = {1, 4}, .kind = PacketKind::kClose, .done = true});
  EXPECT_EQ(hex(out), "0B 01 04 00");
  out.clear();
  // The done flag is the low bit of the first byte: a Message starts with 05 when done and with 04
  // here.
  AppendFrame(out, {.id = {2, 1}, .kind = PacketKind::kMessage, .done = false});
  EXPECT_EQ(hex(out), "04 02 01 00");
}

TEST(FrameTest, ParseRoundTripAndConsumedLength) {
  // The sizes make every varint in the header longer than one byte: 200 and 300 take two bytes
  // each, 70000 takes three.
  std::string data(300, 'x');
  std::string out;
  AppendFrame(out, {.id = {200, 70000}, .kind = PacketKind{9}, .done = false, .control = true,
                    .data = data});
  // Bytes after the frame must be left uncounted, since a caller finds the next frame at the
  // consumed offset.
  out += "trailing";
  ParsedFrame p = ParseFrame(out);
  ASSERT_EQ(p.status, ParseStatus::kFrame);
  EXPECT_EQ(p.frame.id, (PacketId{200, 70000}));
  EXPECT_EQ(p.frame.kind, PacketKind{9});
  EXPECT_FALSE(p.frame.done);
  EXPECT_TRUE(p.frame.control);
  EXPECT_EQ(p.frame.data, data);
  EXPECT_EQ(out.substr(p.consumed), "trailing");
}

TEST(FrameTest, IncompleteUntilWholeAndTooLongVarintIsAnError) {
  std::string out;
  // The message number 300 takes two bytes, so the cuts below fall inside a varint as well as
  // between fields and inside the data.
  AppendFrame(out, {.id = {1, 300}, .kind = PacketKind::kMessage, .done = true, .data = "abc"});
  for (size_t n = 0; n < out.size(); ++n) {
    EXPECT_EQ(ParseFrame(std::string_view(out).substr(0, n)).status, ParseStatus::kIncomplete) << n;
  }
  EXPECT_EQ(ParseFrame(out).status, ParseStatus::kFrame);
  // An empty frame with small IDs is exactly 4 bytes.
  EXPECT_EQ(ParseFrame(std::string("\x0D\x01\x03\x00", 4)).status, ParseStatus::kFrame);
  // Without its length byte the same frame cannot be told to be empty, so it is still incomplete.
  EXPECT_EQ(ParseFrame(std::string("\x0D\x01\x03", 3)).status, ParseStatus::kIncomplete);

  // An eleven-byte varint stands where the stream number belongs. It has to fail at once instead
  // of asking for more data.
  std::string bad = "\x05";
  bad += std::string(10, '\x80');
  bad += '\x01';
  EXPECT_EQ(ParseFrame(bad).status, ParseStatus::kError);
  EXPECT_EQ(VarintTooLongError().Text(), "rpc: varint too long");
}

}  // namespace
}  // namespace zembrant::rpc
