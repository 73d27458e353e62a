#pragma once

#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/config/store.h"
#include "pkg/zembrant/cloud/get_instances.h"
#include "pkg/zembrant/cloud/setup_tls.h"

namespace zembrant::fleet {

// The settings of the fleet commands' libraries, read from the store once
// the configuration is in place, and handed down as plain values.

// tls.insecure, tls.ca, tls.cert and tls.key.
cloud::TLSSettings ReadTLSSettings(const config::Store& store);

// gcp.projectid first (without one: "missing Google Cloud project ID, …",
// naming the configuration file), then the listing's and the target's
// bounds (a value that is not a positive number is an error naming its
// key; empty keeps the built-in figure), then gcp.endpoint (empty: the
// Compute Engine API). `home` is where credentials may be looked for.
base::Result<cloud::InventorySettings> ReadInventorySettings(const config::Store& store, std::string home);

}  // namespace zembrant::fleet
