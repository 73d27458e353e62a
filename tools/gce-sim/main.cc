// gce-sim: a Compute Engine inventory emulator on a loopback address.
//
//   gce-sim [--listen 127.0.0.1:0] [--project ID] [--instances N] [--page-size N]
//           [--fleet FILE] [--public-base IP|none] [--private-base IP] [--zones N]
//           [--label KEY=VALUE]... [--label-cycle KEY=V1,V2,...]...
//           [--token-expires-in SECONDS] [--request-log FILE]
//           [--fail-page N:STATUS] [--malformed-page N] [--slow-page N:MILLISECONDS]
//           [--write-authorized-user FILE] [--write-service-account FILE]
//           [--port-file FILE]
//
// It prints "gce-sim listening on http://HOST:PORT/" on standard output once
// it serves, and runs until SIGINT or SIGTERM. Point the tool at it with
// gcp.endpoint = that URL, and GOOGLE_APPLICATION_CREDENTIALS at a file
// written by --write-authorized-user or --write-service-account (or set
// GCE_METADATA_HOST=HOST:PORT to use its metadata token endpoint).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "fmt/format.h"
#include "tools/gce-sim/gce_sim.h"
#include "tools/options/options.h"

namespace {

namespace base = zembrant::base;
using zembrant::gcesim::FleetShape;
using zembrant::gcesim::ScriptedPage;
using zembrant::gcesim::SimOptions;

// Every failure in main ends here with status 2, including a failed start or an unwritable file.
// As it never returns, callers may use a result right after checking it.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "gce-sim: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: gce-sim [--listen HOST:PORT] [--project ID] [--instances N] [--page-size N]\n"
               "               [--fleet FILE] [--public-base IP|none] [--private-base IP] [--zones N]\n"
               "               [--label K=V]... [--label-cycle K=V1,V2,...]...\n"
               "               [--token-expires-in S] [--request-log FILE]\n"
               "               [--fail-page N:STATUS] [--malformed-page N] [--slow-page N:MS]\n"
               "               [--write-authorized-user FILE] [--write-service-account FILE]\n"
               "               [--port-file FILE]\n");
  std::exit(2);
}

// Accepts 0 to 100000000, which fits an int; larger input, even beyond long, fails the range
// check. Trailing characters are refused, as in "12x", where `end` stops at the x. Empty text
// needs its own test because strtol would leave `end` at the terminator and return 0. `out` is
// untouched on failure.
base::Status number(const std::string& text, const std::string& flag, int& out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 100000000) return base::Fail(fmt::format("bad number for {}", flag));
  out = static_cast<int>(v);
  return base::Ok();
}

