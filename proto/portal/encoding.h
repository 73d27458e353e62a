#pragma once

#include <string>
#include <string_view>

#include "pkg/common/base/result.h"

namespace google::protobuf {
class Message;
}

namespace zembrant::portal {

inline constexpr const char* kInvalidUtf8 = "string field contains invalid UTF-8";

// The binary and JSON encodings of the portal messages. Stateless; one
// shared value serves every call. Accepts only messages of the portal
// schema. Every string field is checked for UTF-8 before encoding and
// after decoding fails; the protobuf library never writes to the terminal.
class PortalEncoding {
 public:
  using Message = google::protobuf::Message;

  base::Result<std::string> Marshal(const Message& message) const;
  // Appends the encoding to `buffer`; on failure `buffer` is left as it was.
  base::Status MarshalAppend(std::string& buffer, const Message& message) const;
  // Clears `message` and fills it from `data`. Unknown fields and enum
  // numbers are kept.
  base::Status Unmarshal(std::string_view data, Message& message) const;
  // The Protocol Buffers JSON mapping: field names as declared, enum values
  // by name, defaults left out.
  base::Result<std::string> JSONMarshal(const Message& message) const;
  base::Status JSONUnmarshal(std::string_view data, Message& message) const;
};

inline constexpr PortalEncoding kPortalEncoding{};

// Makes the protobuf library silent; called by every encoding operation and
// safe to call from anywhere, any number of times.
void SilenceProtobufLogs();

}  // namespace zembrant::portal
