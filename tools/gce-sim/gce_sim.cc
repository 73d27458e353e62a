/*
 * Emulates over HTTP the Compute Engine instance list, an OAuth token endpoint and the metadata
 * server's token path. GceSim renders its list pages in the constructor, before Start opens the
 * server, and handle then sends each request to list, token or metadataToken. Both token paths end
 * in issue, and list accepts a token only if issue stored it and it has not expired. The request
 * record and the token table are shared between requests and guarded by mu_. GenerateFleet and
 * LoadFleet supply instances, while the credential file writers need a started GceSim because they
 * embed its address.
 */
#include "tools/gce-sim/gce_sim.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "fmt/format.h"
#include "pkg/common/base/text.h"

namespace zembrant::gcesim {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The project ID stands between these two in a list path: handle matches both ends and list cuts
// them off.
constexpr std::string_view kListPrefix = "/compute/v1/projects/";
constexpr std::string_view kListSuffix = "/aggregated/instances";
constexpr std::string_view kMetadataTokenPath =
    "/computeMetadata/v1/instance/service-accounts/default/token";

// Builds the error body in the API's shape. ordered_json keeps the keys in the order written here,
// and the inner errors list repeats the message with a fixed reason.
std::string apiError(int code, std::string_view message, std::string_view status) {
  ordered_json body = {{"error",
                        {{"code", code},
                         {"message", message},
                         {"errors", json::array({{{"message", message}, {"reason", "sim"}}})},
                         {"status", status}}}};
  return body.dump();
}

HttpServerResponse jsonResponse(int status, std::string body) {
  HttpServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Returns -1 for anything but a hex digit, which unescape uses to spot a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" becomes a blank when `form` is set.
std::string unescape(std::string_view s, bool form) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid; otherwise the "%" is copied as it stands, as with a
    // trailing "%4".
    if (s[i] == '%' && i + 2 < s.size() &&
        hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The loop's own step then passes over the last
      // digit.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (form && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its key or value. "a=1&b=x+y&a=2"
// gives a = "1" and b = "x y": emplace keeps the first value of a repeated key. A word without "="
// becomes a key with an empty value.
std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = unescape(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are there. "TWE" has values 19,
// 22 and 4: after 12 bits it emits "M", after the next six "a", and the two bits left over are
// dropped. The caller must look at ok before using the result.
std::string base64UrlDecode(std::string_view s, bool& ok) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // A single character left over after groups of four carries six bits, too few for a byte, so no
  // valid text has that length.
  ok = s.size() % 4 != 1;
  for (char c : s) {
    int v = value(c);
    // Padding with "=" is refused here as well; the parts of a JWT are written without it.
    if (v < 0) {
      ok = false;
      return "";
    }
    // Old bits fall off the top of the unsigned accumulator, which does no harm because just the
    // lowest bits are still wanted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool nextAddress(uint32_t& address) {
  do {
    ++address;
  } while ((address & 0xFF) == 0 || (address & 0xFF) == 0xFF);
  return true;
}

std::string formatAddress(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// Returns the address in host byte order, so that adding one gives the next address. Text that
// does not parse, the empty string included, gives 0, which GenerateFleet takes as "no address of
// this kind".
uint32_t parseAddress(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// verifyAssertion compares the scope claim with this whole string, so the order of the scopes and
// the single blanks between them matter.
std::string ExpectedScope() {
  return "https://www.googleapis.com/auth/cloud-platform "
         "https://www.googleapis.com/auth/compute "
         "https://www.googleapis.com/auth/compute.readonly "
         "https://www.googleapis.com/auth/devstorage.full_control "
         "https://www.googleapis.com/auth/devstorage.read_only "
         "https://www.googleapis.com/auth/devstorage.read_write";
}

// Names are compared without regard to case and the first match wins. An absent header and an
// empty one both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  std::string lower = base::ToLowerAscii(name);
  for (const auto& [key, value] : headers) {
    if (base::ToLowerAscii(key) == lower) return value;
  }
  return "";
}

// Instance i takes its name, zone and cycled labels from i, while the addresses are counted up as
// the loop goes, since nextAddress leaves gaps.
std::vector<SimInstance> GenerateFleet(const FleetShape& shape) {
  static const char* kZones[] = {"us-central1-a", "us-central1-b", "europe-west1-c",
                                 "asia-east1-a",  "us-east4-b",    "europe-north1-a"};
  std::vector<SimInstance> out;
  out.reserve(static_cast<size_t>(shape.count));
  uint32_t pub = parseAddress(shape.public_base);
  uint32_t priv = parseAddress(shape.private_base);
  // The clamp to 1 through 6 keeps the modulo below from dividing by zero and the index inside
  // kZones.
  int zones = std::max(1, std::min(shape.zones, 6));
  for (int i = 0; i < shape.count; ++i) {
    SimInstance instance;
    instance.zone = kZones[i % zones];
    ordered_json nic = {{"name", "nic0"}, {"network", "global/networks/default"}};
    if (priv != 0) nic["networkIP"] = formatAddress(priv);
    if (pub != 0) {
      nic["accessConfigs"] = json::array(
          {{{"kind", "compute#accessConfig"}, {"name", "External NAT"}, {"natIP", formatAddress(pub)},
            {"type", "ONE_TO_ONE_NAT"}}});
    }
    json labels = json::object();
    for (const auto& [key, value] : shape.labels) labels[key] = value;
    // Cycled labels come after the fixed ones and win when a key is in both. With three values,
    // instance 4 gets values[1].
    for (const auto& [key, values] : shape.cycled_labels) {
      if (!values.empty()) labels[key] = values[static_cast<size_t>(i) % values.size()];
    }
    // nic is an ordered_json, so it passes through its text form to become a plain json value.
    instance.api = {{"name", fmt::format("instance-{:05d}", i)},
                    {"networkInterfaces", json::array({json::parse(nic.dump())})},
                    {"status", "RUNNING"}};
    if (!labels.empty()) instance.api["labels"] = labels;
    out.push_back(std::move(instance));
    // An address that is 0 must stay 0, or the next instance would be given an address the shape
    // did not ask for.
    if (pub != 0) nextAddress(pub);
    if (priv != 0) nextAddress(priv);
  }
  return out;
}

// Reads a JSON array of instance objects and splits each into its zone and the rest. One element
// that is not an object fails the whole load.
base::Result<std::vector<SimInstance>> LoadFleet(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(fmt::format("cannot open fleet file {}", path));
  std::stringstream content;
  content << in.rdbuf();
  // Exceptions are turned off, so broken JSON gives a discarded value, which is not an array and
  // ends in the error below.
  json list = json::parse(content.str(), nullptr, false);
  if (!list.is_array()) return base::Fail(fmt::format("fleet file {}: expected a JSON array", path));
  std::vector<SimInstance> out;
  for (auto& item : list) {
    if (!item.is_object()) return base::Fail(fmt::format("fleet file {}: expected objects", path));
    SimInstance instance;
    // The zone leaves the object because the list pages carry it as the key of a group.
    // "zones/us-central1-a" and "us-central1-a" load alike; without a string zone, instance.zone
    // keeps its default.
    if (auto zone = item.find("zone"); zone != item.end() && zone->is_string()) {
      instance.zone = zone->get<std::string>();
      if (instance.zone.rfind("zones/", 0) == 0) instance.zone = instance.zone.substr(6);
      item.erase("zone");
    }
    instance.api = std::move(item);
    out.push_back(std::move(instance));
  }
  return out;
}

// Returns both halves as PEM text. For service account sign-in to work, the private half goes into
// the credentials file and the matching public half into SimOptions, where verifyAssertion reads
// it.
base::Result<RsaKeyPair> GenerateRsaKeyPair(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) return base::Fail("RSA key generation failed");
  auto pem = [&](bool is_private) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (is_private) {
      // No cipher and no passphrase are given, so the private key is written unencrypted.
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(bio, key);
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the bytes must be copied before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  RsaKeyPair pair{pem(true), pem(false)};
  EVP_PKEY_free(key);
  return pair;
}

// The email and the token URI written here are what verifyAssertion later expects as iss and aud,
// so options must be those the emulator was started with.
std::string ServiceAccountFile(const GceSim& sim, const SimOptions& options, const RsaKeyPair& key,
                               const std::string& quota_project) {
  ordered_json file = {{"type", "service_account"},
                       {"project_id", options.project},
                       {"private_key_id", "sim-key-1"},
                       {"private_key", key.private_key_pem},
                       {"client_email", options.service_account_email},
                       {"client_id", "1234567890"},
                       {"auth_uri", "http://127.0.0.1/unused"},
                       {"token_uri", sim.token_uri()}};
  // An empty quota project leaves the key out instead of writing an empty value.
  if (!quota_project.empty()) file["quota_project_id"] = quota_project;
  return file.dump(2);
}

// The client ID, client secret and refresh token are the three values that token compares for the
// refresh_token grant.
std::string AuthorizedUserFile(const GceSim& sim, const SimOptions& options,
                               const std::string& quota_project) {
  ordered_json file = {{"type", "authorized_user"},
                       {"client_id", options.client_id},
                       {"client_secret", options.client_secret},
                       {"refresh_token", options.refresh_token},
                       {"token_uri", sim.token_uri()}};
  if (!quota_project.empty()) file["quota_project_id"] = quota_project;
  return file.dump(2);
}

base::Result<std::unique_ptr<GceSim>> GceSim::Start(SimOptions options) {
  std::unique_ptr<GceSim> sim(new GceSim(std::move(options)));
  // The handler keeps a raw pointer to the emulator. It stays valid when the unique_ptr is moved,
  // because the object itself stays in place on the heap, and the destructor stops the server.
  auto server = HttpServer::Start(sim->options_.listen_host, sim->options_.port,
                                  [s = sim.get()](const HttpServerRequest& r) { return s->handle(r); });
  if (!server) return base::Fail(server.error());
  sim->server_ = std::move(*server);
  return sim;
}

GceSim::GceSim(SimOptions options) : options_(std::move(options)) {
  // Pages are rendered once, so serving them costs the emulator little.
  const size_t page_size = static_cast<size_t>(std::max(1, options_.page_size));
  const size_t count = options_.instances.size();
  // Rounds up: 5 instances at 2 a page give (5 + 1) / 2 = 3 pages. An empty fleet still gets one
  // page, so list has something to serve.
  size_t pages = std::max<size_t>(1, (count + page_size - 1) / page_size);
  for (size_t p = 0; p < pages; ++p) {
    ordered_json items = ordered_json::object();
    // The bound on count matters for the last page, which may be short: with 5 instances at 2 a
    // page, page index 2 holds just instance 4.
    for (size_t i = p * page_size; i < std::min(count, (p + 1) * page_size); ++i) {
      const SimInstance& instance = options_.instances[i];
      std::string scope = "zones/" + instance.zone;
      // Instances are grouped by zone within a page, and a group is made when its first instance
      // turns up. A zone whose instances span two pages therefore appears on both.
      if (!items.contains(scope)) items[scope] = {{"instances", ordered_json::array()}};
      items[scope]["instances"].push_back(ordered_json::parse(instance.api.dump()));
    }
    // Each page also carries a zone that has a warning and no instances key, so a client has to
    // cope with such an entry.
    items["zones/antarctica-south1-a"] = {
        {"warning",
         {{"code", "NO_RESULTS_ON_PAGE"},
          {"message", "There are no results for scope 'zones/antarctica-south1-a' on this page."},
          {"data", json::array({{{"key", "scope"}, {"value", "zones/antarctica-south1-a"}}})}}}};
    ordered_json page = {{"kind", "compute#instanceAggregatedList"},
                         {"id", "projects/" + options_.project + "/aggregated/instances"},
                         {"items", items}};
    // Page numbers in tokens count from 1, so index 0 points on to "page-2". The last page has no
    // token, which tells the client to stop.
    if (p + 1 < pages) page["nextPageToken"] = fmt::format("page-{}", p + 2);
    page["selfLink"] = "https://www.googleapis.com/compute/v1/projects/" + options_.project +
                       "/aggregated/instances";
    pages_.push_back(page.dump());
  }
}

GceSim::~GceSim() { Stop(); }

void GceSim::Stop() {
  // There is no server when Start failed to open one, and the destructor still comes through here.
  if (server_) server_->Stop();
}

int GceSim::port() const { return server_->port(); }
std::string GceSim::endpoint() const {
  return fmt::format("http://{}:{}/", server_->host(), server_->port());
}
// endpoint ends in a slash, so this is the URL whose path handle matches as "/token".
std::string GceSim::token_uri() const { return endpoint() + "token"; }
std::string GceSim::metadata_host() const {
  return fmt::format("{}:{}", server_->host(), server_->port());
}

// Returns a copy made under the lock, so the caller can read it while the server goes on
// recording.
std::vector<RecordedRequest> GceSim::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Takes no lock itself: requests() locks and hands back a copy, which is filtered here. A target
// shorter than the prefix does not match.
std::vector<RecordedRequest> GceSim::requests(std::string_view prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.target.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  }
  return out;
}

// Records the request before looking at it, so refused and unknown requests show up in requests()
// too.
HttpServerResponse GceSim::handle(const HttpServerRequest& request) {
  {
    // The lock covers this block alone. list and issue lock mu_ themselves, so holding it across
    // the dispatch below would lock it twice on one thread.
    std::lock_guard lock(mu_);
    requests_.push_back({request.method, request.target, request.headers, request.body});
    if (!options_.request_log_path.empty()) {
      // The file is opened and closed for each request under the lock, so entries do not mix and
      // each can be read soon after. If it cannot be opened, the request is still served.
      if (FILE* f = std::fopen(options_.request_log_path.c_str(), "a")) {
        std::fprintf(f, "%s %s\n", request.method.c_str(), request.target.c_str());
        for (const auto& [k, v] : request.headers) std::fprintf(f, "%s: %s\n", k.c_str(), v.c_str());
        std::fprintf(f, "\n");
        std::fclose(f);
      }
    }
  }
  std::string path = request.Path();
  if (path == "/token") {
    if (request.method != "POST") return jsonResponse(405, apiError(405, "use POST", "METHOD"));
    return token(request);
  }
  if (path == kMetadataTokenPath) return metadataToken(request);
  // The size check comes before the suffix comparison, where path.size() minus the suffix length
  // would otherwise wrap around on a short path.
  if (path.compare(0, kListPrefix.size(), kListPrefix) == 0 && path.size() > kListSuffix.size() &&
      path.compare(path.size() - kListSuffix.size(), kListSuffix.size(), kListSuffix) == 0) {
    return list(request);
  }
  return jsonResponse(404, apiError(404, "The requested URL was not found on this server.", "NOT_FOUND"));
}

// The checks run in a fixed order: method, token, echo, project, then page. A request with a bad
// token gets 401 even when its project is wrong as well.
HttpServerResponse GceSim::list(const HttpServerRequest& request) {
  if (request.method != "GET") return jsonResponse(405, apiError(405, "use GET", "METHOD"));
  std::string auth = request.Header("Authorization");
  bool authorized = false;
  if (auth.rfind("Bearer ", 0) == 0) {
    std::lock_guard lock(mu_);
    // "Bearer " is seven characters long, so the token starts at index 7.
    auto it = tokens_.find(auth.substr(7));
    // An expired token stays in the table but is refused. Expiry uses the steady clock, so changes
    // to the system time do not affect it.
    authorized = it != tokens_.end() && it->second > std::chrono::steady_clock::now();
  }
  if (!authorized) {
    return jsonResponse(401, apiError(401,
                                      "Request is missing required authentication credential. "
                                      "Expected OAuth 2 access token.",
                                      "UNAUTHENTICATED"));
  }
  // Reached only with an accepted token, so the header quoted back holds one that issue handed
  // out.
  if (options_.echo_authorization != SimOptions::Echo::kNone) {
    return echo(403, "PERMISSION_DENIED", "Request denied for Authorization: " + auth, options_.echo_authorization,
                false);
  }
  std::string segment = request.Path().substr(kListPrefix.size());
  segment = segment.substr(0, segment.size() - kListSuffix.size());
  // Decoding comes after the prefix and suffix are cut, so an escaped slash counts as part of the
  // project. "+" is left alone, since this is a path and not a form.
  std::string project = unescape(segment, false);
  if (project != options_.project) {
    return jsonResponse(404, apiError(404, fmt::format("The resource 'projects/{}' was not found", project),
                                      "NOT_FOUND"));
  }
  auto query = parseForm(request.Query());
  int page = 1;
  if (auto token = query.find("pageToken"); token != query.end()) {
    int n = 0;
    // sscanf reads 3 from both "page-3x" and "page-03", so the token is rebuilt from the number
    // and compared. Numbers below 2 are refused because the first page is asked for without a
    // token.
    if (std::sscanf(token->second.c_str(), "page-%d", &n) != 1 || n < 2 ||
        token->second != fmt::format("page-{}", n)) {
      return jsonResponse(400, apiError(400, "Invalid value for field 'pageToken'.", "INVALID_ARGUMENT"));
    }
    page = n;
  }
  // Looked up before the range check below, so a script can also answer for page numbers beyond
  // the rendered ones.
  if (auto scripted = options_.scripted_pages.find(page); scripted != options_.scripted_pages.end()) {
    HttpServerResponse r;
    r.status = scripted->second.status;
    r.body = scripted->second.body;
    r.content_type = scripted->second.content_type;
    r.delay = scripted->second.delay;
    r.stall = scripted->second.stall;
    r.stall_after = scripted->second.stall_after;
    // A scripted page with status 200 and no body gets the rendered page, which lets a script
    // change just the timing of a normal answer.
    if (r.body.empty() && r.status == 200 && static_cast<size_t>(page) <= pages_.size()) {
      r.body = pages_[static_cast<size_t>(page) - 1];
    }
    return r;
  }
  if (static_cast<size_t>(page) > pages_.size()) {
    return jsonResponse(400, apiError(400, "Invalid value for field 'pageToken'.", "INVALID_ARGUMENT"));
  }
  return jsonResponse(200, pages_[static_cast<size_t>(page) - 1]);
}

// Answers with an error that quotes the caller's text. how chooses between plain text and JSON,
// and for JSON oauth chooses between the token endpoint's flat shape and the API's nested one.
HttpServerResponse GceSim::echo(int status, const std::string& code, const std::string& quoted,
                                SimOptions::Echo how, bool oauth) {
  if (how == SimOptions::Echo::kText) {
    HttpServerResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=UTF-8";
    r.body = code + ": " + quoted;
    return r;
  }
  // The token endpoint's errors are OAuth's; the API's are Google's own.
  if (oauth) return jsonResponse(status, json({{"error", code}, {"error_description", quoted}}).dump());
  return jsonResponse(status, apiError(status, quoted, code));
}

// The counter and the table change under one lock, so two requests cannot get the same token. With
// the prefix "t" the first tokens would be "t1" and "t2", and issuing one leaves the earlier ones
// valid until their own expiry.
HttpServerResponse GceSim::issue() {
  std::lock_guard lock(mu_);
  std::string token = fmt::format("{}{}", options_.token_prefix, ++issued_);
  tokens_[token] = std::chrono::steady_clock::now() + std::chrono::seconds(options_.token_expires_in);
  ordered_json body = {{"access_token", token},
                       {"expires_in", options_.token_expires_in},
                       {"token_type", "Bearer"}};
  return jsonResponse(200, body.dump());
}

// Returns an empty string for a good assertion and otherwise the problem, which token sends back
// as the error description. The signature is checked before the claims about issuer, scope,
// audience and time.
std::string GceSim::verifyAssertion(const std::string& assertion) {
  size_t dot1 = assertion.find('.');
  size_t dot2 = dot1 == std::string::npos ? dot1 : assertion.find('.', dot1 + 1);
  // A JWT has three parts, so exactly two dots are wanted: a missing second dot and a third one
  // both fail.
  if (dot2 == std::string::npos || assertion.find('.', dot2 + 1) != std::string::npos) {
    return "assertion is not a JWT";
  }
  bool ok1, ok2, ok3;
  std::string header = base64UrlDecode(assertion.substr(0, dot1), ok1);
  // In "aa.bbb.cc" the dots are at 2 and 6, so the middle part is 6 - 2 - 1 = 3 characters long.
  std::string claims = base64UrlDecode(assertion.substr(dot1 + 1, dot2 - dot1 - 1), ok2);
  std::string signature = base64UrlDecode(assertion.substr(dot2 + 1), ok3);
  if (!ok1 || !ok2 || !ok3) return "assertion is not base64url";
  json h = json::parse(header, nullptr, false);
  json c = json::parse(claims, nullptr, false);
  if (!h.is_object() || !c.is_object()) return "assertion parts are not JSON objects";
  if (h.value("alg", "") != "RS256") return "alg is not RS256";
  if (options_.service_account_public_key_pem.empty()) return "no service account is registered";

  // The BIO reads the PEM text in place, without a copy. The parsed key does not depend on it, so
  // it can be freed straight after.
  BIO* bio = BIO_new_mem_buf(options_.service_account_public_key_pem.data(),
                             static_cast<int>(options_.service_account_public_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return "the registered public key does not parse";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the first two parts as sent, still encoded and with the dot between them,
  // not the decoded JSON.
  std::string signed_part = assertion.substr(0, dot2);
  // EVP_DigestVerify can return 0 or a negative number on failure, so both calls are compared with
  // 1 and not tested for being nonzero.
  bool valid = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
               EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size(),
                                reinterpret_cast<const unsigned char*>(signed_part.data()),
                                signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  // A failed check can leave entries in OpenSSL's error queue for this thread, where a later
  // OpenSSL call could mistake them for its own.
  ERR_clear_error();
  if (!valid) return "Invalid JWT Signature.";

  if (!c.contains("iss") || c["iss"] != options_.service_account_email) return "iss is wrong";
  if (!c.contains("scope") || c["scope"] != ExpectedScope()) return "scope is wrong";
  if (!c.contains("aud") || c["aud"] != token_uri()) return "aud is wrong";
  if (!c.contains("iat") || !c["iat"].is_number_integer() || !c.contains("exp") ||
      !c["exp"].is_number_integer()) {
    return "iat and exp must be integers";
  }
  int64_t iat = c["iat"].get<int64_t>();
  int64_t exp = c["exp"].get<int64_t>();
  int64_t now = unixNow();
  // iat may be up to 300 seconds off in either direction: with now = 1000, 700 passes and 699 does
  // not. exp must lie in the future and at most 3600 seconds after iat, so iat = 700 allows exp up
  // to 4300.
  if (iat > now + 300 || iat < now - 300) return "iat is not now";
  if (exp <= now || exp <= iat || exp - iat > 3600) return "exp is wrong";
  return "";
}

HttpServerResponse GceSim::token(const HttpServerRequest& request) {
  // Compared as a prefix, so a parameter such as a charset may follow the type.
  if (request.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
    return jsonResponse(400, R"({"error":"invalid_request","error_description":"not a form"})");
  }
  auto form = parseForm(request.body);
  // A field that is missing reads as an empty string, the same as one sent empty.
  auto field = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  // Comes before the grant is looked at, so with this option set a form is answered with its own
  // body and no token is issued.
  if (options_.echo_token_request != SimOptions::Echo::kNone) {
    return echo(400, "invalid_grant", request.body, options_.echo_token_request, true);
  }
  std::string grant = field("grant_type");
  if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    std::string problem = verifyAssertion(field("assertion"));
    if (!problem.empty()) {
      return jsonResponse(400, json({{"error", "invalid_grant"}, {"error_description", problem}}).dump());
    }
    return issue();
  }
  if (grant == "refresh_token") {
    // The client is checked before the refresh token, and the two failures differ: 401
    // invalid_client here, 400 invalid_grant below.
    if (field("client_id") != options_.client_id || field("client_secret") != options_.client_secret) {
      return jsonResponse(401, R"({"error":"invalid_client","error_description":"Unauthorized"})");
    }
    if (field("refresh_token") != options_.refresh_token) {
      return jsonResponse(400, R"({"error":"invalid_grant","error_description":"Bad Request"})");
    }
    return issue();
  }
  return jsonResponse(400, R"({"error":"unsupported_grant_type","error_description":"Invalid grant_type"})");
}

HttpServerResponse GceSim::metadataToken(const HttpServerRequest& request) {
  // The value of Metadata-Flavor must match exactly, while a wrong method gets the same 403 as a
  // missing header. Tokens from here go into the same table as the others, so list accepts them
  // too.
  if (request.method != "GET" || request.Header("Metadata-Flavor") != "Google") {
    HttpServerResponse r;
    r.status = 403;
    r.content_type = "text/html; charset=UTF-8";
    r.body = "Missing Metadata-Flavor:Google header.";
    return r;
  }
  return issue();
}

}  // namespace zembrant::gcesim
