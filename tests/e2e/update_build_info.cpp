// The configured values of the self-update road's two programs: their own
// version and the test key, in place of the build's (src/base/build_info.cpp).
#include "base/config.h"

namespace config::build {
const char* version() { return E2E_VERSION; }
const char* update_endpoint() { return ""; }
const char* update_pubkey() { return E2E_PUBKEY; }
}  // namespace config::build
