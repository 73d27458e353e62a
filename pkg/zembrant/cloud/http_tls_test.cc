// An https endpoint is verified against the system's trust roots: a server
// with a certificate from an unknown CA never gets to see a request, so
// neither a bearer token nor a signed assertion reaches it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/zembrant/cloud/google_client.h"
#include "pkg/zembrant/cloud/google_test_support.h"
#include "tools/certgen/certgen.h"

namespace zembrant::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Accepts TLS connections on 127.0.0.1 with the given certificate and
// records whether any handshake completed or any byte of a request arrived.
class TLSServer {
 public:
  explicit TLSServer(const certgen::Issued& identity) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
    BIO* key = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x509);
    SSL_CTX_use_PrivateKey(ctx_, pkey);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(cert);
    BIO_free(key);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TLSServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  bool handshake_completed() const { return handshake_completed_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        handshake_completed_ = true;
        char buffer[1024];
        SSL_read(ssl, buffer, sizeof buffer);
      }
      ERR_clear_error();
      SSL_free(ssl);
      close(client);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handshake_completed_{false};
  std::thread thread_;
};

TEST(HTTPSTest, UntrustedServerCertificateIsRefusedBeforeAnyRequest) {
  auto ca = certgen::NewCA("not a trusted CA");
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  auto identity = certgen::NewAgent(*ca, {"127.0.0.1"});
  ASSERT_TRUE(identity.has_value()) << identity.error().Text();
  TLSServer server(*identity);
  std::string base = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  testing::ScratchDir dir;
  std::string credentials = dir.Write(
      "user.json", R"({"type": "authorized_user", "client_id": "id", "client_secret": "secret",
                       "refresh_token": "refresh", "token_uri": ")" + base + R"(token"})");
  GoogleClientOptions options;
  options.endpoint = base;
  options.environment = testing::FakeEnvironment(
      {{"GOOGLE_APPLICATION_CREDENTIALS", credentials}}, "", dir.path() + "/no-dmi");
  auto client = NewGCPClient(options);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto list = client->GetInstances("p");
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Text(), StartsWith("getting an access token: POST " + base + "token: "));
  EXPECT_THAT(list.error().Text(), HasSubstr("certificate"));
  EXPECT_FALSE(server.handshake_completed());
}

}  // namespace
}  // namespace zembrant::cloud
