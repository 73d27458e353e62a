/*
 * Checks when FrameWriter writes and what each write holds. A recording transport wraps one end of
 * a pipe, so the tests can count writes, compare their bytes and make them fail, while the fixture
 * keeps the other end alive. Expected sizes are worked out from the frame layout.
 */
#include "pkg/common/rpc/frame_writer.h"

#include <gtest/gtest.h>

#include "pkg/common/rpc/pipe_transport.h"
#include "pkg/common/rpc/recording_transport.h"

namespace zembrant::rpc {
namespace {

struct WriterFixture : ::testing::Test {
  WriterFixture() {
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
  // 0x03 is kind 1 shifted left once plus the done bit, and 0x05 is kind 2 likewise. The frames
  // take 6 and 5 bytes, 11 in one write.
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
  // The second header takes 5 bytes, not 4, because a length of 5,000 needs a two-byte varint.
  EXPECT_EQ(recorder->Writes()[0].size(), 6u + 5u + 5000u);
  EXPECT_TRUE(writer.Empty());
  // One byte short of the buffer size stays buffered; reaching it writes.
  std::string fill(4090, 'f');  // 5 header bytes + 4,090 = 4,095
  ASSERT_TRUE(writer.AddFrame({.id = {1, 3}, .kind = PacketKind::kMessage, .data = fill}));
  EXPECT_EQ(recorder->Writes().size(), 1u);
  // This frame is 4 header bytes plus 1, which lifts the buffer from 4,095 to 4,100.
  ASSERT_TRUE(writer.AddFrame({.id = {1, 3}, .kind = PacketKind::kMessage, .data = "g"}));
  ASSERT_EQ(recorder->Writes().size(), 2u);
  EXPECT_EQ(recorder->Writes()[1].size(), 4095u + 5u);
  // 5 + 4,091 is exactly 4,096, which shows that reaching the size is enough to write.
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
  // Succeeds although writes now fail: a 4-byte frame stays buffered, so the transport is first
  // touched by Flush.
  ASSERT_TRUE(writer.AddFrame({.id = {1, 1}, .kind = PacketKind::kClose, .done = true}));
  auto status = writer.Flush();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "write: broken");
  EXPECT_TRUE(writer.Empty());
}

}  // namespace
}  // namespace zembrant::rpc
