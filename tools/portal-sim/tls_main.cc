// portal-sim: the agent side of zembrant's calls, over TLS 1.3.
//
// Serves port 1337 of each given address (or 0.0.0.0) with a certificate
// whose IP SANs it is told, answers every call with the behaviour given for
// the address the client dialled, and records each connection (the client
// certificate it saw, the call, how it ended) as one JSON line.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/cryptoutil/read_file.h"
#include "tools/certgen/certgen.h"
#include "tools/options/options.h"
#include "tools/portal-sim/agent.h"
#include "tools/portal-sim/behaviour.h"
#include "tools/portal-sim/tls_server.h"

namespace zembrant::portalsim {
namespace {

constexpr const char* kUsage =
    "Usage: portal-sim [options] [ADDRESS[=BEHAVIOUR]]...\n"
    "\n"
    "Serves the agent portal over TLS 1.3 on port 1337 of each ADDRESS (default 0.0.0.0).\n"
    "BEHAVIOUR says how calls to that address are answered (see tools/portal-sim/behaviour.h).\n"
    "\n"
    "Options:\n"
    "  --port N                     port to serve (default 1337)\n"
    "  --behaviour TEXT             behaviour of addresses without their own (default \"answer\")\n"
    "  --hosts FILE                 more addresses, one per line: ADDRESS [BEHAVIOUR]\n"
    "  --cert FILE --key FILE       the agent's certificate chain and private key\n"
    "  --ca-cert FILE --ca-key FILE issue the agent's certificate from this CA at start-up\n"
    "  --ip-san IP                  an IP address of the issued certificate (repeatable;\n"
    "                               default: every served address but 0.0.0.0 and ::)\n"
    "  --client-cert MODE           none, request or require (default none)\n"
    "  --client-ca FILE             CA certificates a required client certificate must chain to\n"
    "  --record FILE                append one JSON line per connection\n"
    "  --ready-file FILE            write \"ready\" to FILE once every address listens\n"
    "  --handshake-timeout MS       give up on a handshake after MS milliseconds (default 10000)\n"
    "  --tickets N                  TLS session tickets sent after each handshake (default: OpenSSL's, 2)\n"
    "  --cert-per-address           with --ca-cert: each served address also gets a certificate naming\n"
    "                               it alone, presented to clients that dial it\n"
    "\n"
    "Without --cert or --ca-cert the certificate is self-signed.\n";

struct Args {
  std::vector<std::pair<std::string, std::string>> hosts;  // address, behaviour ("" = default)
  std::string default_behaviour = "answer";
  int port = 1337;
  std::string cert, key, ca_cert, ca_key, client_ca, record, ready_file;
  std::vector<std::string> ip_sans;
  TlsServerOptions::ClientCert client_cert = TlsServerOptions::ClientCert::kNone;
  long handshake_timeout_ms = 10'000;
  int tickets = -1;
  bool cert_per_address = false;
};

// The lines of a hosts file: ADDRESS [BEHAVIOUR], blank lines and # comments skipped.
base::Status readHosts(const std::string& path, Args& a) {
  base::Result<std::string> text = cryptoutil::ReadFile(path);
  if (!text) return base::Fail(text.error());
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t end = line.find_first_of(" \t", start);
    std::string address = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string behaviour;
    if (end != std::string::npos) {
      size_t b = line.find_first_not_of(" \t", end);
      if (b != std::string::npos) behaviour = line.substr(b);
      while (!behaviour.empty() && (behaviour.back() == '\r' || behaviour.back() == ' ')) behaviour.pop_back();
    }
    a.hosts.emplace_back(address, behaviour);
  }
  return base::Ok();
}

// Problems come back without the program's name, which run() puts in front.
base::Result<Args> parseArgs(int argc, char** argv) {
  Args a;
  bool help = false;
  auto text = [](std::string& out) {
    return [&out](const std::string& v) {
      out = v;
      return base::Ok();
    };
  };
  tooloptions::Parser parser;
  parser.Switch("-h", [&] {
    help = true;
    return base::Ok();
  }, /*ends=*/true);
  parser.Switch("--help", [&] {
    help = true;
    return base::Ok();
  }, /*ends=*/true);
  parser.Value("--port", [&](const std::string& v) -> base::Status {
    a.port = std::atoi(v.c_str());
    if (a.port <= 0 || a.port > 65535) return base::Fail("invalid port " + v);
    return base::Ok();
  });
  parser.Value("--behaviour", text(a.default_behaviour));
  parser.Value("--hosts", [&](const std::string& v) { return readHosts(v, a); });
  parser.Value("--cert", text(a.cert));
  parser.Value("--key", text(a.key));
  parser.Value("--ca-cert", text(a.ca_cert));
  parser.Value("--ca-key", text(a.ca_key));
  parser.Value("--ip-san", [&](const std::string& v) {
    a.ip_sans.push_back(v);
    return base::Ok();
  });
  parser.Value("--client-cert", [&](const std::string& v) -> base::Status {
    if (v == "none") {
      a.client_cert = TlsServerOptions::ClientCert::kNone;
    } else if (v == "request") {
      a.client_cert = TlsServerOptions::ClientCert::kRequest;
    } else if (v == "require") {
      a.client_cert = TlsServerOptions::ClientCert::kRequire;
    } else {
      return base::Fail("--client-cert is none, request or require");
    }
    return base::Ok();
  });
  parser.Value("--client-ca", text(a.client_ca));
  parser.Value("--record", text(a.record));
  parser.Value("--ready-file", text(a.ready_file));
  parser.Value("--handshake-timeout", [&](const std::string& v) -> base::Status {
    a.handshake_timeout_ms = std::atol(v.c_str());
    if (a.handshake_timeout_ms <= 0) return base::Fail("invalid --handshake-timeout " + v);
    return base::Ok();
  });
  parser.Switch("--cert-per-address", [&] {
    a.cert_per_address = true;
    return base::Ok();
  });
  parser.Value("--tickets", [&](const std::string& v) -> base::Status {
    a.tickets = std::atoi(v.c_str());
    if (a.tickets < 0 || a.tickets > 100 || v.find_first_not_of("0123456789") != std::string::npos) {
      return base::Fail("invalid --tickets " + v);
    }
    return base::Ok();
  });
  // Every other word is ADDRESS[=BEHAVIOUR].
  parser.Others([&](const std::string& word) -> base::Status {
    if (!word.empty() && word[0] == '-') return base::Fail("unknown option " + word + "\n\n" + kUsage);
    size_t eq = word.find('=');
    a.hosts.emplace_back(word.substr(0, eq), eq == std::string::npos ? "" : word.substr(eq + 1));
    return base::Ok();
  });
  if (auto parsed = parser.Parse(argc, argv); !parsed) return base::Fail(parsed.error());
  if (help) {
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  if (a.hosts.empty()) a.hosts.emplace_back("0.0.0.0", "");
  if (a.cert.empty() != a.key.empty()) return base::Fail("--cert and --key go together");
  if (a.ca_cert.empty() != a.ca_key.empty()) return base::Fail("--ca-cert and --ca-key go together");
  if (!a.cert.empty() && !a.ca_cert.empty()) return base::Fail("--cert or --ca-cert, not both");
  if (a.cert_per_address && a.ca_cert.empty()) return base::Fail("--cert-per-address needs --ca-cert");
  return a;
}

std::string hostOf(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

// Describes a client certificate for the record line. No certificate gives JSON null, and text
// that cannot be parsed still gives an object holding the raw PEM, so the two cases can be told
// apart in the output.
nlohmann::json describeCert(const std::string& pem) {
  if (pem.empty()) return nullptr;
  cryptoutil::BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  cryptoutil::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  nlohmann::json out = {{"pem", pem}};
  if (!cert) return out;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The fingerprint covers the certificate's DER encoding, not the PEM text, and comes out as 64
  // lowercase hex digits.
  X509_digest(cert.get(), EVP_sha256(), md, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  out["sha256"] = hex;
  // The serial is written as a decimal string, since it can exceed what a JSON number holds
  // exactly. The certificate keeps its own serial object; the BIGNUM and the string made from it
  // are new and are freed here.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* serial = BN_bn2dec(bn);
  out["serial"] = serial != nullptr ? serial : "";
  OPENSSL_free(serial);
  BN_free(bn);
  // With a null buffer OpenSSL allocates the string itself, hence the OPENSSL_free once it has
  // been copied into the JSON.
  char* subject = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
  out["subject"] = subject != nullptr ? subject : "";
  OPENSSL_free(subject);
  return out;
}

// Returns the certificate and private key as PEM texts, in that order. Given files win; otherwise
// a certificate is issued at start-up, signed by the given CA or, without one, by itself.
base::Result<std::pair<std::string, std::string>> identity(const Args& a) {
  if (!a.cert.empty()) {
    base::Result<std::string> cert = cryptoutil::ReadFile(a.cert);
    if (!cert) return base::Fail(cert.error());
    base::Result<std::string> key = cryptoutil::ReadFile(a.key);
    if (!key) return base::Fail(key.error());
    return std::make_pair(*cert, *key);
  }
  certgen::Options o;
  o.common_name = "portal-sim";
  o.usage = certgen::Usage::kServer;
  o.ip_sans = a.ip_sans;
  // Explicit --ip-san values replace the default list rather than add to it. The wildcard
  // addresses are left out of that default because they are not addresses a client dials.
  if (o.ip_sans.empty()) {
    for (const auto& [address, behaviour] : a.hosts) {
      if (address != "0.0.0.0" && address != "::") o.ip_sans.push_back(address);
    }
  }
  base::Result<certgen::Issued> issued;
  if (!a.ca_cert.empty()) {
    base::Result<std::string> cert = cryptoutil::ReadFile(a.ca_cert);
    if (!cert) return base::Fail(cert.error());
    base::Result<std::string> key = cryptoutil::ReadFile(a.ca_key);
    if (!key) return base::Fail(key.error());
    // Lives on the stack and is passed by pointer, so it must stay in scope until Issue returns.
    certgen::Issued ca{*cert, *key};
    issued = certgen::Issue(o, &ca);
  } else {
    issued = certgen::Issue(o);
  }
  if (!issued) return base::Fail(issued.error());
  return std::make_pair(issued->cert_pem, issued->key_pem);
}

// A certificate for each served address alone, from the CA.
base::Result<std::map<std::string, std::pair<std::string, std::string>>> addressCerts(const Args& a) {
  base::Result<std::string> cert = cryptoutil::ReadFile(a.ca_cert);
  if (!cert) return base::Fail(cert.error());
  base::Result<std::string> key = cryptoutil::ReadFile(a.ca_key);
  if (!key) return base::Fail(key.error());
  certgen::Issued ca{*cert, *key};
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& [address, behaviour] : a.hosts) {
    if (address == "0.0.0.0" || address == "::" || out.contains(address)) continue;
    certgen::Options o;
    o.common_name = "portal-sim";
    o.usage = certgen::Usage::kServer;
    o.ip_sans = {address};
    base::Result<certgen::Issued> issued = certgen::Issue(o, &ca);
    if (!issued) return base::Fail(issued.error());
    out[address] = {issued->cert_pem, issued->key_pem};
  }
  return out;
}

int run(int argc, char** argv) {
  base::Result<Args> args = parseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "portal-sim: %s\n", args.error().Text().c_str());
    return 2;
  }
  std::map<std::string, Behaviour> behaviours;
  base::Result<Behaviour> fallback = Behaviour::Parse(args->default_behaviour);
  if (!fallback) {
    std::fprintf(stderr, "portal-sim: --behaviour: %s\n", fallback.error().Text().c_str());
    return 2;
  }
  TlsServerOptions options;
  options.port = args->port;
  options.addresses.clear();
  for (const auto& [address, text] : args->hosts) {
    options.addresses.push_back(address);
    if (text.empty()) continue;
    base::Result<Behaviour> b = Behaviour::Parse(text);
    if (!b) {
      std::fprintf(stderr, "portal-sim: behaviour of %s: %s\n", address.c_str(), b.error().Text().c_str());
      return 2;
    }
    behaviours[address] = *b;
  }
  auto id = identity(*args);
  if (!id) {
    std::fprintf(stderr, "portal-sim: %s\n", id.error().Text().c_str());
    return 1;
  }
  options.cert_pem = id->first;
  options.key_pem = id->second;
  if (args->cert_per_address) {
    auto issued = addressCerts(*args);
    if (!issued) {
      std::fprintf(stderr, "portal-sim: %s\n", issued.error().Text().c_str());
      return 1;
    }
    options.address_certs = std::move(*issued);
  }
  options.client_cert = args->client_cert;
  options.handshake_timeout = std::chrono::milliseconds(args->handshake_timeout_ms);
  options.tickets = args->tickets;
  options.keep_client_cert = !args->record.empty();
  if (!args->client_ca.empty()) {
    base::Result<std::string> ca = cryptoutil::ReadFile(args->client_ca);
    if (!ca) {
      std::fprintf(stderr, "portal-sim: %s\n", ca.error().Text().c_str());
      return 1;
    }
    options.client_ca_pem = *ca;
  }
  int record_fd = -1;
  if (!args->record.empty()) {
    record_fd = ::open(args->record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record_fd < 0) {
      std::perror(("portal-sim: " + args->record).c_str());
      return 1;
    }
  }

  // Signals are taken by the main thread alone, below.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::mutex record_mu;
  const Behaviour default_behaviour = *fallback;
  auto handler = [&](cryptoutil::TLSStream* stream, const ConnectionInfo& info) {
    Record record;
    if (stream != nullptr) {
      auto it = behaviours.find(hostOf(info.local));
      // Disconnecting an established TCP socket (connect to AF_UNSPEC)
      // sends a reset, and unlike close it leaves the descriptor to its owner.
      auto reset = [fd = info.fd] {
        sockaddr none{};
        none.sa_family = AF_UNSPEC;
        (void)::connect(fd, &none, sizeof none);
      };
      Serve(*stream, it != behaviours.end() ? it->second : default_behaviour, record_fd >= 0 ? &record : nullptr,
            reset);
    }
    if (record_fd < 0) return;
    nlohmann::json line = {
        {"local", info.local},
        {"peer", info.peer},
        {"client_cert", describeCert(info.client_cert_pem)},
        {"handshake_error", info.handshake_error},
        {"path", record.Path()},
        {"name", record.Name()},
        {"args", record.Args()},
        {"calls", record.Calls()},
        {"end", record.End()},
    };
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(record_mu);
    (void)!::write(record_fd, text.data(), text.size());
  };
  auto server = TlsServer::Start(options, handler);
  if (!server) {
    std::fprintf(stderr, "portal-sim: %s\n", server.error().Text().c_str());
    return 1;
  }
  if (!args->ready_file.empty()) {
    // Written whole under another name first: a watcher never sees it half done.
    std::string partial = args->ready_file + ".partial";
    std::ofstream(partial) << "ready\n";
    if (std::rename(partial.c_str(), args->ready_file.c_str()) != 0) {
      std::perror(("portal-sim: " + args->ready_file).c_str());
      return 1;
    }
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server->reset();
  if (record_fd >= 0) ::close(record_fd);
  return 0;
}

}  // namespace
}  // namespace zembrant::portalsim

int main(int argc, char** argv) { return zembrant::portalsim::run(argc, argv); }
