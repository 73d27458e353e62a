#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zembrant/cloud/http.h"
#include "pkg/zembrant/cloud/http_url.h"
#include "tools/gce-sim/http_server.h"

namespace zembrant::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HTTPURLTest, PathSegmentEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"my-project-123", "my-project-123"},
      {"a b/c?d;e,f#g", "a%20b%2Fc%3Fd%3Be%2Cf%23g"},
      {"example.com:my-project", "example.com:my-project"},
      {"100%", "100%25"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"~_.-$&+=@", "~_.-$&+=@"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscapeSegment(c.in), c.out) << c.in;
}

TEST(HTTPURLTest, QueryEscaping) {
  EXPECT_EQ(QueryEscape("nextPageToken,items(Name,NetworkInterfaces,Labels)"),
            "nextPageToken%2Citems%28Name%2CNetworkInterfaces%2CLabels%29");
  EXPECT_EQ(QueryEscape("a b+c&d=e/f"), "a+b%2Bc%26d%3De%2Ff");
  EXPECT_EQ(QueryEscape("urn:ietf:params"), "urn%3Aietf%3Aparams");
  EXPECT_EQ(QueryEscape("AZaz09-._~"), "AZaz09-._~");
}

TEST(HTTPURLTest, PlainHTTPOnlyToLoopback) {
  for (const char* ok : {"https://compute.googleapis.com/", "https://10.1.2.3:8443/x",
                         "http://127.0.0.1:8080/", "http://127.200.3.4/", "http://localhost:1/",
                         "http://LOCALHOST/", "http://[::1]:9000/"}) {
    EXPECT_TRUE(CheckSecureURL(ok, "endpoint").has_value()) << ok;
  }
  for (const char* bad : {"http://compute.googleapis.com/", "http://10.0.0.1/", "http://128.0.0.1/",
                          "http://127.0.0.1.example.com/", "http://localhost.example.com/",
                          "http://[::2]/", "http://169.254.169.254/"}) {
    auto status = CheckSecureURL(bad, "endpoint");
    ASSERT_FALSE(status.has_value()) << bad;
    EXPECT_EQ(status.error().Text(),
              std::string("endpoint: plain http is accepted only for loopback hosts (127.0.0.0/8, "
                          "::1, localhost), use https: \"") +
                  bad + "\"");
  }
  EXPECT_EQ(CheckSecureURL("ftp://example.com/", "token_uri").error().Text(),
            "token_uri: not an http or https URL: \"ftp://example.com/\"");
  EXPECT_EQ(CheckSecureURL("not a url", "token_uri").error().Text(),
            "token_uri: not a valid URL: \"not a url\"");
}

TEST(HTTPURLTest, RedactionDropsUserInformationAndQuery) {
  EXPECT_EQ(RedactURL("https://user:secret@example.com:8443/a/b?token=x#f"),
            "https://example.com:8443/a/b");
  EXPECT_EQ(RedactURL("http://127.0.0.1:9/?q"), "http://127.0.0.1:9/");
  EXPECT_EQ(RedactURL("https://example.com"), "https://example.com");
}

TEST(FoldServerTextTest, OneLineCutAtACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"  <html>\n\t<b>Bad</b>\r\n</html>\n", 100, "<html> <b>Bad</b> </html>"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef..."},
      {"abc   \n\n   ", 3, "abc"},
      {"abc   def", 3, "abc..."},
      {"ab\xC3\xA9", 3, "ab..."},          // é would be cut in half
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9..."},  // é fits whole
      {"\x1b[31mred", 100, "[31mred"},
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldServerText(c.in, c.limit), c.out) << c.in;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  void Serve(gcesim::HttpServerResponse response) {
    auto server = gcesim::HttpServer::Start("127.0.0.1", 0, [this, response](const auto& request) {
      last_ = request;
      return response;
    });
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
  }
  std::string URL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  std::unique_ptr<gcesim::HttpServer> server_;
  gcesim::HttpServerRequest last_;
};

gcesim::HttpServerResponse answer(int status, std::string body) {
  gcesim::HttpServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HTTPRequest get(std::string url) {
  HTTPRequest r;
  r.url = std::move(url);
  return r;
}

TEST_F(HTTPClientTest, AnyStatusIsAResponseAndPostsCarryTheirBody) {
  Serve(answer(503, "busy"));
  auto http = NewHTTPClient();
  HTTPRequest request;
  request.method = "POST";
  request.url = URL("/token");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "a=1&b=2";
  auto response = http->Do(request);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "busy");
  EXPECT_EQ(last_.method, "POST");
  EXPECT_EQ(last_.body, "a=1&b=2");
  EXPECT_EQ(last_.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(last_.Header("Expect"), "");
}

TEST_F(HTTPClientTest, StalledResponseIsAbandoned) {
  auto stalled = answer(200, std::string(1000, 'x'));
  stalled.stall = std::chrono::seconds(10);
  stalled.stall_after = 0;
  Serve(stalled);
  HTTPLimits limits;
  limits.stall_timeout = std::chrono::seconds(1);
  auto response = NewHTTPClient(limits)->Do(get(URL("/slow?x=1")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(),
            "GET " + URL("/slow") + ": no data received for 1 s, request abandoned");
}

TEST_F(HTTPClientTest, OversizedBodyIsAnError) {
  Serve(answer(200, std::string(5000, 'x')));
  HTTPLimits limits;
  limits.max_body_bytes = 4096;
  auto response = NewHTTPClient(limits)->Do(get(URL("/big")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(), "GET " + URL("/big") + ": response body exceeds 4096 bytes");
}

TEST_F(HTTPClientTest, RefusedConnectionNamesTheRequest) {
  Serve(answer(200, ""));
  std::string url = URL("/gone");
  server_->Stop();
  auto response = NewHTTPClient()->Do(get(url));
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error().Text(), StartsWith("GET " + url + ": "));
  EXPECT_THAT(response.error().Text(), HasSubstr("onnect"));
}

}  // namespace
}  // namespace zembrant::cloud

namespace zembrant::cloud {
namespace {

// A body that keeps coming, slowly enough to pass the stall check, is cut at
// the request's own bound; the client's deadline cuts it with its own code.
TEST_F(HTTPClientTest, RequestTimeAndDeadlineEndASlowAnswer) {
  auto slow = answer(200, std::string(1000, 'x'));
  slow.delay = std::chrono::seconds(5);
  Serve(slow);
  HTTPLimits limits;
  limits.request_timeout = std::chrono::milliseconds(1500);
  auto response = NewHTTPClient(limits)->Do(get(URL("/slow")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(), "GET " + URL("/slow") + ": request took longer than 1500 ms, abandoned");
  EXPECT_NE(response.error().Code(), kHTTPDeadlineCode);

  auto client = NewHTTPClient(limits);
  client->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  response = client->Do(get(URL("/slow")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(), "GET " + URL("/slow") + ": deadline passed, request abandoned");
  EXPECT_EQ(response.error().Code(), kHTTPDeadlineCode);
  response = client->Do(get(URL("/slow")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(), "GET " + URL("/slow") + ": deadline passed before the request");
  EXPECT_EQ(response.error().Code(), kHTTPDeadlineCode);
}

}  // namespace
}  // namespace zembrant::cloud
