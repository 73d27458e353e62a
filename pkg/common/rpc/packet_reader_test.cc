/*
 * Feeds hand-built frames through a pipe to PacketReader and checks the packets and errors that
 * come out. The table cases write all their chunks, close the writing end and only then read, so
 * the read after the last expected packet must fail with a known text. The separate tests follow
 * buffer capacities across packets and a close of the reader's own end.
 */
#include "pkg/common/rpc/packet_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/common/rpc/pipe_transport.h"
#include "pkg/common/rpc/varint.h"

namespace zembrant::rpc {
namespace {

// Takes the kind as a plain number so that cases can send kinds without an enumerator, such as 4
// or 63.
std::string frame(uint64_t stream, uint64_t message, uint8_t kind, bool done,
                  std::string_view data = {}, bool control = false) {
  std::string out;
  AppendFrame(out, {.id = {stream, message}, .kind = PacketKind{kind}, .done = done,
                    .control = control, .data = data});
  return out;
}

constexpr uint8_t kMsg = 2, kErr = 3;

struct Want {
  uint64_t stream, message;
  uint8_t kind;
  std::string data;
};

struct Case {
  const char* name;
  std::vector<std::string> chunks;  // each one transport read
  std::vector<Want> packets;        // returned in order
  std::string error;                // what the next read then fails with
};

// All frames share the ID (1, 1) and so form one packet. With last_done false that packet stays
// open, and a case can add a further frame to it.
std::vector<std::string> manyFrames(size_t frames, size_t size, bool last_done = true) {
  std::vector<std::string> out;
  for (size_t i = 0; i < frames; ++i) {
    out.push_back(frame(1, 1, kMsg, last_done && i + 1 == frames, std::string(size, 'd')));
  }
  return out;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> hugeFrame() {
  // Announces 5,000,000 bytes and then sends 4,300,000 of them.
  std::string header = "\x05\x01\x01";
  AppendVarint(header, 5'000'000);
  std::vector<std::string> chunks{header};
  // The loop sends 66 whole chunks, 4,325,376 bytes. That passes the reader's limit of 4,194,332
  // unparsed bytes while the frame is still incomplete.
  for (size_t sent = 0; sent < 4'300'000; sent += 65536) chunks.push_back(std::string(65536, 'h'));
  return chunks;
}

std::vector<std::string> bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.push_back(std::string(1, c));
  return out;
}

// The nine 0x80 bytes carry only zero bits, seven each, so the 1 in the tenth byte lands on bit
// 63. The message ID 1, the length 1 and the data follow.
std::string tenByteStream() {
  std::string f = "\x05";
  f += std::string(9, '\x80');
  f += '\x01';  // stream ID 1 << 63
  f += "\x01\x01z";
  return f;
}

// The tenth byte still has its continuation bit set, so the stream ID would need an eleventh byte,
// one more than a varint may have.
std::string elevenByteVarint() {
  std::string f = "\x05";
  f += std::string(10, '\x80');
  f += "\x01\x01\x01z";
  return f;
}

const std::string kOverflow = "protocol error: data overflow";
const std::string kMonotonic = "protocol error: id monotonicity violation";

class ReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderTable, ReturnsPacketsThenFails) {
  const Case& c = GetParam();
  auto [client, peer] = NewPipe(size_t{64} << 20);
  // One thread writes everything before it reads, so the pipe is created with 64 MiB, far above
  // the roughly 4.3 million bytes of the largest case.
  for (const auto& chunk : c.chunks) ASSERT_TRUE(peer->Write(chunk));
  // Closing after the writes lets the reader drain the chunks first and then meet the end of the
  // stream.
  ASSERT_TRUE(peer->Close());
  PacketReader reader(*client);
  std::string buffer;
  for (const Want& want : c.packets) {
    auto packet = reader.ReadPacket(buffer);
    ASSERT_TRUE(packet) << packet.error().Text();
    EXPECT_EQ(packet->id, (PacketId{want.stream, want.message}));
    EXPECT_EQ(static_cast<int>(packet->kind), want.kind);
    EXPECT_EQ(packet->data.size(), want.data.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing strings of up to 4 MiB.
    EXPECT_TRUE(packet->data == want.data);
    // The data must lie in the caller's buffer, not in the reader's own, which the next fill may
    // move.
    EXPECT_EQ(packet->data.data(), buffer.data());
  }
  auto last = reader.ReadPacket(buffer);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Text(), c.error);
}

// Some outcomes depend on the order of checks. Control frames are skipped before the ID check, so
// one with ID (0, 0) does no harm. After packet (2, 5) the reader expects (2, 6), and (1, 9) is
// lower because streams compare first. Three bytes are below the smallest frame, so the reader
// asks for more and meets EOF. 64 frames of 65,536 bytes make exactly 4,194,304, the largest
// packet, and a single further byte overflows. The varint error carries two classes, the generic
// one inside the protocol one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderTable,
    ::testing::Values(
        Case{"EmptyPacketIsOneFrame", {frame(1, 1, kMsg, true)}, {{1, 1, kMsg, ""}}, "EOF"},
        Case{"ThreeBytesAreIncompleteNotAnError", {"\x05\x01\x01"}, {}, "EOF"},
        Case{"FramesSplitAtEveryByte", bytewise(frame(1, 1, kMsg, false, "ab") + frame(1, 1, kMsg, true, "c")),
             {{1, 1, kMsg, "abc"}}, "EOF"},
        Case{"SeveralPacketsInOneRead",
             {frame(1, 1, kMsg, true, "a") + frame(1, 2, 6, true) + frame(2, 1, 5, true)},
             {{1, 1, kMsg, "a"}, {1, 2, 6, ""}, {2, 1, 5, ""}}, "EOF"},
        Case{"ControlFrameSkippedWhateverItsIdsAndKind",
             {frame(0, 0, 9, true, "zz", true), frame(1, 1, kMsg, true, "x"),
              frame(1, 1, 4, false, "q", true)},
             {{1, 1, kMsg, "x"}}, "EOF"},
        Case{"StreamZeroFirst", {frame(0, 1, kMsg, true)}, {}, kMonotonic},
        Case{"MessageZeroFirst", {frame(1, 0, kMsg, true)}, {}, kMonotonic},
        Case{"SameIdAfterPacketReturned", {frame(1, 1, kMsg, true), frame(1, 1, kMsg, true)},
             {{1, 1, kMsg, ""}}, kMonotonic},
        Case{"LowerStreamLater", {frame(2, 5, kMsg, true), frame(1, 9, kMsg, true)},
             {{2, 5, kMsg, ""}}, kMonotonic},
        Case{"NextMessageOrNextStream",
             {frame(1, 1, kMsg, true), frame(1, 2, kMsg, true), frame(2, 1, kMsg, true)},
             {{1, 1, kMsg, ""}, {1, 2, kMsg, ""}, {2, 1, kMsg, ""}}, "EOF"},
        Case{"UnfinishedPacketDroppedByHigherId",
             {frame(1, 1, kMsg, false, "lost"), frame(1, 2, kErr, true, "kept")},
             {{1, 2, kErr, "kept"}}, "EOF"},
        Case{"KindChangeInsidePacket", {frame(1, 1, kMsg, false, "a"), frame(1, 1, kErr, true, "b")},
             {}, "protocol error: packet kind change"},
        Case{"UnnamedKindsPassUnchanged",
             {frame(1, 1, 0, true), frame(1, 2, 4, true), frame(1, 3, 8, true), frame(1, 4, 63, true)},
             {{1, 1, 0, ""}, {1, 2, 4, ""}, {1, 3, 8, ""}, {1, 4, 63, ""}}, "EOF"},
        Case{"TenByteVarintRead", {tenByteStream()}, {{uint64_t{1} << 63, 1, kMsg, "z"}}, "EOF"},
        Case{"EleventhVarintByteFails", {elevenByteVarint()}, {},
             "protocol error: rpc: varint too long"},
        Case{"ExactlyFourMebibytesInFrames", manyFrames(64, 65536),
             {{1, 1, kMsg, std::string(4 << 20, 'd')}}, "EOF"},
        Case{"OneByteMoreOverflows", join(manyFrames(64, 65536, false), {frame(1, 1, kMsg, true, "d")}),
             {}, kOverflow},
        Case{"FrameTooLargeToComplete", hugeFrame(), {}, kOverflow}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketReaderTest, GrowsBufferTwicePlus4096AndReusesIt) {
  auto [client, peer] = NewPipe(size_t{64} << 20);
  PacketReader reader(*client);
  std::string buffer;
  ASSERT_TRUE(peer->Write(frame(1, 1, kMsg, true, "a")));
  ASSERT_TRUE(reader.ReadPacket(buffer));
  // The first fill starts from no buffer at all: 2 * 0 + 4,096.
  EXPECT_EQ(reader.ReadCapacity(), 4096u);
  // A 10,000-byte frame needs two growth steps: 4,096 -> 12,288.
  ASSERT_TRUE(peer->Write(frame(1, 2, kMsg, true, std::string(10000, 'b'))));
  auto p = reader.ReadPacket(buffer);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data.size(), 10000u);
  // The frame is 10,005 bytes with its header. The empty 4,096-byte buffer fills up first, and
  // only then does fill grow it to 2 * 4,096 + 4,096.
  EXPECT_EQ(reader.ReadCapacity(), 12288u);
  // Each frame is 8,005 bytes, so an incomplete one leaves at least 12,288 - 8,004 = 4,284 bytes
  // free. That is above the 4,096 that fill wants, and no growth follows.
  for (uint64_t m = 3; m < 50; ++m) {
    ASSERT_TRUE(peer->Write(frame(1, m, kMsg, true, std::string(8000, 'c'))));
    ASSERT_TRUE(reader.ReadPacket(buffer));
  }
  EXPECT_EQ(reader.ReadCapacity(), 12288u);
}

