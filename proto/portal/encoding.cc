/*
 * Converts portal messages to and from binary and JSON, and turns protobuf's failures into status
 * values with fixed texts. Each operation first silences the library's log and rejects messages of
 * another schema, then does its own UTF-8 check through reflection, because the library's failure
 * does not say which kind of fault it met. On failure a buffer being appended to returns to its
 * old length, and a message being decoded is left empty.
 */
#include "proto/portal/encoding.h"

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <exception>

#include "pkg/common/base/text.h"
#include "pkg/common/rpc/varint.h"
#include "proto/portal/messages.h"

namespace zembrant::portal {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

// Takes the library's log lines and drops them, since errors reach the caller as statuses instead.
void discardLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// Compares file descriptors by address, so any message declared in the same .proto file passes,
// and one from a different descriptor pool fails even if its name is equal.
base::Status checkSchema(const google::protobuf::Message& message) {
  if (message.GetDescriptor()->file() != CommandRequest::descriptor()->file()) {
    return base::Fail("not a message of the portal schema: " + message.GetTypeName());
  }
  return base::Ok();
}

// The portal messages are flat: only string, repeated string, enum and int32 fields.
bool stringsValid(const google::protobuf::Message& message) {
  const Descriptor* d = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  // Reflection may return a reference to this string when a field is not stored as std::string, so
  // each reference is used before the next call.
  std::string scratch;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->type() != FieldDescriptor::TYPE_STRING) continue;
    if (f->is_repeated()) {
      int n = r->FieldSize(message, f);
      for (int j = 0; j < n; ++j) {
        if (!base::IsValidUtf8(r->GetRepeatedStringReference(message, f, j, &scratch))) return false;
      }
    } else if (!base::IsValidUtf8(r->GetStringReference(message, f, &scratch))) {
      return false;
    }
  }
  return true;
}

// After a failed parse: true when the bytes hold, before anything malformed,
// a known string field whose bytes are not UTF-8.
bool holdsInvalidUtf8(std::string_view data, const Descriptor* d) {
  // Walks the fields one tag at a time. Each turn removes the tag and its value from the front, so
  // the loop ends at the end of the data or at the first malformed piece.
  while (!data.empty()) {
    rpc::VarintRead tag = rpc::ReadVarint(data);
    if (tag.status != rpc::VarintStatus::kOk) return false;
    data.remove_prefix(tag.length);
    // A tag packs the field number above three bits of wire type: 0x12 is 18, so the number is 18
    // >> 3 = 2 and the type is 18 & 7 = 2, a length-delimited value.
    uint64_t number = tag.value >> 3;
    switch (tag.value & 7) {
      case 0: {
        rpc::VarintRead v = rpc::ReadVarint(data);
        if (v.status != rpc::VarintStatus::kOk) return false;
        data.remove_prefix(v.length);
        break;
      }
      case 1:
        if (data.size() < 8) return false;
        data.remove_prefix(8);
        break;
      case 5:
        if (data.size() < 4) return false;
        data.remove_prefix(4);
        break;
      case 2: {
        rpc::VarintRead len = rpc::ReadVarint(data);
        // Subtracts instead of adding, because a huge declared length plus len.length could wrap
        // round and pass the test. The length's own bytes were read from data, so the difference
        // cannot go below zero.
        if (len.status != rpc::VarintStatus::kOk || len.value > data.size() - len.length) return false;
        std::string_view bytes = data.substr(len.length, len.value);
        data.remove_prefix(len.length + len.value);
        // The number is compared before the cast, as a larger one would not fit an int; unknown
        // numbers give null and their bytes are skipped unchecked.
        const FieldDescriptor* f =
            number <= INT32_MAX ? d->FindFieldByNumber(static_cast<int>(number)) : nullptr;
        if (f && f->type() == FieldDescriptor::TYPE_STRING && !base::IsValidUtf8(bytes)) return true;
        break;
      }
      // Group markers (3 and 4) and the undefined types 6 and 7 end the walk, which leaves the
      // caller with the general wire-format error.
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

void SilenceProtobufLogs() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later calls cost only a check.
  static const bool installed = [] {
    google::protobuf::SetLogHandler(&discardLog);
    return true;
  }();
  (void)installed;
}

base::Result<std::string> PortalEncoding::Marshal(const Message& message) const {
  std::string out;
  if (auto status = MarshalAppend(out, message); !status) return base::Fail(status.error());
  return out;
}

base::Status PortalEncoding::MarshalAppend(std::string& buffer, const Message& message) const {
  SilenceProtobufLogs();
  if (auto status = checkSchema(message); !status) return status;
  if (!stringsValid(message)) return base::Fail(kInvalidUtf8);
  // Remembered because a failed append may already have written some bytes; with "xy" in the
  // buffer the length goes back to 2.
  size_t before = buffer.size();
  try {
    if (message.AppendToString(&buffer)) return base::Ok();
  } catch (const std::exception& e) {
    buffer.resize(before);
    return base::Fail(std::string("cannot encode ") + message.GetTypeName() + ": " + e.what());
  }
  buffer.resize(before);
  return base::Fail("cannot encode " + message.GetTypeName());
}

base::Status PortalEncoding::Unmarshal(std::string_view data, Message& message) const {
  SilenceProtobufLogs();
  if (auto status = checkSchema(message); !status) return status;
  try {
    // ParseFromArray takes an int length, so data above INT32_MAX goes straight to the failure
    // path instead of being cut by the cast.
    if (data.size() <= INT32_MAX && message.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return base::Ok();
    }
  } catch (const std::exception& e) {
    message.Clear();
    return base::Fail("cannot parse " + message.GetTypeName() + ": " + e.what());
  }
  // Removes fields filled before the parse stopped. The search for the cause below needs only the
  // raw data and the descriptor, not the message.
  message.Clear();
  if (holdsInvalidUtf8(data, message.GetDescriptor())) return base::Fail(kInvalidUtf8);
  return base::Fail("cannot parse " + message.GetTypeName() + ": invalid wire-format data");
}

base::Result<std::string> PortalEncoding::JSONMarshal(const Message& message) const {
  SilenceProtobufLogs();
  if (auto status = checkSchema(message); !status) return base::Fail(status.error());
  if (!stringsValid(message)) return base::Fail(kInvalidUtf8);
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  // Without this the printer would turn names with underscores into lowerCamelCase.
  options.preserve_proto_field_names = true;
  try {
    auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
    if (!status.ok()) return base::Fail(std::string(status.message()));
  } catch (const std::exception& e) {
    return base::Fail(std::string("cannot encode JSON: ") + e.what());
  }
  return out;
}

base::Status PortalEncoding::JSONUnmarshal(std::string_view data, Message& message) const {
  SilenceProtobufLogs();
  if (auto status = checkSchema(message); !status) return status;
  // Emptied first, so no old field value can show through after the conversion.
  message.Clear();
  try {
    auto status = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(data.data(), data.size()), &message);
    if (!status.ok()) {
      message.Clear();
      return base::Fail(std::string(status.message()));
    }
  } catch (const std::exception& e) {
    message.Clear();
    return base::Fail(std::string("cannot parse JSON: ") + e.what());
  }
  // Checks the decoded strings with the same rule as the binary form, and empties the message so
  // that a rejected string does not stay behind.
  if (!stringsValid(message)) {
    message.Clear();
    return base::Fail(kInvalidUtf8);
  }
  return base::Ok();
}

}  // namespace zembrant::portal
