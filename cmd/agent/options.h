#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "pkg/common/base/result.h"

namespace zembrant::agent {

inline constexpr const char* kDefaultConfigPath = "/etc/zembrant/portal.toml";

// The largest packet a client may send: no request can be larger today.
inline constexpr size_t kMaxRequestLimit = 4 << 20;

// Everything the agent is told, from its configuration file and then its
// command-line flags (a flag wins over the file).
struct Options {
  std::vector<std::string> listen;  // IP addresses; empty means every address of the host
  int port = 1337;
  std::string ca = "/etc/zembrant/portal/ca.crt";     // authorities of client certificates
  std::string cert = "/etc/zembrant/portal/portal.crt";
  std::string key = "/etc/zembrant/portal/portal.key";
  // When not empty, only clients whose certificate names one of these (as
  // its common name or an alternative name; see AdmitClient) may call.
  std::vector<std::string> allowed_clients;
  // When not empty, RunCommand runs only these command names.
  std::vector<std::string> allowed_commands;
  // Unit name patterns the service calls may act on; empty: every
  // ".service" unit and nothing else (see ServiceAllowed).
  std::vector<std::string> allowed_services;
  int max_calls = 64;          // calls served at once; more are refused
  int max_connections = 256;   // connections held at once; more are closed at once
  std::chrono::milliseconds handshake_timeout{5000};
  // From the end of the handshake until the whole request has arrived.
  std::chrono::milliseconds request_timeout{5000};
  // A command's run time, and the wait for a service job. Below the
  // client's 10-second deadline, so that the answer still reaches it.
  std::chrono::milliseconds call_timeout{8000};
  size_t max_output = 1 << 20;  // bytes of a command's output kept
  bool audit_arguments = false;  // arguments may hold secrets: off by default
  std::string ready_file;        // written once listening (for tests and tools)

  // Connections that have not completed the handshake are held apart from
  // max_connections: from startups_begin of them on, a new one is dropped
  // with startups_rate percent, rising to every one at startups_full; a
  // source address holds at most per_source_startups of them; at each
  // listening address apart.
  int startups_begin = 64;
  int startups_rate = 30;
  int startups_full = 256;
  int per_source_startups = 16;
  // From the accept to the client's first byte.
  std::chrono::milliseconds first_byte_timeout{2000};
  // Bytes of a call as read (its request message with its framing).
  size_t max_request = kMaxRequestLimit;
  // The receive buffers of every connection together.
  size_t receive_budget = 32 << 20;
};

// The longest call_timeout accepted, for package upgrades, backups and
// drains. The client's own deadline is 10 seconds unless its --timeout
// raises it: a bound above that needs the client's raised as well.
inline constexpr std::chrono::milliseconds kMaxCallTimeout{3'600'000};
// Under the packet limit of the client's reader (4 MiB), with room to spare.
inline constexpr size_t kMaxOutputLimit = 3 << 20;

// What the command line asked for besides serving.
enum class Request { kServe, kHelp, kVersion };

struct Loaded {
  Request request = Request::kServe;
  Options options;
};

// Reads the configuration file (the one named by --config, which must then
// exist, or kDefaultConfigPath when present) and applies the flags.
base::Result<Loaded> LoadOptions(const std::vector<std::string>& args);

// Applies the text of a configuration file to `options`; `name` is the
// file's name in errors.
base::Status ApplyConfigText(const std::string& text, const std::string& name, Options& options);

// "250ms", "8s", "1.5s" or a bare number of milliseconds.
base::Result<std::chrono::milliseconds> ParseDuration(const std::string& text);

extern const char* const kUsage;

}  // namespace zembrant::agent
