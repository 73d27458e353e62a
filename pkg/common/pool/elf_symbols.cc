/*
 * Finds the function that covers an offset in an ELF file. The first lookup of a path loads its
 * symbol table, keeps the functions and sorts them by start; later lookups are a binary search.
 * Empty results are kept too, so a file that could not be read is not tried again. One mutex
 * covers both the map and the loading, so a first lookup holds up the others.
 */
#include "pkg/common/pool/elf_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zembrant::pool {
namespace {

struct Function {
  uint64_t start;
  uint64_t size;
  uint32_t name;  // offset into the string table
};

struct Table {
  std::vector<Function> functions;  // sorted by start
  std::string strings;
};

// Continues after short reads; end of file or an error before all bytes have arrived gives false.
bool readAt(int fd, void* buf, size_t size, uint64_t at) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, size - done, static_cast<off_t>(at + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads .symtab and its string table; an empty table on any inconsistency.
std::unique_ptr<Table> load(const std::string& path) {
  auto table = std::make_unique<Table>();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  Elf64_Ehdr eh;
  // The class and entry size must match before the headers are read straight into Elf64_Shdr, and
  // the limit on the count bounds that allocation.
  bool ok = readAt(fd, &eh, sizeof eh, 0) && std::equal(eh.e_ident, eh.e_ident + SELFMAG, ELFMAG) &&
            eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) &&
            eh.e_shnum > 0 && eh.e_shnum < 4096;
  std::vector<Elf64_Shdr> sections;
  if (ok) {
    sections.resize(eh.e_shnum);
    ok = readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff);
  }
  const Elf64_Shdr* symtab = nullptr;
  if (ok) {
    for (const auto& s : sections) {
      if (s.sh_type == SHT_SYMTAB) symtab = &s;
    }
  }
  // sh_link is the index of the matching string table, so it is checked before use. The size
  // limits keep a damaged header from asking for a huge buffer.
  if (symtab != nullptr && symtab->sh_link < sections.size() && symtab->sh_entsize == sizeof(Elf64_Sym) &&
      symtab->sh_size < (256u << 20)) {
    const Elf64_Shdr& strtab = sections[symtab->sh_link];
    std::vector<Elf64_Sym> symbols(symtab->sh_size / sizeof(Elf64_Sym));
    if (strtab.sh_size < (256u << 20) &&
        readAt(fd, symbols.data(), symbols.size() * sizeof(Elf64_Sym), symtab->sh_offset)) {
      table->strings.resize(strtab.sh_size);
      if (readAt(fd, table->strings.data(), strtab.sh_size, strtab.sh_offset)) {
        for (const auto& sym : symbols) {
          // Undefined functions have the value 0 and are left out. The check on the name keeps its
          // offset inside the string table, which the lookup relies on.
          if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value != 0 && sym.st_name < strtab.sh_size) {
            table->functions.push_back({sym.st_value, sym.st_size, sym.st_name});
          }
        }
        std::sort(table->functions.begin(), table->functions.end(),
                  [](const Function& a, const Function& b) { return a.start < b.start; });
      } else {
        table->strings.clear();
      }
    }
  }
  close(fd);
  return table;
}

}  // namespace

bool LookupElfSymbol(const std::string& path, uint64_t offset, ElfSymbol& out) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Table>> tables;
  std::lock_guard lock(mu);
  auto& table = tables[path];
  if (!table) table = load(path);
  const auto& fns = table->functions;
  // This finds the first function starting after the offset, so the one before it is the
  // candidate. With starts 0x100 and 0x200, offset 0x180 leads to the first and 0x80 to none.
  auto it = std::upper_bound(fns.begin(), fns.end(), offset,
                             [](uint64_t at, const Function& f) { return at < f.start; });
  if (it == fns.begin()) return false;
  --it;
  // The end is exclusive: start 0x100 with size 0x40 covers 0x13f but not 0x140. A symbol of size
  // 0 matches its start alone.
  if (offset >= it->start + std::max<uint64_t>(it->size, 1)) return false;
  out.name = table->strings.c_str() + it->name;
  out.offset_in_symbol = offset - it->start;
  return true;
}

}  // namespace zembrant::pool
