#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"
#include "pkg/common/config/value.h"

// Reading a configuration file into a tree of tables. Every reader returns
// the top table of the file with all table keys lower-cased, or an error
// for any syntax error: a failed read yields no values at all.
namespace zembrant::config {

// Larger files are refused before they are parsed, which bounds the time
// (about 1.5 s for the slowest reader, YAML) and memory (a few hundred MB at
// worst) a read can take; configuration files are a few kilobytes.
inline constexpr size_t kMaxFileSize = 4 << 20;

// The format named by the text after the last "." of the last path element,
// compared case-sensitively; none for a name without a known extension.
std::optional<Format> FormatForPath(std::string_view path);

// Parses a whole file's text. The text must be UTF-8; a leading byte order
// mark is skipped.
base::Result<Value> ParseConfig(Format format, std::string_view text);

// Reads the regular file at `path` (at most kMaxFileSize bytes) in the format
// of its extension. The error says why, in the reader's own words and with
// the line (and column, where the reader knows it) of a syntax error; the
// caller knows the path.
base::Result<Value> ReadConfigFile(const std::string& path);

// The readers; ParseConfig checks the encoding and calls them.
base::Result<Value> ParseTOML(std::string_view text);
base::Result<Value> ParseJSON(std::string_view text);
base::Result<Value> ParseYAML(std::string_view text);
base::Result<Value> ParseHCL(std::string_view text);
base::Result<Value> ParseINI(std::string_view text);
base::Result<Value> ParseProperties(std::string_view text);
base::Result<Value> ParseDotenv(std::string_view text);

}  // namespace zembrant::config
