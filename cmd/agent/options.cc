#include "cmd/agent/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "cmd/agent/client_allow_list.h"
#include "cmd/agent/file_modes.h"
#include "cmd/agent/unit_name.h"
#include "pkg/common/base/file_io.h"

namespace zembrant::agent {

const char* const kUsage =
    "Usage: portal [options]\n"
    "\n"
    "Serves the portal.Portal service on port 1337 over TLS 1.3 to clients whose\n"
    "certificate chains to the CA file.\n"
    "\n"
    "Options (each overrides the configuration file):\n"
    "  --config FILE             configuration file (default /etc/zembrant/portal.toml,\n"
    "                            read when present; an empty FILE reads none)\n"
    "  --listen IP               an address to listen on (repeatable; default: every\n"
    "                            address of the host)\n"
    "  --port N                  port (default 1337)\n"
    "  --ca FILE                 authorities of client certificates\n"
    "  --cert FILE               the agent's certificate chain, leaf first\n"
    "  --key FILE                the agent's private key\n"
    "  --allow-client NAME       only this client (certificate common name or\n"
    "                            alternative name) may call (repeatable); cn:, dns:,\n"
    "                            email:, uri: or ip: before NAME: that kind only\n"
    "  --allow-command NAME      RunCommand runs only this command (repeatable)\n"
    "  --allow-service PATTERN   service calls act only on matching units (repeatable;\n"
    "                            default: every .service unit and nothing else)\n"
    "  --max-calls N             calls served at once (default 64)\n"
    "  --max-connections N       connections held at once (default 256)\n"
    "  --handshake-timeout D     bound of the TLS handshake (default 5s)\n"
    "  --request-timeout D       bound for the request to arrive (default 5s)\n"
    "  --call-timeout D          bound of a command or a service job (default 8s,\n"
    "                            at most 3600s)\n"
    "  --max-output BYTES        output of a command kept (default 1048576)\n"
    "  --audit-arguments[=BOOL]  write command arguments into the audit lines\n"
    "  --ready-file FILE         write a line to FILE once listening\n"
    "  --max-startups B:R:F      connections before their handshake: from B on, drop\n"
    "                            R percent of new ones, rising to all at F\n"
    "                            (default 64:30:256)\n"
    "  --per-source-startups N   of those, from one address (default 16); both\n"
    "                            limits hold at each listening address\n"
    "  --first-byte-timeout D    bound for a client's first byte (default 2s)\n"
    "  --max-request BYTES       size of a call's request as read (default and most\n"
    "                            4194304)\n"
    "  --receive-budget BYTES    receive buffers of all connections together\n"
    "                            (default 33554432)\n"
    "  --help, --version\n";

namespace {

base::Result<long long> parseNumber(const std::string& text, long long low, long long high, const std::string& what) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
    return base::Fail(fmt::format("{}: {:?} is not a number from {} to {}", what, text, low, high));
  }
  return v;
}

// Stores a parsed flag value, or passes its error on.
template <typename T, typename U>
base::Status take(base::Result<U> parsed, T& target) {
  if (!parsed) return base::Fail(parsed.error());
  target = static_cast<T>(*parsed);
  return base::Ok();
}

// Enough for a request of a few hundred kilobytes with the reader's slack.
constexpr size_t kMinReceiveBudget = 1 << 20;

base::Status checkOptions(const Options& o) {
  if (o.port < 1 || o.port > 65535) return base::Fail(fmt::format("port {} is out of range", o.port));
  if (o.max_calls < 1) return base::Fail("max-calls must be at least 1");
  if (o.max_connections < o.max_calls) return base::Fail("max-connections must be at least max-calls");
  if (o.call_timeout > kMaxCallTimeout || o.call_timeout.count() <= 0) {
    return base::Fail("call-timeout must be above 0 and at most 3600s (one hour)");
  }
  if (o.handshake_timeout.count() <= 0 || o.request_timeout.count() <= 0) {
    return base::Fail("timeouts must be above 0");
  }
  if (o.max_output == 0 || o.max_output > kMaxOutputLimit) {
    return base::Fail(fmt::format("max-output must be from 1 to {} bytes", kMaxOutputLimit));
  }
  if (o.startups_begin < 1 || o.startups_begin > o.startups_full || o.startups_rate < 0 || o.startups_rate > 100) {
    return base::Fail("max-startups must be BEGIN:RATE:FULL with 1 <= BEGIN <= FULL and a RATE from 0 to 100");
  }
  if (o.first_byte_timeout.count() <= 0) return base::Fail("timeouts must be above 0");
  if (o.receive_budget < kMinReceiveBudget) {
    return base::Fail(fmt::format("receive-budget must be at least {} bytes", kMinReceiveBudget));
  }
  if (o.ca.empty() || o.cert.empty() || o.key.empty()) return base::Fail("ca, cert and key must be set");
  for (const std::string& entry : o.allowed_clients) {
    if (auto s = CheckClientEntry(entry); !s) return s;
  }
  for (const std::string& pattern : o.allowed_services) {
    if (auto p = ServicePattern(pattern); !p) return base::Fail(p.error());
  }
  return base::Ok();
}

