#include "pkg/zembrant/cloud/credentials.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fmt/format.h"
#include "nlohmann/json.hpp"
#include "pkg/common/base/file_io.h"
#include "pkg/common/base/text.h"
#include "pkg/common/log/log.h"
#include "pkg/zembrant/cloud/credentials_jwt.h"
#include "pkg/zembrant/cloud/http_url.h"

namespace zembrant::cloud {
namespace {

using json = nlohmann::json;

constexpr std::string_view kWellKnownFile = ".config/gcloud/application_default_credentials.json";
constexpr size_t kMaxCredentialsFileBytes = size_t{1} << 20;

// Wipes a buffer that held key material before it is released.
struct Wiped {
  std::string text;
  ~Wiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

enum class ReadOutcome { kRead, kMissing, kFailed };

// Regular files only, opened without blocking, so that a named pipe or a
// device is refused at once instead of hanging the command. `mode` receives
// the file's permission bits.
ReadOutcome readFile(const std::string& path, Wiped& out, std::string& error, unsigned* mode = nullptr) {
  using Kind = base::FileReadError::Kind;
  auto content = base::ReadFileBounded(path, kMaxCredentialsFileBytes, mode);
  if (content) {
    out.text = std::move(*content);
    return ReadOutcome::kRead;
  }
  switch (content.error().kind) {
    case Kind::kOpen:
      if (content.error().error_number == ENOENT) return ReadOutcome::kMissing;
      error = std::strerror(content.error().error_number);
      break;
    case Kind::kStat:
    case Kind::kNotRegular:
      error = "not a regular file";
      break;
    case Kind::kDirectory:
      error = std::strerror(EISDIR);
      break;
    case Kind::kRead:
      error = std::strerror(content.error().error_number);
      break;
    case Kind::kTooLarge:
      error = "file is larger than 1 MiB";
      break;
  }
  return ReadOutcome::kFailed;
}

// A member of the credentials object as text. Absent and null read as
// empty; any other type is an error.
base::Result<std::string> textMember(const json& object, const char* name, bool required) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (required) return base::Fail(fmt::format("missing \"{}\"", name));
    return std::string();
  }
  if (!it->is_string()) return base::Fail(fmt::format("\"{}\" is not a text", name));
  std::string value = it->get<std::string>();
  if (required && value.empty()) return base::Fail(fmt::format("\"{}\" is empty", name));
  return value;
}

// The quota project travels in a request header: it must be one line of
// visible ASCII.
base::Result<std::string> quotaProject(const json& object) {
  auto quota = textMember(object, "quota_project_id", false);
  if (!quota) return quota;
  for (unsigned char c : *quota) {
    // The range leaves out space and control characters, so a value with CR or LF cannot break the
    // header into two lines. An empty value skips the loop and means that no quota project is
    // named.
    if (c < 0x21 || c > 0x7e) return base::Fail("\"quota_project_id\" is not a project ID");
  }
  return quota;
}

base::Result<std::string> tokenURI(const json& object) {
  auto uri = textMember(object, "token_uri", false);
  if (!uri) return uri;
  if (uri->empty()) return std::string(kDefaultTokenURI);
  if (auto ok = CheckSecureURL(*uri, "token_uri"); !ok) return base::Fail(ok.error());
  return uri;
}

base::Result<Credentials> serviceAccount(const json& object,
                                         const std::vector<std::string>& scopes,
                                         WallClock clock) {
  auto email = textMember(object, "client_email", true);
  if (!email) return base::Fail(email.error());
  auto key_id = textMember(object, "private_key_id", false);
  if (!key_id) return base::Fail(key_id.error());
  auto uri = tokenURI(object);
  if (!uri) return base::Fail(uri.error());
  auto quota = quotaProject(object);
  if (!quota) return base::Fail(quota.error());
  Wiped key;
  {
    auto pem = textMember(object, "private_key", true);
    if (!pem) return base::Fail(pem.error());
    key.text = std::move(*pem);
  }
  auto signer = JwtSigner::FromPem(key.text);
  if (!signer) return base::Fail(signer.error());
  Credentials out;
  out.type = "service_account";
  out.quota_project_id = *quota;
  out.token_source = NewServiceAccountTokenSource(*email, *key_id, std::move(*signer), *uri,
                                                  scopes, std::move(clock));
  return out;
}

base::Result<Credentials> authorizedUser(const json& object, WallClock clock) {
  auto client_id = textMember(object, "client_id", true);
  if (!client_id) return base::Fail(client_id.error());
  auto client_secret = textMember(object, "client_secret", true);
  if (!client_secret) return base::Fail(client_secret.error());
  auto refresh_token = textMember(object, "refresh_token", true);
  if (!refresh_token) return base::Fail(refresh_token.error());
  auto uri = tokenURI(object);
  if (!uri) return base::Fail(uri.error());
  auto quota = quotaProject(object);
  if (!quota) return base::Fail(quota.error());
  Credentials out;
  out.type = "authorized_user";
  out.quota_project_id = *quota;
  out.token_source = NewAuthorizedUserTokenSource(*client_id, *client_secret, *refresh_token,
                                                  *uri, std::move(clock));
  return out;
}

// A missing or unreadable file simply means "no", and its error text is dropped. The name must
// match in full after trimming, so the newline that ends a sysfs value does not matter.
bool onComputeEngine(const std::string& dmi_path) {
  Wiped content;
  std::string ignored;
  if (readFile(dmi_path, content, ignored) != ReadOutcome::kRead) return false;
  std::string_view name = base::TrimSpace(content.text);
  return name == "Google" || name == "Google Compute Engine";
}

base::Status checkMetadataHost(const std::string& host) {
  bool ok = !host.empty() && host.find_first_of("/?#@ \t\r\n\\") == std::string::npos;
  if (ok) {
    auto parts = ParseHTTPURL("http://" + host + "/");
    ok = parts.has_value();
  }
  if (!ok) return base::Fail(fmt::format("GCE_METADATA_HOST is not a host[:port]: {}", base::Quote(host)));
  return base::Ok();
}

base::Result<Credentials> fromFile(const std::string& path, std::string_view named_by,
                                   const std::vector<std::string>& scopes, WallClock clock,
                                   bool& missing) {
  Wiped content;
  std::string error;
  unsigned mode = 0;
  switch (readFile(path, content, error, &mode)) {
    case ReadOutcome::kMissing:
      missing = true;
      return base::Fail(fmt::format("credentials file {}{} does not exist", path, named_by));
    case ReadOutcome::kFailed:
      return base::Fail(fmt::format("reading credentials file {}{}: {}", path, named_by, error));
    case ReadOutcome::kRead:
      break;
  }
  // It holds a private key or a refresh token: warned about, not refused.
  if ((mode & (S_IRGRP | S_IROTH)) != 0) {
    log::Default()
        .WithFields({{"path", path}, {"mode", fmt::format("{:04o}", mode)}})
        .Warn("Credentials file is readable by other users");
  }
  return ParseCredentialsFile(content.text, path, scopes, std::move(clock));
}

}  // namespace

