/*
 * Turns a path or a block of text into a tree of configuration values by choosing one reader per
 * format. ReadConfigFile settles the format from the name first, then loads the bytes and hands
 * them to ParseConfig, which checks the encoding and dispatches. A failure at one stage ends the
 * read and comes back as an error result, and no state is kept between calls.
 */
#include "pkg/common/config/reader.h"

#include <cstring>

#include "pkg/common/base/file_io.h"
#include "pkg/common/base/text.h"

namespace zembrant::config {

namespace {

struct ExtensionFormat {
  std::string_view extension;
  Format format;
};

constexpr ExtensionFormat kExtensions[] = {
    {"toml", Format::kTOML},         {"json", Format::kJSON},
    {"yaml", Format::kYAML},         {"yml", Format::kYAML},
    {"hcl", Format::kHCL},           {"tfvars", Format::kHCL},
    {"ini", Format::kINI},           {"properties", Format::kProperties},
    {"props", Format::kProperties},  {"prop", Format::kProperties},
    {"dotenv", Format::kDotenv},     {"env", Format::kDotenv},
};

// Only regular files are read: opening without blocking and refusing FIFOs
// and devices keeps a path such as a named pipe from stalling start-up.
base::Result<std::string> readRegularFile(const std::string& path) {
  auto content = base::ReadFileBounded(path, kMaxFileSize);
  if (content) return std::move(*content);
  using Kind = base::FileReadError::Kind;
  const base::FileReadError& failure = content.error();
  // kOpen, kStat and kRead come with an error number for strerror to put into words, and the
  // prefix tells which step failed. The other three kinds explain themselves.
  switch (failure.kind) {
    case Kind::kOpen:
      return base::Fail(std::string("open: ") + std::strerror(failure.error_number));
    case Kind::kStat:
      return base::Fail(std::string("stat: ") + std::strerror(failure.error_number));
    case Kind::kDirectory:
      return base::Fail("is a directory");
    case Kind::kNotRegular:
      return base::Fail("not a regular file");
    case Kind::kTooLarge:
      return base::Fail("file too large");
    case Kind::kRead:
      break;
  }
  return base::Fail(std::string("read: ") + std::strerror(failure.error_number));
}

}  // namespace

std::optional<Format> FormatForPath(std::string_view path) {
  // The directory part is cut off first, so "dir.toml/config" has no extension rather than
  // "toml/config". A leading dot counts: ".env" gives "env".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  for (const auto& entry : kExtensions) {
    if (entry.extension == extension) return entry.format;
  }
  return std::nullopt;
}

base::Result<Value> ParseConfig(Format format, std::string_view text) {
  // The mark is itself valid UTF-8, so the encoding check would let it through and it could end up
  // in the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!base::IsValidUtf8(text)) return base::Fail("invalid UTF-8");
  switch (format) {
    case Format::kTOML:
      return ParseTOML(text);
    case Format::kJSON:
      return ParseJSON(text);
    case Format::kYAML:
      return ParseYAML(text);
    case Format::kHCL:
      return ParseHCL(text);
    case Format::kINI:
      return ParseINI(text);
    case Format::kProperties:
      return ParseProperties(text);
    case Format::kDotenv:
      return ParseDotenv(text);
  }
  return base::Fail("unknown format");
}

base::Result<Value> ReadConfigFile(const std::string& path) {
  if (path.empty()) return base::Fail("no configuration file named");
  auto format = FormatForPath(path);
  // Refused before the disk is touched, so "settings.conf" gives this error whether or not it
  // exists.
  if (!format) return base::Fail("unsupported configuration file type");
  auto content = readRegularFile(path);
  if (!content) return base::Fail(content.error());
  return ParseConfig(*format, *content);
}

}  // namespace zembrant::config
