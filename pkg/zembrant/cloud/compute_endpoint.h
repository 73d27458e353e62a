#pragma once

#include <string_view>

namespace zembrant::cloud {

// The Compute Engine API, where the tool lists instances unless gcp.endpoint
// names another (an emulator, in tests). A header of its own so that the
// tool's settings table can name it without the client.
inline constexpr std::string_view kDefaultComputeEndpoint = "https://compute.googleapis.com/";

}  // namespace zembrant::cloud
