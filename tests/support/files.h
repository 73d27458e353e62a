#pragma once

// Files for tests: a private temporary directory that goes away with the
// test, and whole-file reads and writes. Header-only and standard library
// only, so that any test or benchmark can use it without linking anything.
// A directory or file that cannot be made is a broken machine, not a test
// result: the process stops with the reason.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zembrant::testsupport {

[[noreturn]] inline void StopForBrokenMachine(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::abort();
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces the file's content.
inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) StopForBrokenMachine("cannot write " + path);
}

// The lines of `text` without their line ends; a last line without one
// counts too.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  // `prefix` starts the directory's name, so that a leftover shows whose it is.
  explicit TempDir(std::string_view prefix = "zembrant-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) StopForBrokenMachine("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` (which may hold slashes) inside the directory.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `content` to `name`, creating the directories on the way and
  // replacing what was there, and returns its path. The file gets what the
  // umask leaves, or `mode`.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string path = Path(name);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    WriteFile(path, content);
    return path;
  }
  std::string Write(std::string_view name, std::string_view content, mode_t mode) const {
    std::string path = Write(name, content);
    if (::chmod(path.c_str(), mode) != 0) StopForBrokenMachine("chmod " + path + ": " + std::strerror(errno));
    return path;
  }
  std::string Read(std::string_view name) const { return ReadFile(Path(name)); }

 private:
  std::string path_;
};

}  // namespace zembrant::testsupport
