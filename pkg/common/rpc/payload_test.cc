/*
 * Compares payload encodings with exact bytes and feeds the decoders both valid and malformed
 * input. Error cases show how short data and a zero code read back, and metadata cases show that a
 * single bad entry fails the decoding.
 */
#include "pkg/common/rpc/payload.h"

#include <gtest/gtest.h>

namespace zembrant::rpc {
namespace {

TEST(ErrorPayloadTest, WorkedExampleAndCodeFromChain) {
  // The length is given because the literal contains zero bytes: 8 for the code and 4 for the
  // text.
  EXPECT_EQ(EncodeErrorPayload(base::Error("boom")), std::string("\0\0\0\0\0\0\0\0boom", 12));
  // Only the inner error has a code, yet the payload carries it along with the joined text of both
  // errors.
  auto coded = base::Error::Wrap("outer", base::Error::WithCode("denied", 0x0102030405060708));
  EXPECT_EQ(EncodeErrorPayload(coded), std::string("\1\2\3\4\5\6\7\x08outer: denied", 21));
}

TEST(ErrorPayloadTest, Decoding) {
  struct Case {
    std::string data;
    std::string text;
    std::optional<uint64_t> code;
  } cases[] = {
      {std::string("\0\0\0\0\0\0\0\7denied", 14), "denied", 7},
      {std::string(8, '\0'), "", std::nullopt},
      {std::string("\0\0\0\0\0\0\0\0boom", 12), "boom", std::nullopt},
      {"abc", "abc (invalid error data)", std::nullopt},
      {"", " (invalid error data)", std::nullopt},
  };
  for (const auto& c : cases) {
    // Eight zero bytes are a complete payload with empty text, while empty input is too short and
    // gets the note after a bare space.
    base::Error e = DecodeErrorPayload(c.data);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Code(), c.code) << c.text;
  }
}

TEST(MetadataPayloadTest, EncodesBothFieldsAndDecodesStrictly) {
  std::string out;
  AppendMetadataEntry(out, "k", "v");
  // An empty key and value still make an entry, whose length 4 covers two tags and two zero
  // lengths.
  AppendMetadataEntry(out, "", "");
  EXPECT_EQ(out, std::string("\x0A\x06\x0A\x01k\x12\x01v\x0A\x04\x0A\x00\x12\x00", 14));
  // Repeating "k" leaves two keys in the map, with "w" replacing "v".
  AppendMetadataEntry(out, "k", "w");
  auto map = DecodeMetadata(out);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"", ""}, {"k", "w"}}));
  EXPECT_TRUE(DecodeMetadata("")->empty());

  // Where the entry length is 7, key and value parse correctly from six bytes, so only the check
  // for leftovers rejects the X.
  const std::string bad[] = {
      std::string("\x12\x06\x0A\x01k\x12\x01v", 8),       // wrong entry tag
      std::string("\x0A\x03\x0A\x01k", 5),                 // value missing
      std::string("\x0A\x06\x12\x01v\x0A\x01k", 8),       // value before key
      std::string("\x0A\x07\x0A\x01k\x12\x01vX", 9),      // bytes after the value
      std::string("\x0A\x06\x0A\x01k\x12\x05v", 8),       // value past the entry
      std::string("\x0A\x09\x0A\x01k\x12\x01v", 8),       // entry past the end
      std::string("\x0A", 1),
  };
  for (const auto& b : bad) {
    auto r = DecodeMetadata(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid data");
  }
}

}  // namespace
}  // namespace zembrant::rpc
