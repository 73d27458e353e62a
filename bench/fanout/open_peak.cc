// open-peak: the most TCP connections of this network namespace open at once
// to a port (connecting, established, or closed only by the far end),
// counted every few milliseconds until it is sent SIGTERM or SIGINT. Each
// new most is written to the output file (one number), so the file holds
// the answer whenever it is read after the signal.
//
//   open-peak --out FILE [--port N] [--every MS]
//
// Run it on cores other than the measured client's: each count walks the
// kernel's socket table.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/fleet-sim/connection_sampler.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

bool writeNumber(const std::string& path, int n) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "%d\n", n);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  int port = 1337, every_ms = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--out") out = argv[i + 1];
    else if (flag == "--port") port = std::atoi(argv[i + 1]);
    else if (flag == "--every") every_ms = std::atoi(argv[i + 1]);
  }
  if (out.empty() || port <= 0 || every_ms <= 0) {
    std::fprintf(stderr, "usage: open-peak --out FILE [--port N] [--every MS]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  int most = 0;
  if (!writeNumber(out, most)) {
    std::fprintf(stderr, "open-peak: cannot write %s\n", out.c_str());
    return 1;
  }
  timespec pause{every_ms / 1000, (every_ms % 1000) * 1000000L};
  while (g_stop == 0) {
    auto n = zembrant::fleetsim::CountOpenConnections(port);
    if (!n) {
      std::fprintf(stderr, "open-peak: %s\n", n.error().Text().c_str());
      return 1;
    }
    if (*n > most) {
      most = *n;
      writeNumber(out, most);
    }
    nanosleep(&pause, nullptr);
  }
  return 0;
}
