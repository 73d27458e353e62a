#pragma once

#include <memory>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/tls.h"

namespace zembrant::cloud {

// The TLS configuration of one fleet command, from the configuration keys
// tls.insecure, tls.ca, tls.cert and tls.key (all read first). With
// tls.insecure off: the client profile for the three paths, or its error
// unchanged. With it on: a warning, then the insecure profile; the paths
// are not used and no file is touched.
base::Result<std::shared_ptr<const cryptoutil::TlsConfig>> SetupTLS();

}  // namespace zembrant::cloud
