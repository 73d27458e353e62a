// Fuzz target: one page of the aggregated instance list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/zembrant/cloud/google_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = zembrant::cloud::ParseInstancePage(body);
  if (page) {
    for (const auto& instance : page->instances) {
      if (instance.Name.size() > size) __builtin_trap();  // nothing is made up
    }
  } else if (page.error().Text().empty()) {
    __builtin_trap();  // every failure says why
  }
  return 0;
}
