#include "pkg/zembrant/cloud/http.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>

#include "fmt/format.h"
#include "pkg/zembrant/cloud/http_url.h"

namespace zembrant::cloud {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

// Why the progress callback cut a request short.
enum class Cut { kNone, kRequestTime, kDeadline };

struct Sink {
  std::string* body = nullptr;
  size_t limit = 0;
  bool too_large = false;
  bool connected = false;  // a connection was made or reused for the request
  Clock::time_point start;
  Clock::time_point end;      // the request's own bound or the deadline, whichever is first
  bool end_is_deadline = false;
  bool headers_done = false;  // the response's headers are all in
  Cut cut = Cut::kNone;
};

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // The blank line that ends a header block.
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) sink->headers_done = true;
  return n;
}

// Called by curl at least once a second while a request runs.
int checkProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  Clock::time_point now = Clock::now();
  if (now >= sink->end) {
    sink->cut = sink->end_is_deadline ? Cut::kDeadline : Cut::kRequestTime;
    return 1;
  }
  return 0;
}

int markConnected(void* user, char*, char*, int, int) {
  static_cast<Sink*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes curl abort the transfer
  }
  sink->body->append(data, n);
  sink->headers_done = true;
  return n;
}

std::string describeLimit(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return fmt::format("{} MiB", bytes >> 20);
  }
  return fmt::format("{} bytes", bytes);
}

class CurlHTTPClient final : public HTTPClient {
 public:
  explicit CurlHTTPClient(HTTPLimits limits) : limits_(limits) {
    globalInit();
    curl_ = curl_easy_init();
  }
  ~CurlHTTPClient() override {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  CurlHTTPClient(const CurlHTTPClient&) = delete;
  CurlHTTPClient& operator=(const CurlHTTPClient&) = delete;

  base::Result<HTTPResponse> Do(const HTTPRequest& request) override {
    const std::string where = fmt::format("{} {}", request.method, RedactURL(request.url));
    if (curl_ == nullptr) return base::Fail(where + ": could not set up an HTTP client");
    auto parts = ParseHTTPURL(request.url);
    if (!parts) return base::Fail(base::Error::Wrap(where, parts.error()));

    curl_easy_reset(curl_);
    CURL* c = curl_;
    char errbuf[CURL_ERROR_SIZE] = {0};
    HTTPResponse response;
    Sink sink;
    sink.body = &response.body;
    sink.limit = limits_.max_body_bytes;
    sink.start = Clock::now();
    sink.end = sink.start + limits_.request_timeout;
    if (deadline_ && *deadline_ <= sink.end) {
      sink.end = *deadline_;
      sink.end_is_deadline = true;
      if (sink.end <= sink.start) {
        return base::Fail(base::Error::WithCode(where + ": deadline passed before the request", kHTTPDeadlineCode));
      }
    }

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall_timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, markConnected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    if (parts->scheme == "http" || IsLoopbackHost(parts->host)) {
      // Plain http only ever goes to loopback or the metadata server, and
      // loopback means this machine: a proxy from the environment must not
      // see what travels there.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
    }

    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      raw_headers = curl_slist_append(raw_headers, fmt::format("{}: {}", name, value).c_str());
    }
    // No "Expect: 100-continue" round trip before small form posts.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      return base::Fail(where + ": unsupported method");
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      if (sink.cut == Cut::kDeadline) {
        return base::Fail(base::Error::WithCode(where + ": deadline passed, request abandoned", kHTTPDeadlineCode));
      }
      return base::Fail(where + ": " + describeFailure(rc, errbuf, sink));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

 private:
  std::string describeFailure(CURLcode rc, const char* errbuf, const Sink& sink) {
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return fmt::format("response body exceeds {}", describeLimit(limits_.max_body_bytes));
    }
    if (sink.cut == Cut::kRequestTime) {
      return fmt::format("request took longer than {}, abandoned", DescribeDuration(limits_.request_timeout));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (!sink.connected) {
        return fmt::format("could not connect within {} s", limits_.connect_timeout.count());
      }
      // curl counts body bytes only: headers sent a byte now and then end
      // here too, and must not read as silence.
      if (!sink.headers_done) {
        return fmt::format("response headers not complete within {} s, request abandoned",
                           limits_.stall_timeout.count());
      }
      return fmt::format("no data received for {} s, request abandoned",
                         limits_.stall_timeout.count());
    }
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return detail;
  }

  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  HTTPLimits limits_;
  std::optional<Clock::time_point> deadline_;
  CURL* curl_ = nullptr;
};

}  // namespace

std::string FoldServerText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  bool cut = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    if (out.size() >= limit) {
      cut = true;
      break;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (cut) {
    // Drop a character whose bytes did not all fit.
    size_t end = out.size();
    size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0 && static_cast<unsigned char>(out[start - 1]) >= 0xC0) {
      unsigned char lead = static_cast<unsigned char>(out[start - 1]);
      size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (end - (start - 1) < want) out.resize(start - 1);
    }
    out += "...";
  }
  return out;
}

std::string DescribeDuration(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
  return fmt::format("{} ms", time.count());
}

std::unique_ptr<HTTPClient> NewHTTPClient(HTTPLimits limits) {
  return std::make_unique<CurlHTTPClient>(limits);
}

}  // namespace zembrant::cloud