TEST(PacketReaderTest, PacketBufferNeverOutgrowsTheLimit) {
  auto [client, peer] = NewPipe(size_t{64} << 20);
  // 4 MiB in frames of 3,000,001 and the rest: plain doubling would reach 6 MB.
  ASSERT_TRUE(peer->Write(frame(1, 1, kMsg, false, std::string(3'000'001, 'a'))));
  ASSERT_TRUE(peer->Write(frame(1, 1, kMsg, true, std::string((4 << 20) - 3'000'001, 'b'))));
  PacketReader reader(*client);
  std::string buffer;
  auto p = reader.ReadPacket(buffer);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->data.size(), size_t{4} << 20);
  // The second frame needs exactly 4,194,304 bytes. Doubling would ask for 6,000,002, and the cap
  // in ReadPacket brings that down to the limit.
  EXPECT_LE(buffer.capacity(), size_t{4} << 20);
}

TEST(PacketReaderTest, TransportErrorComesBackUnchanged) {
  auto [client, peer] = NewPipe();
  PacketReader reader(*client);
  std::string buffer;
  // The close may come before or during the read; the expected text is the same for both.
  std::thread closer([&] { (void)client->Close(); });
  auto p = reader.ReadPacket(buffer);
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  closer.join();
  ASSERT_FALSE(p);
  // No "protocol error" prefix: fill passes transport errors on without adding a class.
  EXPECT_EQ(p.error().Text(), "transport closed");
}

}  // namespace
}  // namespace zembrant::rpc
