#include "pkg/common/config/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Only regular files are read: opening without blocking and refusing FIFOs
// and devices keeps a path such as a named pipe from stalling start-up.
base::Result<std::string> readRegularFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return base::Fail(errnoText("open"));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(errnoText("stat"));
  if (S_ISDIR(st.st_mode)) return base::Fail("is a directory");
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return base::Fail("file too large");
  std::string content;
  content.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  // The size may change while reading; never read past the limit.
  while (true) {
    if (filled == content.size()) {
      if (content.size() > kMaxFileSize) return base::Fail("file too large");
      content.resize(content.size() + 4096);
    }
    ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(errnoText("read"));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  content.resize(filled);
  if (content.size() > kMaxFileSize) return base::Fail("file too large");
  return content;
}

}  // namespace

std::optional<Format> FormatForPath(std::string_view path) {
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
  if (!format) return base::Fail("unsupported configuration file type");
  auto content = readRegularFile(path);
  if (!content) return base::Fail(content.error());
  return ParseConfig(*format, *content);
}

}  // namespace zembrant::config
