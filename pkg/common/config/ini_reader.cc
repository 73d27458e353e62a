#include "pkg/common/base/text.h"
#include "pkg/common/config/lines.h"
#include "pkg/common/config/reader.h"
#include "pkg/common/config/tree.h"

// INI: "[section]" lines, "key = value" or "key: value" lines, whole-line
// comments starting with ";" or "#" (also after a section name; a value
// keeps every character, so passwords and URLs with ";" or "#" survive). A
// key below a section is stored as
// "section.key" at the top; keys before any section are stored as they are.
// A value in matching double or single quotes loses the quotes. A key given
// twice keeps the later value; a section given twice continues.
namespace zembrant::config {

base::Result<Value> ParseINI(std::string_view text) {
  Value top = Value::MakeTable(Format::kINI);
  LineCursor lines(text);
  std::string_view raw;
  std::string section;
  while (lines.Next(raw)) {
    std::string_view line = base::TrimSpace(raw);
    auto fail = [&](const char* message) {
      return base::Fail("line " + std::to_string(lines.number()) + ": " + message);
    };
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return fail("unterminated section name");
      std::string_view rest = base::TrimSpace(line.substr(close + 1));
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#') return fail("text after the section name");
      section = std::string(base::TrimSpace(line.substr(1, close - 1)));
      if (section.empty()) return fail("empty section name");
      continue;
    }
    size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) return fail("expected key = value");
    std::string_view key = base::TrimSpace(line.substr(0, separator));
    if (key.empty()) return fail("empty key");
    std::string_view value = base::TrimSpace(line.substr(separator + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string name = section.empty() ? std::string(key) : section + "." + std::string(key);
    auto status = InsertKey(top, name, Value::MakeText(Format::kINI, std::string(value)),
                            Duplicates::kLastWins);
    if (!status) return base::Fail(status.error());
  }
  return top;
}

}  // namespace zembrant::config
