#pragma once

// Payloads of Error and InvokeMetadata packets.

#include <map>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::rpc {

// Error payload: 8-byte big-endian code (0 for none), then the text.
// The code is the first one found in the error's chain of causes.
std::string EncodeErrorPayload(const base::Error& error);
// Data shorter than 8 bytes reads as the data, a space and
// "(invalid error data)"; otherwise the text after the code, carrying the
// code when it is not 0.
base::Error DecodeErrorPayload(std::string_view data);

inline constexpr const char* kInvalidErrorDataNote = "(invalid error data)";

// Metadata payload: entries back to back, each 0A <len> 0A <len> key 12 <len> value.
void AppendMetadataEntry(std::string& out, std::string_view key, std::string_view value);
// Strict: anything but well-formed entries fails with "invalid data".
// A later entry with the same key replaces the earlier one.
base::Result<std::map<std::string, std::string>> DecodeMetadata(std::string_view data);

}  // namespace zembrant::rpc
