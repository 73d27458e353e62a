#include "pkg/zembrant/cloud/google_client.h"

#include <unordered_set>

#include "fmt/format.h"
#include "nlohmann/json.hpp"
#include "pkg/common/base/text.h"
#include "pkg/common/log/log.h"
#include "pkg/zembrant/cloud/google_page.h"
#include "pkg/zembrant/cloud/http_url.h"
#include "pkg/zembrant/cloud/listed_instances.h"

#ifndef ZEMBRANT_VERSION
#error "ZEMBRANT_VERSION comes from the project's version (pkg/zembrant/cloud/CMakeLists.txt)"
#endif

namespace zembrant::cloud {
namespace {

// Two steps, because # does not expand its operand: the outer macro expands __GNUC__ to its number
// before the inner one quotes it.
#define ZEMBRANT_TEXT2(x) #x
#define ZEMBRANT_TEXT(x) ZEMBRANT_TEXT2(x)
#if defined(__clang__)
// Tested before __GNUC__, which clang defines too.
#define ZEMBRANT_COMPILER "clang-" ZEMBRANT_TEXT(__clang_major__) "." ZEMBRANT_TEXT(__clang_minor__)
#elif defined(__GNUC__)
#define ZEMBRANT_COMPILER "gcc-" ZEMBRANT_TEXT(__GNUC__) "." ZEMBRANT_TEXT(__GNUC_MINOR__)
#else
#define ZEMBRANT_COMPILER "unknown"
#endif

// The client's identification: this tool, its version and the API it speaks.
constexpr std::string_view kUserAgent = "zembrant/" ZEMBRANT_VERSION " compute/v1";
constexpr std::string_view kApiClient = "gl-cpp/" ZEMBRANT_COMPILER " zembrant/" ZEMBRANT_VERSION;
// %2C, %28 and %29 are an encoded comma and parentheses. The fields mask limits the reply to the
// page token and three parts of each item.
constexpr std::string_view kListQuery =
    "alt=json&fields=nextPageToken%2Citems%28Name%2CNetworkInterfaces%2CLabels%29&prettyPrint=false";
constexpr size_t kMaxServerMessage = 512;

// The server's own words for an error status: error.message of a JSON error
// body, else the raw body, folded onto one line and cut to a sensible size.
// A server may quote the request's headers back, so the bearer token is
// blanked first.
std::string serverMessage(const std::string& body, const std::string& token) {
  std::string message;
  // A body that is not JSON gives a discarded value instead of an exception; is_object is then
  // false and the raw body is used.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      auto text = error->find("message");
      if (text != error->end() && text->is_string()) message = text->get<std::string>();
    } else if (error != parsed.end() && error->is_string()) {
      message = error->get<std::string>();
    }
  }
  if (message.empty()) message = body;
  constexpr std::string_view kRedacted = "[redacted]";
  // An empty token would be found at every position and the loop would not end, so it is ruled out
  // first. The search resumes after the inserted text.
  for (size_t at = 0; !token.empty() && (at = message.find(token, at)) != std::string::npos;
       at += kRedacted.size()) {
    message.replace(at, token.size(), kRedacted);
  }
  // Cut last: shortening before the search could split a token at the end and leave part of it
  // unblanked.
  return FoldServerText(message, kMaxServerMessage);
}

// What one kept instance holds in memory, roughly: the record, its texts
// and a map node with two texts per label.
size_t heldBytes(const Instance& instance) {
  constexpr size_t kLabelNode = 64 + 2 * sizeof(std::string);
  size_t bytes = sizeof(Instance) + instance.Name.size() + instance.PublicAddress.size() +
                 instance.PrivateAddress.size();
  for (const auto& [key, value] : instance.Labels) bytes += kLabelNode + key.size() + value.size();
  return bytes;
}

}  // namespace

struct GoogleClient::Service {
  std::string endpoint;  // ends in "/"
  std::string quota_project_id;
  std::unique_ptr<HTTPClient> http;
  std::unique_ptr<CachedTokenSource> tokens;
  ListingLimits listing;

  base::Result<InstancePage> page(const std::string& url) {
    auto token = tokens->Token(*http);
    if (!token) return base::Fail(token.error());
    HTTPRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + *token},
                       {"User-Agent", std::string(kUserAgent)},
                       {"x-goog-api-client", std::string(kApiClient)},
                       {"Accept", "application/json"}};
    if (!quota_project_id.empty()) request.headers.emplace_back("X-Goog-User-Project", quota_project_id);
    auto response = http->Do(request);
    if (!response) return base::Fail(response.error());
    if (response->status < 200 || response->status > 299) {
      std::string message = serverMessage(response->body, *token);
      return base::Fail(base::Error::WithCode(
          fmt::format("Compute Engine API: HTTP {}: {}", response->status,
                      message.empty() ? "no message in the response" : message),
          static_cast<uint64_t>(response->status)));
    }
    if (response->status == 204) return InstancePage{};
    auto page = ParseInstancePage(response->body);
    if (!page) {
      return base::Fail(base::Error::Wrap("Compute Engine API: invalid instance list page", page.error()));
    }
    log::Default()
        .WithFields({{"instances", std::to_string(page->instances.size())},
                     {"last", page->next_page_token.empty() ? "true" : "false"}})
        .Debug("Read instance list page");
    return page;
  }
};

