#include "cmd/agent/client_allow_list.h"

#include <gtest/gtest.h>

namespace zembrant::agent {
namespace {

using Kind = cryptoutil::PeerName::Kind;

TEST(ClientAllowListTest, TheNameThatMatchedIsTheClientAndTheCommonNameStaysBesideIt) {
  const std::vector<cryptoutil::PeerName> evil = {{Kind::kCommonName, "evil"},
                                                  {Kind::kDns, "operator"},
                                                  {Kind::kEmail, "ops@example.org"},
                                                  {Kind::kUri, "spiffe://fleet/ops"},
                                                  {Kind::kIp, "10.0.0.7"}};
  struct {
    std::vector<std::string> allowed;
    bool admitted;
    std::string client;
  } cases[] = {
      {{}, true, "evil"},
      {{"evil"}, true, "evil"},
      {{"operator"}, true, "dns:operator"},
      {{"ops@example.org"}, true, "email:ops@example.org"},
      {{"spiffe://fleet/ops"}, true, "uri:spiffe://fleet/ops"},
      {{"10.0.0.7"}, true, "ip:10.0.0.7"},
      {{"nobody", "operator"}, true, "dns:operator"},
      // A kind prefix narrows the entry to names of that kind.
      {{"uri:spiffe://fleet/ops"}, true, "uri:spiffe://fleet/ops"},
      {{"uri:operator"}, false, "evil"},
      {{"cn:operator"}, false, "evil"},
      {{"cn:evil"}, true, "evil"},
      {{"dns:evil"}, false, "evil"},
      {{"email:operator"}, false, "evil"},
      {{"ip:operator"}, false, "evil"},
      {{"Operator"}, false, "evil"},
      {{"dns:"}, false, "evil"},
  };
  for (const auto& c : cases) {
    Admission a = AdmitClient(evil, c.allowed);
    EXPECT_EQ(a.allowed, c.admitted) << testing::PrintToString(c.allowed);
    EXPECT_EQ(a.client, c.client) << testing::PrintToString(c.allowed);
    EXPECT_EQ(a.common_name, "evil");
  }
  // Without a common name the first alternative name shows who it is.
  Admission a = AdmitClient({{Kind::kDns, "bot"}}, {});
  EXPECT_EQ(a.client, "bot");
  EXPECT_EQ(a.common_name, "");
  EXPECT_EQ(AdmitClient({}, {}).client, "-");
  EXPECT_FALSE(AdmitClient({}, {"ops"}).allowed);
}

TEST(ClientAllowListTest, EntriesThatNameNoClientAreErrors) {
  EXPECT_TRUE(CheckClientEntry("ops"));
  EXPECT_TRUE(CheckClientEntry("spiffe://fleet/ops"));
  EXPECT_EQ(CheckClientEntry("").error().Text(), "allowed client \"\" names no client");
  EXPECT_EQ(CheckClientEntry("uri:").error().Text(), "allowed client \"uri:\" names no client");
}

}  // namespace
}  // namespace zembrant::agent
