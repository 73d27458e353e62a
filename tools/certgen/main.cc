// certgen: throwaway certificates for tests and the demo.
//
//   certgen ca DIR            DIR/ca.crt, DIR/ca.key
//   certgen agent DIR IP...   DIR/agent.crt, DIR/agent.key for these IPs, signed by DIR/ca.*
//   certgen client DIR        DIR/cert.crt, DIR/key.key, signed by DIR/ca.*
//   certgen all DIR IP...     all three
//
// Key files are written with mode 0600. A key or certificate that exists
// already is left alone and the command fails, unless --force is given:
// replacing a CA key silently invalidates every certificate it signed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/common/cryptoutil/read_file.h"
#include "tools/certgen/certgen.h"

namespace zembrant::certgen {
namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  certgen ca DIR            writes DIR/ca.crt and DIR/ca.key\n"
    "  certgen agent DIR IP...   writes DIR/agent.crt and DIR/agent.key for these IP addresses\n"
    "  certgen client DIR        writes DIR/cert.crt and DIR/key.key\n"
    "  certgen all DIR IP...     all of the above\n"
    "Options:\n"
    "  --force                   replace keys and certificates that exist already\n";

// Without `force` the file must not exist (O_EXCL, which also refuses a
// symbolic link in its place).
std::string existsText(const std::string& path) {
  return "certgen: " + path + " exists already; give --force to replace it";
}

// With `force` the old file is removed first, so that a symbolic link in
// its place is replaced, never written through.
base::Status writeFile(const std::string& path, const std::string& content, mode_t mode, bool force) {
  if (force && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail("remove " + path + ": " + std::strerror(errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) return base::Fail(existsText(path));
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail("write " + path + ": " + std::strerror(err));
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) return base::Fail("close " + path + ": " + std::strerror(errno));
  return base::Ok();
}

base::Status save(const std::string& dir, const std::string& cert_name, const std::string& key_name,
                  const Issued& issued, bool force) {
  if (base::Status s = writeFile(dir + "/" + cert_name, issued.cert_pem, 0644, force); !s) return s;
  return writeFile(dir + "/" + key_name, issued.key_pem, 0600, force);
}

// The files a subcommand writes, checked before any is written, so that a
// refusal leaves the directory as it was.
std::vector<std::string> outputsOf(const std::string& what) {
  std::vector<std::string> names;
  if (what == "ca" || what == "all") names.insert(names.end(), {"ca.crt", "ca.key"});
  if (what == "agent" || what == "all") names.insert(names.end(), {"agent.crt", "agent.key"});
  if (what == "client" || what == "all") names.insert(names.end(), {"cert.crt", "key.key"});
  return names;
}

base::Result<Issued> loadCA(const std::string& dir) {
  base::Result<std::string> cert = cryptoutil::ReadFile(dir + "/ca.crt");
  if (!cert) return base::Fail(cert.error());
  base::Result<std::string> key = cryptoutil::ReadFile(dir + "/ca.key");
  if (!key) return base::Fail(key.error());
  return Issued{*cert, *key};
}

base::Status run(std::vector<std::string> args) {
  bool force = false;
  std::erase_if(args, [&force](const std::string& arg) {
    if (arg != "--force") return false;
    force = true;
    return true;
  });
  if (args.size() < 2) return base::Fail(kUsage);
  const std::string& what = args[0];
  const std::string& dir = args[1];
  std::vector<std::string> ips(args.begin() + 2, args.end());
  bool all = what == "all";
  if (!all && what != "ca" && what != "agent" && what != "client") return base::Fail(kUsage);
  if ((what == "agent" || all) && ips.empty()) return base::Fail("certgen: agent certificates need IP addresses\n" + std::string(kUsage));
  if ((what == "ca" || what == "client") && !ips.empty()) return base::Fail(kUsage);

  if (!force) {
    for (const std::string& name : outputsOf(what)) {
      std::string path = dir + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) return base::Fail(existsText(path));
    }
  }

  if (what == "ca" || all) {
    base::Result<Issued> ca = NewCA();
    if (!ca) return base::Fail(ca.error());
    if (base::Status s = save(dir, "ca.crt", "ca.key", *ca, force); !s) return s;
  }
  base::Result<Issued> ca = loadCA(dir);
  if (!ca) return base::Fail(ca.error());
  if (what == "agent" || all) {
    base::Result<Issued> agent = NewAgent(*ca, ips);
    if (!agent) return base::Fail(agent.error());
    if (base::Status s = save(dir, "agent.crt", "agent.key", *agent, force); !s) return s;
  }
  if (what == "client" || all) {
    base::Result<Issued> client = NewClient(*ca);
    if (!client) return base::Fail(client.error());
    if (base::Status s = save(dir, "cert.crt", "key.key", *client, force); !s) return s;
  }
  return base::Ok();
}

}  // namespace
}  // namespace zembrant::certgen

int main(int argc, char** argv) {
  // Skips the program name, so args[0] is the command and args[1] the directory.
  std::vector<std::string> args(argv + 1, argv + argc);
  zembrant::base::Status status = zembrant::certgen::run(args);
  if (!status) {
    std::string text = status.error().Text();
    std::fputs(text.c_str(), stderr);
    // The usage text already ends in a newline while most error messages do not, so one is added
    // only when needed.
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
    return 2;
  }
  return 0;
}
