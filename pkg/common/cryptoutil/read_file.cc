#include "pkg/common/cryptoutil/read_file.h"

#include <sys/stat.h>

#include <cstring>

#include "pkg/common/base/file_io.h"
#include "pkg/common/cryptoutil/endpoint.h"

namespace zembrant::cryptoutil {
namespace {

base::Error systemError(const char* op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  auto content = base::ReadFileBounded(path, kMaxPemFileSize);
  if (content) return std::move(*content);
  using Kind = base::FileReadError::Kind;
  const base::FileReadError& failure = content.error();
  switch (failure.kind) {
    case Kind::kOpen:
      return base::Fail(systemError("open", path, failure.error_number));
    case Kind::kStat:
      return base::Fail(systemError("stat", path, failure.error_number));
    case Kind::kNotRegular:
      return base::Fail("read " + path + ": not a regular file");
    case Kind::kTooLarge:
      return base::Fail("read " + path + ": file is larger than 16 MiB");
    case Kind::kDirectory:
    case Kind::kRead:
      break;
  }
  return base::Fail(systemError("read", path, failure.error_number));
}

unsigned ReadableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace zembrant::cryptoutil
