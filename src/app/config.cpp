/*
 * Gives the compiled-in version and the remote site addresses; the environment is read again at
 * each call, so no address is cached here.
 */
#include "app/config.h"

#include <cstdlib>

namespace config {
namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset and gives the fallback.
  return (v && *v) ? std::string(v) : std::string(fallback);
}
}  // namespace

const char* version() { return VIREOLAN_VERSION; }

std::string zalo_url() { return env_or("VIREOLAN_ZALO_URL", "https://chat.zalo.me/"); }
std::string zalo_login_url() { return env_or("VIREOLAN_ZALO_LOGIN_URL", "https://id.zalo.me/"); }
std::string facebook_url() { return env_or("VIREOLAN_FACEBOOK_URL", "https://www.facebook.com/"); }
std::string facebook_mobile_url() { return env_or("VIREOLAN_FACEBOOK_MOBILE_URL", "https://m.facebook.com/"); }

}  // namespace config