// Reads a small regular file; anything else (a pipe, a device) is refused.
// The path is examined first so that a missing one is named by its cause;
// the read itself never blocks on what replaced the file since.
base::Result<std::string> readConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(fmt::format("{}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return base::Fail(path + ": not a regular file");
  constexpr size_t kMaxConfigFileSize = 1 << 20;
  auto content = base::ReadFileBounded(path, kMaxConfigFileSize);
  if (content) return std::move(*content);
  using Kind = base::FileReadError::Kind;
  switch (content.error().kind) {
    case Kind::kTooLarge:
      return base::Fail(path + ": larger than 1 MiB");
    case Kind::kDirectory:
    case Kind::kNotRegular:
      return base::Fail(path + ": not a regular file");
    case Kind::kOpen:
    case Kind::kStat:
    case Kind::kRead:
      break;
  }
  return base::Fail(path + ": cannot be read");
}

// "BEGIN:RATE:FULL" (or a bare "FULL", as "FULL:100:FULL").
base::Status parseStartups(const std::string& text, Options& o) {
  std::vector<long long> parts;
  std::string_view rest = text;
  for (;;) {
    size_t colon = rest.find(':');
    auto v = parseNumber(std::string(rest.substr(0, colon)), 0, 100000, "max-startups");
    if (!v) return base::Fail(fmt::format("max-startups: {:?} is not BEGIN:RATE:FULL", text));
    parts.push_back(*v);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() == 1) parts = {parts[0], 100, parts[0]};
  if (parts.size() != 3) return base::Fail(fmt::format("max-startups: {:?} is not BEGIN:RATE:FULL", text));
  o.startups_begin = static_cast<int>(parts[0]);
  o.startups_rate = static_cast<int>(parts[1]);
  o.startups_full = static_cast<int>(parts[2]);
  return base::Ok();
}

base::Result<std::vector<std::string>> stringList(const toml::node& node, const std::string& key) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return base::Fail(key + " must be a list of texts");
  std::vector<std::string> out;
  for (const toml::node& item : *array) {
    auto text = item.value<std::string>();
    if (!text) return base::Fail(key + " must be a list of texts");
    out.push_back(*text);
  }
  return out;
}

base::Result<long long> integer(const toml::node& node, const std::string& key, long long low, long long high) {
  auto v = node.value<int64_t>();
  if (!node.is_integer() || !v || *v < low || *v > high) {
    return base::Fail(fmt::format("{} must be a whole number from {} to {}", key, low, high));
  }
  return *v;
}

base::Result<std::chrono::milliseconds> duration(const toml::node& node, const std::string& key) {
  // A bare number is milliseconds, with the bounds of a written duration.
  std::optional<std::string> text;
  if (node.is_integer()) {
    text = std::to_string(*node.value<int64_t>());
  } else {
    text = node.value<std::string>();
  }
  if (!text) return base::Fail(key + " must be a duration such as \"8s\" or \"500ms\"");
  auto d = ParseDuration(*text);
  if (!d) return base::Fail(key + ": " + d.error().Text());
  return *d;
}

// A boolean flag: alone it is true; with "=true" or "=false" it is that.
base::Result<bool> boolean(const std::string& flag, const std::optional<std::string>& inline_value) {
  if (!inline_value || *inline_value == "true") return true;
  if (*inline_value == "false") return false;
  return base::Fail(fmt::format("{}: {:?} is not true or false", flag, *inline_value));
}

}  // namespace

