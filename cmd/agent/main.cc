// portal: the agent on every managed server. Serves the portal.Portal
// service over TLS 1.3 to clients with a certificate from the configured CA.
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/agent/audit.h"
#include "cmd/agent/calls.h"
#include "cmd/agent/options.h"
#include "cmd/agent/server.h"
#include "pkg/common/base/open_file_limit.h"
#include "pkg/common/cryptoutil/server_tls.h"
#include "proto/portal/encoding.h"

namespace {

using namespace zembrant;

int fail(const std::string& text) {
  std::fprintf(stderr, "portal: %s\n", text.c_str());
  return 1;
}

// Receive buffers come and go with every connection, hostile ones too: the
// large ones are mapped and given back whole (glibc would otherwise raise
// its threshold after the first is freed and keep them in the heap), and a
// few heaps serve every thread, since a heap per connection thread keeps
// its high-water mark for good.
void returnLargeBuffers() {
  ::mallopt(M_MMAP_THRESHOLD, 64 << 10);
  ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
  auto loaded = agent::LoadOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!loaded) return fail(loaded.error().Text() + " (see portal --help)");
  if (loaded->request == agent::Request::kHelp) {
    std::fputs(agent::kUsage, stdout);
    return 0;
  }
  if (loaded->request == agent::Request::kVersion) {
    std::printf("portal %s\n", ZEMBRANT_VERSION);
    return 0;
  }
  const agent::Options& options = loaded->options;

  // A client hanging up mid-answer must not end the agent; stop signals
  // arrive through a descriptor, so every thread blocks them.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int stop_fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (stop_fd < 0) return fail("signalfd failed");
  // Every connection needs a descriptor, and each command two more.
  (void)base::RaiseOpenFileLimit();
  returnLargeBuffers();
  portal::SilenceProtobufLogs();

  auto tls = cryptoutil::ServerTLSConfig(options.ca, options.cert, options.key);
  if (!tls) return fail(tls.error().Text());
  agent::AuditLog audit(STDERR_FILENO);
  auto server = agent::Server::Start(options, *tls, agent::RealHost(), audit);
  if (!server) return fail(server.error().Text());
  std::string where;
  for (const std::string& a : (*server)->addresses()) where += (where.empty() ? "" : ", ") + a;
  // The agent's own lines go through the audit queue too: a blocked
  // standard error must not hold the agent, not even at its stop.
  audit.Notice("portal: listening on " + where);
  if (!options.ready_file.empty()) {
    std::ofstream ready(options.ready_file, std::ios::trunc);
    ready << where << "\n";
  }
  if (!(*server)->Run(stop_fd)) {
    audit.Notice("portal: stopped with connections still open");
    (void)audit.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    std::_Exit(0);
  }
  audit.Notice("portal: stopped");
  return 0;
}
