#pragma once

#include <cstdint>
#include <string>

namespace zembrant::pool {

// Names a code address from the full symbol table of the ELF file it was
// loaded from, which knows the functions the dynamic symbol table omits
// (internal ones, cold clones). `offset` is the address minus the module's
// load base. Empty when the file has no such table or no function covers the
// address. Tables are read once per file and kept; thread-safe.
struct ElfSymbol {
  std::string name;  // as stored (mangled)
  uint64_t offset_in_symbol = 0;
};
bool LookupElfSymbol(const std::string& path, uint64_t offset, ElfSymbol& out);

}  // namespace zembrant::pool