base::Result<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  std::string number = text;
  double scale = 1;
  if (text.ends_with("ms")) {
    number = text.substr(0, text.size() - 2);
  } else if (text.ends_with("s")) {
    number = text.substr(0, text.size() - 1);
    scale = 1000;
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(number.c_str(), &end);
  if (number.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0 || v * scale > 1e9) {
    return base::Fail(fmt::format("{:?} is not a duration such as \"8s\" or \"500ms\"", text));
  }
  return std::chrono::milliseconds(static_cast<long long>(std::llround(v * scale)));
}

base::Status ApplyConfigText(const std::string& text, const std::string& name, Options& o) {
  toml::table table;
  try {
    table = toml::parse(std::string_view(text), std::string_view(name));
  } catch (const toml::parse_error& e) {
    return base::Fail(fmt::format("{}:{}:{}: {}", name, e.source().begin.line, e.source().begin.column,
                                  e.description()));
  }
  for (const auto& [k, node] : table) {
    const std::string key(k.str());
    auto fail = [&](const base::Error& e) { return base::Fail(name + ": " + e.Text()); };
    auto text = [&](std::string& out) -> base::Status {
      auto v = node.value<std::string>();
      if (!node.is_string() || !v) return base::Fail(name + ": " + key + " must be a text");
      out = *v;
      return base::Ok();
    };
    base::Status s = base::Ok();
    if (key == "listen" || key == "allowed-clients" || key == "allowed-commands") {
      auto list = stringList(node, key);
      if (!list) return fail(list.error());
      (key == "listen" ? o.listen : key == "allowed-clients" ? o.allowed_clients : o.allowed_commands) = *list;
    } else if (key == "allowed-services") {
      auto list = stringList(node, key);
      if (!list) return fail(list.error());
      o.allowed_services = *list;
    } else if (key == "ca") {
      s = text(o.ca);
    } else if (key == "cert") {
      s = text(o.cert);
    } else if (key == "key") {
      s = text(o.key);
    } else if (key == "port" || key == "max-calls" || key == "max-connections") {
      auto v = integer(node, key, 1, key == "port" ? 65535 : 100000);
      if (!v) return fail(v.error());
      (key == "port" ? o.port : key == "max-calls" ? o.max_calls : o.max_connections) = static_cast<int>(*v);
    } else if (key == "max-output") {
      auto v = integer(node, key, 1, kMaxOutputLimit);
      if (!v) return fail(v.error());
      o.max_output = static_cast<size_t>(*v);
    } else if (key == "handshake-timeout" || key == "request-timeout" || key == "call-timeout") {
      auto d = duration(node, key);
      if (!d) return fail(d.error());
      (key == "handshake-timeout" ? o.handshake_timeout
       : key == "request-timeout" ? o.request_timeout
                                  : o.call_timeout) = *d;
    } else if (key == "audit-arguments") {
      auto v = node.value<bool>();
      if (!node.is_boolean() || !v) return base::Fail(name + ": audit-arguments must be true or false");
      o.audit_arguments = *v;
    } else if (key == "max-startups") {
      std::string v;
      s = text(v);
      if (s) s = parseStartups(v, o);
      if (!s) return fail(s.error());
    } else if (key == "per-source-startups") {
      auto v = integer(node, key, 1, 100000);
      if (!v) return fail(v.error());
      o.per_source_startups = static_cast<int>(*v);
    } else if (key == "first-byte-timeout") {
      auto d = duration(node, key);
      if (!d) return fail(d.error());
      o.first_byte_timeout = *d;
    } else if (key == "max-request" || key == "receive-budget") {
      auto v = integer(node, key, 1, key == "max-request" ? static_cast<long long>(kMaxRequestLimit) : 1LL << 40);
      if (!v) return fail(v.error());
      (key == "max-request" ? o.max_request : o.receive_budget) = static_cast<size_t>(*v);
    } else {
      return base::Fail(fmt::format("{}: unknown key {:?}", name, key));
    }
    if (!s) return s;
  }
  return base::Ok();
}

