// One fuzz target per configuration reader; ZEMBRANT_FUZZ_FORMAT names the
// format. Every input must either fail cleanly or give a tree whose table
// keys are all lower-case and whose nesting stays within kMaxDepth.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/common/config/reader.h"

namespace {

using zembrant::config::Value;

void check(const Value& value, int depth) {
  // Nesting counts tables and lists; a plain value may sit below the deepest.
  bool container = value.kind() == Value::Kind::kTable || value.kind() == Value::Kind::kList;
  if (container && depth > zembrant::config::kMaxDepth) std::abort();
  (void)value.ToText();
  (void)value.ToBool();
  if (value.kind() == Value::Kind::kTable) {
    for (const auto& [key, child] : value.table()) {
      for (char c : key) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
      check(child, depth + 1);
    }
  } else if (value.kind() == Value::Kind::kList) {
    for (const auto& child : value.list()) check(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = zembrant::config::ParseConfig(zembrant::config::Format::ZEMBRANT_FUZZ_FORMAT, text);
  if (tree) {
    if (!tree->is_table()) std::abort();
    check(*tree, 1);
  }
  return 0;
}
