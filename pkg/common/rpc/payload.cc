/*
 * Converts errors and key/value metadata to and from packet payload bytes. Error decoding accepts
 * any input and yields some error, while metadata decoding gives either the whole map or a
 * failure. Both decoders copy text into strings of their own, so their results do not depend on
 * the input buffer.
 */
#include "pkg/common/rpc/payload.h"

#include "pkg/common/rpc/errors.h"
#include "pkg/common/rpc/varint.h"

namespace zembrant::rpc {

std::string EncodeErrorPayload(const base::Error& error) {
  uint64_t code = error.Code().value_or(0);
  std::string out(8, '\0');
  // Filling from the back puts the highest byte first: 0x0102 becomes six zero bytes, then 01 02.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(code & 0xFF);
    code >>= 8;
  }
  out += error.Text();
  return out;
}

base::Error DecodeErrorPayload(std::string_view data) {
  if (data.size() < 8) {
    return base::Error(std::string(data) + " " + kInvalidErrorDataNote);
  }
  uint64_t code = 0;
  // Without the cast, a char of 80 or above could be sign-extended and overwrite the higher bits.
  for (int i = 0; i < 8; ++i) code = (code << 8) | static_cast<uint8_t>(data[i]);
  std::string text(data.substr(8));
  if (code == 0) return base::Error(std::move(text));
  return base::Error::WithCode(std::move(text), code);
}

void AppendMetadataEntry(std::string& out, std::string_view key, std::string_view value) {
  // The entry length precedes its contents, so it is computed first. It counts two tags, two
  // lengths and both texts: "k" and "v" give 6.
  size_t inner = 1 + VarintLength(key.size()) + key.size() + 1 + VarintLength(value.size()) +
                 value.size();
  out.push_back('\x0A');
  AppendVarint(out, inner);
  out.push_back('\x0A');
  AppendVarint(out, key.size());
  out.append(key);
  out.push_back('\x12');
  AppendVarint(out, value.size());
  out.append(value);
}

namespace {

// Reads a tag byte and a length-delimited field from `in`; false when malformed.
bool readField(std::string_view& in, char tag, std::string_view& field) {
  if (in.empty() || in[0] != tag) return false;
  VarintRead length = ReadVarint(in.substr(1));
  if (length.status != VarintStatus::kOk) return false;
  size_t rest = in.size() - 1 - length.length;
  // Comparing with what is left, instead of adding to the length, cannot overflow and keeps the
  // cuts below in range.
  if (length.value > rest) return false;
  field = in.substr(1 + length.length, length.value);
  in.remove_prefix(1 + length.length + length.value);
  return true;
}

}  // namespace

base::Result<std::map<std::string, std::string>> DecodeMetadata(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    std::string_view entry, key, value;
    // The short-circuit order fixes key before value, and bytes left over in the entry reject it.
    if (!readField(data, '\x0A', entry) || !readField(entry, '\x0A', key) ||
        !readField(entry, '\x12', value) || !entry.empty()) {
      return base::Fail(kInvalidData);
    }
    out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

}  // namespace zembrant::rpc