const std::vector<std::string>& ComputeScopes() {
  // Built once, on the first call, with initialization that is thread-safe in C++; the returned
  // reference stays valid for later callers.
  static const std::vector<std::string> scopes = {
      "https://www.googleapis.com/auth/cloud-platform",
      "https://www.googleapis.com/auth/compute",
      "https://www.googleapis.com/auth/compute.readonly",
      "https://www.googleapis.com/auth/devstorage.full_control",
      "https://www.googleapis.com/auth/devstorage.read_only",
      "https://www.googleapis.com/auth/devstorage.read_write",
  };
  return scopes;
}

CredentialsEnvironment CredentialsEnvironment::FromProcess(std::string home) {
  CredentialsEnvironment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.home = std::move(home);
  env.clock = [] { return std::chrono::system_clock::now(); };
  return env;
}

base::Result<Credentials> ParseCredentialsFile(std::string_view content, std::string_view path,
                                               const std::vector<std::string>& scopes,
                                               WallClock clock) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Error::Wrap(fmt::format("credentials file {}", path), cause));
  };
  json object;
  // The parsed copy of any key material is wiped however parsing ends.
  struct WipeKey {
    json& object;
    ~WipeKey() {
      if (!object.is_object()) return;
      if (auto key = object.find("private_key"); key != object.end() && key->is_string()) {
        auto& text = key->get_ref<std::string&>();
        OPENSSL_cleanse(text.data(), text.size());
      }
    }
  } wipe{object};
  try {
    object = json::parse(content);
  } catch (const json::parse_error& e) {
    // Only the position: the parser's own text quotes the input, which may
    // be key material.
    return fail(base::Error(fmt::format("not valid JSON (error at byte {})", e.byte)));
  } catch (const std::exception&) {
    return fail(base::Error("not valid JSON"));
  }
  if (!object.is_object()) return fail(base::Error("not a JSON object"));
  auto type = textMember(object, "type", true);
  if (!type) return fail(type.error());
  base::Result<Credentials> made = base::Fail("");
  if (*type == "service_account") {
    made = serviceAccount(object, scopes, std::move(clock));
  } else if (*type == "authorized_user") {
    made = authorizedUser(object, std::move(clock));
  } else {
    // Any other type, such as "external_account", is refused here and the error quotes its name.
    return fail(base::Error(fmt::format("unsupported credentials type {}", base::Quote(*type))));
  }
  if (!made) return fail(made.error());
  made->source = std::string(path);
  return made;
}