base::Result<Loaded> LoadOptions(const std::vector<std::string>& args) {
  Loaded loaded;
  Options& o = loaded.options;
  // The configuration file first, so that flags override it.
  std::string config;
  bool config_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      config = args[i + 1];
      config_given = true;
    } else if (args[i].starts_with("--config=")) {
      config = args[i].substr(9);
      config_given = true;
    }
  }
  if (!config_given) {
    struct stat st {};
    if (::stat(kDefaultConfigPath, &st) == 0) config = kDefaultConfigPath;
  }
  if (!config.empty()) {
    auto text = readConfigFile(config);
    if (!text) return base::Fail(text.error());
    if (auto s = ApplyConfigText(*text, config, o); !s) return base::Fail(s.error());
  }

  bool listen_from_flags = false, clients_from_flags = false, commands_from_flags = false;
  bool services_from_flags = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    if (size_t eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    auto value = [&]() -> base::Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return base::Fail(flag + " needs a value");
      return args[++i];
    };
    auto number = [&](long long low, long long high) -> base::Result<long long> {
      auto v = value();
      if (!v) return base::Fail(v.error());
      return parseNumber(*v, low, high, flag);
    };
    auto time = [&]() -> base::Result<std::chrono::milliseconds> {
      auto v = value();
      if (!v) return base::Fail(v.error());
      auto d = ParseDuration(*v);
      if (!d) return base::Fail(flag + ": " + d.error().Text());
      return d;
    };
    base::Status taken = base::Ok();
    if (flag == "--help" || flag == "-h") {
      loaded.request = Request::kHelp;
      return loaded;
    } else if (flag == "--version") {
      loaded.request = Request::kVersion;
      return loaded;
    } else if (flag == "--config") {
      taken = take(value(), config);
    } else if (flag == "--listen") {
      if (!listen_from_flags) o.listen.clear();
      listen_from_flags = true;
      taken = take(value(), o.listen.emplace_back());
    } else if (flag == "--allow-client") {
      if (!clients_from_flags) o.allowed_clients.clear();
      clients_from_flags = true;
      taken = take(value(), o.allowed_clients.emplace_back());
    } else if (flag == "--allow-command") {
      if (!commands_from_flags) o.allowed_commands.clear();
      commands_from_flags = true;
      taken = take(value(), o.allowed_commands.emplace_back());
    } else if (flag == "--allow-service") {
      if (!services_from_flags) o.allowed_services.clear();
      services_from_flags = true;
      taken = take(value(), o.allowed_services.emplace_back());
    } else if (flag == "--port") {
      taken = take(number(1, 65535), o.port);
    } else if (flag == "--ca") {
      taken = take(value(), o.ca);
    } else if (flag == "--cert") {
      taken = take(value(), o.cert);
    } else if (flag == "--key") {
      taken = take(value(), o.key);
    } else if (flag == "--max-calls") {
      taken = take(number(1, 100000), o.max_calls);
    } else if (flag == "--max-connections") {
      taken = take(number(1, 100000), o.max_connections);
    } else if (flag == "--max-output") {
      taken = take(number(1, kMaxOutputLimit), o.max_output);
    } else if (flag == "--handshake-timeout") {
      taken = take(time(), o.handshake_timeout);
    } else if (flag == "--request-timeout") {
      taken = take(time(), o.request_timeout);
    } else if (flag == "--call-timeout") {
      taken = take(time(), o.call_timeout);
    } else if (flag == "--audit-arguments") {
      taken = take(boolean(flag, inline_value), o.audit_arguments);
    } else if (flag == "--ready-file") {
      taken = take(value(), o.ready_file);
    } else if (flag == "--max-startups") {
      auto v = value();
      taken = v ? parseStartups(*v, o) : base::Status(base::Fail(v.error()));
    } else if (flag == "--per-source-startups") {
      taken = take(number(1, 100000), o.per_source_startups);
    } else if (flag == "--first-byte-timeout") {
      taken = take(time(), o.first_byte_timeout);
    } else if (flag == "--max-request") {
      taken = take(number(1, kMaxRequestLimit), o.max_request);
    } else if (flag == "--receive-budget") {
      taken = take(number(kMinReceiveBudget, 1LL << 40), o.receive_budget);
    } else {
      return base::Fail("unknown option " + args[i]);
    }
    if (!taken) return base::Fail(taken.error());
  }
  if (auto s = checkOptions(o); !s) return base::Fail(s.error());
  if (auto s = CheckFileModes(config, o); !s) return base::Fail(s.error());
  return loaded;
}

}  // namespace zembrant::agent
