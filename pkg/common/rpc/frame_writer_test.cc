/*
 * Checks when a FrameWriter writes, what bytes it writes, and how it splits or stops a packet. The
 * writer sends into a RecordingTransport laid over one end of an in-memory pipe, and the tests
 * look at the recorded writes: their number shows when the buffer went out, their bytes what it
 * held. Tests about packets parse those bytes back into frames. The record grows through a whole
 * test, so later counts include earlier writes.
 */
#include "pkg/common/rpc/frame_writer.h"

#include <gtest/gtest.h>

#include "pkg/common/rpc/pipe_transport.h"
#include "pkg/common/rpc/recording_transport.h"

namespace zembrant::rpc {
namespace {

struct WriterFixture : ::testing::Test {
  WriterFixture() {
    // No test reads from `peer`, and a pipe's writer blocks while the other side holds `capacity`
    // unread bytes, so 64 MiB leaves room for everything written here.
    auto [a, b] = NewPipe(64 << 20);
    peer = std::move(b);
    recorder = std::make_unique<RecordingTransport>(std::move(a));
  }
  std::unique_ptr<Transport> peer;
  std::unique_ptr<RecordingTransport> recorder;
};

TEST_F(WriterFixture, GathersSmallFramesUntilFlush) {
  FrameWriter writer(*recorder);
  EXPECT_TRUE(writer.Empty());
  ASSERT_TRUE(writer.AddFrame({.id = {1, 1}, .kind = PacketKind::kInvoke, .done = true, .data = "/a"}));
  ASSERT_TRUE(writer.AddFrame({.id = {1, 2}, .kind = PacketKind::kMessage, .done = true, .data = "x"}));
  EXPECT_FALSE(writer.Empty());
  EXPECT_TRUE(recorder->Writes().empty());
  ASSERT_TRUE(writer.Flush());
  EXPECT_TRUE(writer.Empty());
  ASSERT_EQ(recorder->Writes().size(), 1u);
  // 0x03 is kind 1 shifted left by one plus the done bit, 0x05 the same for kind 2; stream,
  // message, length and data follow. The frames take 6 and 5 bytes, 11 in all.
  EXPECT_EQ(recorder->Writes()[0], std::string("\x03\x01\x01\x02/a\x05\x01\x02\x01x", 11));
  ASSERT_TRUE(writer.Flush());  // nothing buffered: no write
  EXPECT_EQ(recorder->Writes().size(), 1u);
}

TEST_F(WriterFixture, WritesWholeBufferOnceItReachesTheSizeWithoutCuttingFrames) {
  FrameWriter writer(*recorder, 4096);
  std::string big(5000, 'b');
  ASSERT_TRUE(writer.AddFrame({.id = {1, 1}, .kind = PacketKind::kInvoke, .done = true, .data = "/p"}));
  ASSERT_TRUE(writer.AddFrame({.id = {1, 2}, .kind = PacketKind::kMessage, .done = true, .data = big}));
  ASSERT_EQ(recorder->Writes().size(), 1u);
  // A length of 5,000 needs a two-byte varint, so that frame's header is 5 bytes where the one for
  // "/p" is 4.
  EXPECT_EQ(recorder->Writes()[0].size(), 6u + 5u + 5000u);
  EXPECT_TRUE(writer.Empty());
  // One byte short of the buffer size stays buffered; reaching it writes.
  std::string fill(4090, 'f');  // 5 header bytes + 4,090 = 4,095
  ASSERT_TRUE(writer.AddFrame({.id = {1, 3}, .kind = PacketKind::kMessage, .data = fill}));
  EXPECT_EQ(recorder->Writes().size(), 1u);
  ASSERT_TRUE(writer.AddFrame({.id = {1, 3}, .kind = PacketKind::kMessage, .data = "g"}));
  ASSERT_EQ(recorder->Writes().size(), 2u);
  EXPECT_EQ(recorder->Writes()[1].size(), 4095u + 5u);
  std::string exact(4091, 'e');
  ASSERT_TRUE(writer.AddFrame({.id = {1, 3}, .kind = PacketKind::kMessage, .data = exact}));
  ASSERT_EQ(recorder->Writes().size(), 3u);
  EXPECT_EQ(recorder->Writes()[2].size(), 4096u);
}

TEST_F(WriterFixture, DiscardDropsAndWriteErrorsEmptyTheBuffer) {
  FrameWriter writer(*recorder);
  ASSERT_TRUE(writer.AddFrame({.id = {1, 1}, .kind = PacketKind::kClose, .done = true}));
  writer.Discard();
  EXPECT_TRUE(writer.Empty());
  ASSERT_TRUE(writer.Flush());
  EXPECT_TRUE(recorder->Writes().empty());

  recorder->FailWrites("write: broken");
  // These four bytes only reach the buffer, so the failure comes out of Flush and not out of this
  // call.
  ASSERT_TRUE(writer.AddFrame({.id = {1, 1}, .kind = PacketKind::kClose, .done = true}));
  auto status = writer.Flush();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "write: broken");
  EXPECT_TRUE(writer.Empty());
}

// The frames of everything written, in order.
std::vector<ParsedFrame> framesOf(const std::vector<std::string>& writes, std::string& all) {
  // The returned frames hold views into `all`, so the caller owns it and must leave it unchanged
  // while using them.
  for (const std::string& w : writes) all += w;
  std::vector<ParsedFrame> frames;
  std::string_view rest = all;
  while (!rest.empty()) {
    ParsedFrame f = ParseFrame(rest);
    if (f.status != ParseStatus::kFrame) break;
    frames.push_back(f);
    rest.remove_prefix(f.consumed);
  }
  return frames;
}

TEST_F(WriterFixture, APacketIsSplitIntoFramesWhoseLastIsDone) {
  FrameWriter writer(*recorder);
  const std::string data(150000, 'p');
  ASSERT_TRUE(writer.AddPacket({3, 7}, PacketKind::kMessage, data, 65536));
  ASSERT_TRUE(writer.AddPacket({3, 8}, PacketKind::kCloseSend, "", 65536));
  ASSERT_TRUE(writer.Flush());
  std::string all;
  std::vector<ParsedFrame> frames = framesOf(recorder->Writes(), all);
  // 150,000 bytes split into 65,536 + 65,536 + 18,928, and the empty packet adds the fourth frame.
  ASSERT_EQ(frames.size(), 4u);
  std::string joined;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].frame.id.stream, 3u);
    EXPECT_EQ(frames[i].frame.id.message, 7u);
    EXPECT_EQ(frames[i].frame.done, i == 2);
    joined += frames[i].frame.data;
  }
  EXPECT_EQ(frames[0].frame.data.size(), 65536u);
  EXPECT_EQ(joined, data);
  EXPECT_TRUE(frames[3].frame.done);
  EXPECT_TRUE(frames[3].frame.data.empty());
}

TEST_F(WriterFixture, APacketStopsAtTheFirstFrameItsCheckRefuses) {
  FrameWriter writer(*recorder);
  int asked = 0;
  auto check = [&asked]() -> base::Status {
    // Lets two frames through and refuses the third of five; the first two stay buffered until
    // Flush.
    return ++asked < 3 ? base::Ok() : base::Fail("stream cancelled");
  };
  auto sent = writer.AddPacket({1, 1}, PacketKind::kMessage, std::string(5000, 'x'), 1000, check);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "stream cancelled");
  ASSERT_TRUE(writer.Flush());
  std::string all;
  EXPECT_EQ(framesOf(recorder->Writes(), all).size(), 2u);
  // Without a split the packet is one frame.
  ASSERT_TRUE(writer.AddPacket({1, 2}, PacketKind::kMessage, std::string(5000, 'x'), 0));
  ASSERT_TRUE(writer.Flush());
  std::string more;
  // Two frames from before plus the new one. `more` is a fresh string because framesOf appends to
  // what it is given.
  EXPECT_EQ(framesOf(recorder->Writes(), more).size(), 3u);
}

}  // namespace
}  // namespace zembrant::rpc