base::Result<Credentials> FindDefaultCredentials(const CredentialsEnvironment& env,
                                                 const std::vector<std::string>& scopes) {
  auto variable = [&](const char* name) -> std::string {
    // An empty getenv function counts as a variable that is not set, and value_or makes unset and
    // empty look the same to the code below.
    auto value = env.getenv ? env.getenv(name) : std::nullopt;
    return value.value_or("");
  };
  std::vector<std::string> looked;

  if (std::string path = variable("GOOGLE_APPLICATION_CREDENTIALS"); !path.empty()) {
    bool missing = false;
    // Returns whatever happens: once the variable is set, neither the home directory nor the
    // metadata server is tried, even if the file is missing.
    return fromFile(path, " (named by GOOGLE_APPLICATION_CREDENTIALS)", scopes, env.clock,
                    missing);
  }
  looked.push_back("GOOGLE_APPLICATION_CREDENTIALS is not set");

  if (!env.home.empty()) {
    std::string path = env.home;
    if (path.back() != '/') path.push_back('/');
    path += kWellKnownFile;
    bool missing = false;
    auto found = fromFile(path, "", scopes, env.clock, missing);
    // Only an absent file lets the lookup continue. A malformed one is returned as an error, so it
    // is not hidden by the metadata server.
    if (found || !missing) return found;
    looked.push_back(fmt::format("{} does not exist", path));
  } else {
    looked.push_back(fmt::format("there is no home directory for {}", kWellKnownFile));
  }

  std::string host = variable("GCE_METADATA_HOST");
  // A host set in the environment skips the DMI test, so the metadata source can also be used on a
  // machine that does not identify itself as Compute Engine.
  if (host.empty() && onComputeEngine(env.dmi_product_name_path)) {
    host = std::string(kDefaultMetadataHost);
  }
  if (!host.empty()) {
    if (auto ok = checkMetadataHost(host); !ok) return base::Fail(ok.error());
    Credentials out;
    out.type = "metadata";
    out.source = host;
    out.token_source = NewMetadataTokenSource(host, env.clock);
    return out;
  }
  looked.push_back(fmt::format(
      "this machine is not a Compute Engine instance (GCE_METADATA_HOST is not set and {} does "
      "not name Google Compute Engine)",
      env.dmi_product_name_path));

  std::string text = "no credentials found: ";
  for (size_t i = 0; i < looked.size(); ++i) {
    // Three reasons are present by now, and they are joined as "a, b, and c".
    if (i > 0) text += i + 1 == looked.size() ? ", and " : ", ";
    text += looked[i];
  }
  return base::Fail(text);
}

}  // namespace zembrant::cloud
