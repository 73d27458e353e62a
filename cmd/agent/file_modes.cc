#include "cmd/agent/file_modes.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace zembrant::agent {
namespace {

base::Status checkOne(const std::string& path, const struct stat& st, bool secret, uid_t owner) {
  if (st.st_uid != 0 && st.st_uid != owner) {
    return base::Fail(fmt::format("{}: owned by user {}, not by root or the agent's user; the agent does not trust it",
                                  path, st.st_uid));
  }
  mode_t mode = st.st_mode & 07777;
  bool sticky_root_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root_dir) {
    return base::Fail(fmt::format("{}: mode {:04o} lets group or others write it; the agent does not trust it "
                                  "(chmod go-w {})", path, mode, path));
  }
  if (secret && (st.st_mode & S_IROTH) != 0) {
    return base::Fail(fmt::format("{}: mode {:04o} lets others read the private key (chmod o-r {})", path, mode, path));
  }
  return base::Ok();
}

// `path` and every directory above it, up to the root.
base::Status checkChain(const std::filesystem::path& path, bool secret, uid_t owner) {
  std::filesystem::path at = path;
  bool first = true;
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) {
      if (first && errno == ENOENT) return base::Ok();
      return base::Fail(fmt::format("{}: {}", at.string(), std::strerror(errno)));
    }
    if (auto s = checkOne(at.string(), st, first && secret, owner); !s) return s;
    if (at == at.root_path() || !at.has_parent_path() || at.parent_path() == at) return base::Ok();
    at = at.parent_path();
    first = false;
  }
}

}  // namespace

base::Status CheckFileMode(const std::string& path, bool secret, uid_t owner) {
  std::error_code ec;
  std::filesystem::path given = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return base::Fail(fmt::format("{}: {}", path, ec.message()));
  // The directories the name passes through, and, when links lead
  // elsewhere, those of the file itself.
  if (auto s = checkChain(given, secret, owner); !s) return s;
  char real[PATH_MAX];
  if (::realpath(given.c_str(), real) != nullptr && given != real) return checkChain(real, secret, owner);
  return base::Ok();
}

base::Status CheckFileModes(const std::string& config, const Options& options) {
  const uid_t owner = ::geteuid();
  if (!config.empty()) {
    if (auto s = CheckFileMode(config, false, owner); !s) return s;
  }
  if (auto s = CheckFileMode(options.key, true, owner); !s) return s;
  if (auto s = CheckFileMode(options.cert, false, owner); !s) return s;
  return CheckFileMode(options.ca, false, owner);
}

}  // namespace zembrant::agent
