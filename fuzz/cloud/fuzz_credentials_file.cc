// Fuzz target: a credentials file, and a token endpoint's answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/zembrant/cloud/credentials.h"
#include "pkg/zembrant/cloud/credentials_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zembrant::cloud;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  // A fixed clock makes the same input give the same result on every run.
  auto now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  auto credentials = ParseCredentialsFile(content, "fuzz.json", ComputeScopes(), now);
  if (!credentials && credentials.error().Text().empty()) __builtin_trap();

  HTTPResponse response;
  // The first byte's low bit picks the status: a body opening with "{" (0x7b) gets 400, one
  // opening with a space (0x20) gets 200.
  response.status = size > 0 && (data[0] & 1) ? 400 : 200;
  response.body = std::string(content);
  auto token = ParseTokenResponse(response, "https://fuzz/token", {"secret"}, now());
  if (token && response.status != 200) __builtin_trap();
  // The word counts as leaked only if the input held it too, since an error's own wording may
  // contain it.
  if (!token && token.error().Text().find("secret") != std::string::npos &&
      content.find("secret") != std::string_view::npos) {
    __builtin_trap();  // a secret never reaches an error
  }
  return 0;
}
