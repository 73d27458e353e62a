// Message decoding of every portal message from untrusted bytes: decoding
// either fails cleanly or yields a message that encodes again (its strings
// are UTF-8) and decodes to the same thing.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"

namespace {

namespace pp = zembrant::portal;

template <typename M>
void roundTrip(std::string_view input) {
  M message;
  if (!pp::kPortalEncoding.Unmarshal(input, message)) return;
  auto bytes = pp::kPortalEncoding.Marshal(message);
  if (!bytes) std::abort();
  M again;
  if (!pp::kPortalEncoding.Unmarshal(*bytes, again)) std::abort();
  auto bytes_again = pp::kPortalEncoding.Marshal(again);
  if (!bytes_again || *bytes_again != *bytes) std::abort();
  auto json = pp::kPortalEncoding.JSONMarshal(message);
  if (!json) std::abort();
  M from_json;
  (void)pp::kPortalEncoding.JSONUnmarshal(*json, from_json);
  (void)pp::kPortalEncoding.JSONUnmarshal(input, from_json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip<pp::CommandRequest>(input);
  roundTrip<pp::CommandResponse>(input);
  roundTrip<pp::ServiceRequest>(input);
  roundTrip<pp::ServiceResponse>(input);
  roundTrip<pp::ServiceStatusResponse>(input);
  roundTrip<pp::CPUusageRequest>(input);
  roundTrip<pp::CPUusageResponse>(input);
  pp::CommandResponse r;
  if (pp::kPortalEncoding.Unmarshal(input, r)) (void)pp::StateText(r.state());
  return 0;
}
