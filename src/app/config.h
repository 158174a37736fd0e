#pragma once
// Built-in application configuration: product values and the remote sites.
#include <string>

namespace config {

inline constexpr const char* kIdentifier = "org.vireolan.Vireolan";
inline constexpr const char* kProductName = "Vireolan";

// The product version compiled in (semantic version).
const char* version();

// Remote sites. VIREOLAN_ZALO_URL / VIREOLAN_FACEBOOK_URL (and
// VIREOLAN_ZALO_LOGIN_URL, VIREOLAN_FACEBOOK_MOBILE_URL) may point them at
// loopback fixture pages for tests; access rules follow whatever is set here.
std::string zalo_url();
std::string zalo_login_url();
std::string facebook_url();
std::string facebook_mobile_url();

}  // namespace config