// N:VALUE, two numbers.
base::Status pair(const std::string& text, const std::string& flag, int& first, int& second) {
  // Splits at the first colon: "2:503" gives 2 and 503, while "2:5:3" fails because "5:3" is not a
  // number. `first` may already be set when the second half is refused.
  size_t colon = text.find(':');
  if (colon == std::string::npos) return base::Fail(fmt::format("{} wants N:VALUE", flag));
  if (auto s = number(text.substr(0, colon), flag, first); !s) return s;
  return number(text.substr(colon + 1), flag, second);
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// Credentials are secrets: readable by their owner only, whatever the umask,
// as gcloud writes them.
bool writePrivateFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only when the file is created. An existing file keeps its wider
  // permissions until this call, so it has to come before any content is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take only part of the data, so the loop goes on from `done`. An interrupted call is
  // retried; any other error, or a return of 0, ends the loop as a failure.
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close stands first so that the descriptor is released even when `ok` is already false; its own
  // error counts as a failure too.
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Flags are only collected while parsing; the fleet, the key and the server are made afterwards,
// so the order of flags such as --instances and --label does not matter.
int main(int argc, char** argv) {
  SimOptions options;
  FleetShape shape;
  std::string fleet_file, port_file, authorized_user_file, service_account_file;
  // Records that --instances was given at all. Without it no fleet is generated, and the emulator
  // serves the --fleet file or an empty inventory.
  bool generate = false;
  // The returned handler keeps a reference to `out`, so each target must outlive parser.Parse.
  auto text = [](std::string& out) {
    return [&out](const std::string& v) {
      out = v;
      return base::Ok();
    };
  };
  auto numberOf = [](const std::string& flag, int& out) {
    return [&out, flag](const std::string& v) { return number(v, flag, out); };
  };
  zembrant::tooloptions::Parser parser;
  parser.Value("--listen", [&](const std::string& v) -> base::Status {
    size_t colon = v.rfind(':');
    if (colon == std::string::npos) return base::Fail("--listen wants HOST:PORT");
    options.listen_host = v.substr(0, colon);
    return number(v.substr(colon + 1), "--listen", options.port);
  });
  parser.Value("--project", text(options.project));
  parser.Value("--instances", [&](const std::string& v) {
    generate = true;
    return number(v, "--instances", shape.count);
  });
  parser.Value("--page-size", [&](const std::string& v) -> base::Status {
    if (auto s = number(v, "--page-size", options.page_size); !s) return s;
    // number() lets 0 through, so it is raised to 1 here.
    options.page_size = std::max(1, options.page_size);
    return base::Ok();
  });
  parser.Value("--fleet", text(fleet_file));
  parser.Value("--public-base", [&](const std::string& v) {
    shape.public_base = v == "none" ? "" : v;
    return base::Ok();
  });
  parser.Value("--private-base", text(shape.private_base));
  parser.Value("--zones", numberOf("--zones", shape.zones));
  for (const char* name : {"--label", "--label-cycle"}) {
    // `flag` is a copy made for each handler because the handlers run during Parse, after the loop
    // variable is gone.
    parser.Value(name, [&, flag = std::string(name)](const std::string& v) -> base::Status {
      // The first "=" separates, so a value may contain more of them: "a=b=c" gives key "a" and
      // value "b=c". Repeating a key replaces its earlier value.
      size_t eq = v.find('=');
      if (eq == std::string::npos) return base::Fail(flag + " wants KEY=VALUE");
      std::string key = v.substr(0, eq), rest = v.substr(eq + 1);
      if (flag == "--label") {
        shape.labels[key] = rest;
        return base::Ok();
      }
      std::vector<std::string> values;
      // For "prod,dev" the first pass takes "prod" and moves `start` to 5; the second finds no
      // comma, and substr clamps the huge length to the end, giving "dev". Empty pieces are kept,
      // so the list has at least one value, as the i % size lookup requires.
      for (size_t start = 0;;) {
        size_t comma = rest.find(',', start);
        values.push_back(rest.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      shape.cycled_labels[key] = values;
      return base::Ok();
    });
  }
  parser.Value("--token-expires-in", numberOf("--token-expires-in", options.token_expires_in));
  parser.Value("--request-log", text(options.request_log_path));
  parser.Value("--fail-page", [&](const std::string& v) -> base::Status {
    int page = 0, status = 0;
    if (auto s = pair(v, "--fail-page", page, status); !s) return s;
    ScriptedPage p;
    p.status = status;
    // Doubled braces are fmt's escape for literal ones. "2:503" yields code 503 and "simulated
    // failure of page 2", the text that a client can report.
    p.body = fmt::format(R"({{"error":{{"code":{},"message":"simulated failure of page {}","status":"UNAVAILABLE"}}}})",
                         status, page);
    // Assigns the whole page, so a later --malformed-page or --slow-page for the same number
    // replaces this one instead of combining with it.
    options.scripted_pages[page] = p;
    return base::Ok();
  });
  parser.Value("--malformed-page", [&](const std::string& v) -> base::Status {
    int page = 0;
    if (auto s = number(v, "--malformed-page", page); !s) return s;
    ScriptedPage p;
    // JSON cut off in the middle, sent with the default status 200, so that a client gets past its
    // status check and fails in parsing.
    p.body = "{\"items\": {\"zones/x\": {\"instances\": [";
    options.scripted_pages[page] = p;
    return base::Ok();
  });
  parser.Value("--slow-page", [&](const std::string& v) -> base::Status {
    int page = 0, ms = 0;
    if (auto s = pair(v, "--slow-page", page, ms); !s) return s;
    ScriptedPage p;
    p.delay = std::chrono::milliseconds(ms);
    options.scripted_pages[page] = p;
    return base::Ok();
  });
  parser.Value("--write-authorized-user", text(authorized_user_file));
  parser.Value("--write-service-account", text(service_account_file));
  parser.Value("--port-file", text(port_file));
  // Help is reported as a parse failure, so it takes the same way out through usage() with status
  // 2.
  for (const char* name : {"--help", "-h"}) parser.Switch(name, [] { return base::Fail("help"); });
  parser.Others([](const std::string& word) { return base::Fail("unknown flag " + word); });
  if (auto parsed = parser.Parse(argc, argv); !parsed) usage(parsed.error().Text());
  if (!fleet_file.empty()) {
    auto fleet = zembrant::gcesim::LoadFleet(fleet_file);
    if (!fleet) usage(fleet.error().Text());
    options.instances = std::move(*fleet);
  }
  // Generated instances are appended after those from --fleet, so the two flags can be combined.
  if (generate) {
    auto more = zembrant::gcesim::GenerateFleet(shape);
    options.instances.insert(options.instances.end(), more.begin(), more.end());
  }
  zembrant::gcesim::RsaKeyPair key;
  if (!service_account_file.empty()) {
    auto generated = zembrant::gcesim::GenerateRsaKeyPair();
    if (!generated) usage(generated.error().Text());
    key = *generated;
    // Has to be set before the options are copied and handed to Start, as the token endpoint
    // checks JWTs against this key.
    options.service_account_public_key_pem = key.public_key_pem;
  }
  // The signals are taken by sigwait on this thread only; every server
  // thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must precede Start: a server thread created with these signals unblocked could receive one and
  // its default action would end the process. A signal that arrives before sigwait stays pending
  // and is not lost.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Start consumes `options`, while the credentials files below still need the same client and
  // account values.
  SimOptions kept = options;
  auto sim = zembrant::gcesim::GceSim::Start(std::move(options));
  if (!sim) usage(sim.error().Text());
  // Credentials files are written only after Start because they point at the running emulator, and
  // with port 0 the real port is not known earlier.
  if (!authorized_user_file.empty() &&
      !writePrivateFile(authorized_user_file, zembrant::gcesim::AuthorizedUserFile(**sim, kept))) {
    usage("cannot write " + authorized_user_file);
  }
  if (!service_account_file.empty() &&
      !writePrivateFile(service_account_file, zembrant::gcesim::ServiceAccountFile(**sim, kept, key))) {
    usage("cannot write " + service_account_file);
  }
  if (!port_file.empty() && !writeFile(port_file, std::to_string((*sim)->port()) + "\n")) {
    usage("cannot write " + port_file);
  }

  // Comes after all the files are written, so whoever waits for this line can open them at once.
  std::printf("gce-sim listening on %s\n", (*sim)->endpoint().c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a waiting parent
  // process would not see the line.
  std::fflush(stdout);
  int signal_number = 0;
  // Blocks this thread until SIGINT or SIGTERM, while the server's own threads answer requests.
  sigwait(&stop_signals, &signal_number);
  (*sim)->Stop();
  return 0;
}