GoogleClient::GoogleClient(std::unique_ptr<Service> service) : service_(std::move(service)) {}
GoogleClient::GoogleClient(GoogleClient&&) noexcept = default;
GoogleClient& GoogleClient::operator=(GoogleClient&&) noexcept = default;
GoogleClient::~GoogleClient() = default;

base::Result<std::vector<Instance>> GoogleClient::GetInstances(std::string_view project) {
  const std::string base = fmt::format("{}compute/v1/projects/{}/aggregated/instances?{}",
                                       service_->endpoint, PathEscapeSegment(project), kListQuery);
  const ListingLimits& limits = service_->listing;
  service_->http->SetDeadline(std::chrono::steady_clock::now() + limits.deadline);
  std::vector<Instance> list;
  ListedInstances listed;
  size_t bytes = 0;
  size_t pages = 0;
  std::string token;
  std::unordered_set<std::string> seen;
  do {
    if (++pages > limits.max_pages) {
      return base::Fail(fmt::format("Compute Engine API: the instance list has more than {} pages, listing abandoned",
                                    limits.max_pages));
    }
    std::string url = token.empty() ? base : base + "&pageToken=" + QueryEscape(token);
    auto page = service_->page(url);
    if (!page) {
      if (page.error().Code() == kHTTPDeadlineCode) {
        return base::Fail(fmt::format("Compute Engine API: listing the instances took longer than {}, abandoned",
                                      DescribeDuration(limits.deadline)));
      }
      return base::Fail(page.error());
    }
    std::vector<uint32_t> scope_ids;
    for (const std::string& scope : page->scopes) scope_ids.push_back(listed.Scope(scope));
    for (size_t i = 0; i < page->instances.size(); ++i) {
      Instance& instance = page->instances[i];
      if (!listed.IsNew(list, scope_ids[page->scope_of[i]], instance.Name)) {
        log::Default()
            .WithFields({{"host", instance.Name}, {"zone", page->scopes[page->scope_of[i]]}})
            .Debug("Dropped an instance listed twice");
        continue;
      }
      bytes += heldBytes(instance);
      if (list.size() >= limits.max_instances) {
        return base::Fail(fmt::format("Compute Engine API: the project has more than {} instances, listing abandoned",
                                      limits.max_instances));
      }
      if (bytes > limits.max_bytes) {
        return base::Fail(fmt::format("Compute Engine API: the instance list holds more than {} bytes, listing abandoned",
                                      limits.max_bytes));
      }
      list.push_back(std::move(instance));
      listed.Added(list);
    }
    if (!page->next_page_token.empty() && !seen.insert(page->next_page_token).second) {
      // A server that hands back a token it gave before would keep the walk
      // going forever.
      return base::Fail("Compute Engine API: the next page token repeats an earlier one");
    }
    token = std::move(page->next_page_token);
  } while (!token.empty());
  return list;
}

base::Result<GoogleClient> NewGCPClient(GoogleClientOptions options) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Error::Wrap("couldn't initialize GCP client", cause));
  };
  std::string endpoint = options.endpoint;
  if (endpoint.empty()) endpoint = std::string(kDefaultComputeEndpoint);
  if (auto ok = CheckSecureURL(endpoint, "endpoint"); !ok) return fail(ok.error());
  if (endpoint.find_first_of("?#") != std::string::npos) {
    return fail(base::Error(fmt::format("endpoint has a query or fragment: {}",
                                        base::Quote(RedactURL(endpoint)))));
  }
  if (endpoint.back() != '/') endpoint.push_back('/');
  if (!options.environment.clock) {
    options.environment.clock = [] { return std::chrono::system_clock::now(); };
  }
  auto credentials = FindDefaultCredentials(options.environment, ComputeScopes());
  if (!credentials) return fail(credentials.error());
  auto service = std::make_unique<GoogleClient::Service>();
  service->endpoint = std::move(endpoint);
  service->quota_project_id = credentials->quota_project_id;
  service->listing = options.listing;
  log::Default()
      .WithFields({{"credentials", credentials->type}, {"source", credentials->source}})
      .Debug("Using Application Default Credentials");
  service->http = NewHTTPClient(options.limits);
  service->tokens = std::make_unique<CachedTokenSource>(std::move(credentials->token_source),
                                                       options.environment.clock);
  return GoogleClient(std::move(service));
}

}  // namespace zembrant::cloud
