// The values the build configures. Nothing else may live in this file: a
// test program that links its own definitions of these three (the self-update
// road's two versions) must leave this object out of the link.
#include "base/config.h"

#ifndef VIREOLAN_VERSION
#error "VIREOLAN_VERSION comes from the CMake cache"
#endif
#ifndef VIREOLAN_UPDATE_ENDPOINT
#define VIREOLAN_UPDATE_ENDPOINT ""
#endif
#ifndef VIREOLAN_UPDATE_PUBKEY
#define VIREOLAN_UPDATE_PUBKEY ""
#endif

namespace config::build {
const char* version() { return VIREOLAN_VERSION; }
const char* update_endpoint() { return VIREOLAN_UPDATE_ENDPOINT; }
const char* update_pubkey() { return VIREOLAN_UPDATE_PUBKEY; }
}  // namespace config::build
