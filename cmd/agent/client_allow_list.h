#pragma once

#include <string>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/peer_names.h"

namespace zembrant::agent {

// Who a verified client is for the allow-list and the audit.
struct Admission {
  bool allowed = true;
  // The name that was admitted: the common name as it is, an alternative
  // name with its kind ("dns:ops", "email:...", "uri:...", "ip:...");
  // without an allow-list (or when refused) the common name, else the
  // first alternative name, else "-".
  std::string client = "-";
  std::string common_name;  // the certificate's, may be empty
};

// An allow-list entry "NAME" matches the common name or any alternative
// name (DNS name, e-mail address, URI, IP address); "cn:NAME", "dns:NAME",
// "email:NAME", "uri:NAME" and "ip:NAME" match only names of that kind.
// An empty list admits every client. The common name is tried first, then
// the alternative names in the certificate's order.
Admission AdmitClient(const std::vector<cryptoutil::PeerName>& names, const std::vector<std::string>& allowed);

// An error when `entry` can never match (an empty name, a kind prefix
// with nothing after it).
base::Status CheckClientEntry(const std::string& entry);

}  // namespace zembrant::agent
