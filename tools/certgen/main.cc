// certgen: throwaway certificates for tests and the demo.
//
//   certgen ca DIR            DIR/ca.crt, DIR/ca.key
//   certgen agent DIR IP...   DIR/agent.crt, DIR/agent.key for these IPs, signed by DIR/ca.*
//   certgen client DIR        DIR/cert.crt, DIR/key.key, signed by DIR/ca.*
//   certgen all DIR IP...     all three
//
// Key files are written with mode 0600.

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
    "  certgen all DIR IP...     all of the above\n";

// Creates or replaces a file. The mode is set twice because open reduces it by the umask and
// ignores it for a file that already exists; fchmod runs before any content is written, so a key
// does not go into a file still carrying wider permissions from before.
base::Status writeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < content.size()) {
    // write may take only part of the data, so `off` advances by what was accepted and the loop
    // sends the rest.
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the cause is kept first.
      int err = errno;
      ::close(fd);
      return base::Fail("write " + path + ": " + std::strerror(err));
    }
    off += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return base::Fail("close " + path + ": " + std::strerror(errno));
  return base::Ok();
}

// The certificate is readable by everyone, the key by its owner alone. If the certificate cannot
// be written, the key is not attempted.
base::Status save(const std::string& dir, const std::string& cert_name, const std::string& key_name,
                  const Issued& issued) {
  if (base::Status s = writeFile(dir + "/" + cert_name, issued.cert_pem, 0644); !s) return s;
  return writeFile(dir + "/" + key_name, issued.key_pem, 0600);
}

base::Result<Issued> loadCA(const std::string& dir) {
  base::Result<std::string> cert = cryptoutil::ReadFile(dir + "/ca.crt");
  if (!cert) return base::Fail(cert.error());
  base::Result<std::string> key = cryptoutil::ReadFile(dir + "/ca.key");
  if (!key) return base::Fail(key.error());
  return Issued{*cert, *key};
}

base::Status run(const std::vector<std::string>& args) {
  if (args.size() < 2) return base::Fail(kUsage);
  const std::string& what = args[0];
  const std::string& dir = args[1];
  // The size check above guarantees two arguments, so begin() + 2 is at most end().
  std::vector<std::string> ips(args.begin() + 2, args.end());
  bool all = what == "all";
  if (!all && what != "ca" && what != "agent" && what != "client") return base::Fail(kUsage);
  // Addresses are required exactly when an agent certificate is made and refused when they would
  // have no use, so a mistyped command fails before a file is touched.
  if ((what == "agent" || all) && ips.empty()) return base::Fail("certgen: agent certificates need IP addresses\n" + std::string(kUsage));
  if ((what == "ca" || what == "client") && !ips.empty()) return base::Fail(kUsage);

  if (what == "ca" || all) {
    base::Result<Issued> ca = NewCA();
    if (!ca) return base::Fail(ca.error());
    if (base::Status s = save(dir, "ca.crt", "ca.key", *ca); !s) return s;
  }
  // The CA is read back from disk even when it was just made, so "all" signs with the same files a
  // later "agent" or "client" run would use. For a plain "ca" this only confirms that both files
  // can be read.
  base::Result<Issued> ca = loadCA(dir);
  if (!ca) return base::Fail(ca.error());
  if (what == "agent" || all) {
    base::Result<Issued> agent = NewAgent(*ca, ips);
    if (!agent) return base::Fail(agent.error());
    if (base::Status s = save(dir, "agent.crt", "agent.key", *agent); !s) return s;
  }
  if (what == "client" || all) {
    base::Result<Issued> client = NewClient(*ca);
    if (!client) return base::Fail(client.error());
    if (base::Status s = save(dir, "cert.crt", "key.key", *client); !s) return s;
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
