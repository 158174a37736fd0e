#pragma once
// Built-in application configuration: product values, the version, the
// updater's settings and the remote sites. Nothing here is read from a file at
// run time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/origin.h"

namespace config {

inline constexpr const char* kIdentifier = "org.vireolan.Vireolan";
inline constexpr const char* kProductName = "Vireolan";
inline constexpr const char* kShortName = "vireolan";
inline constexpr const char* kDescription =
    "Vireolan: Zalo Web in one window with quick replies, scheduling, bulk sends and auto-reply";
inline constexpr const char* kAuthors = "";

// Bundle icons, in order (files under icons/ in the source tree).
inline constexpr std::array<const char*, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// The values the build configures (CMake cache VIREOLAN_VERSION,
// VIREOLAN_UPDATE_ENDPOINT, VIREOLAN_UPDATE_PUBKEY), alone in build_info.cpp
// so that changing them recompiles one file and a test program can bring its own.
namespace build {
const char* version();
const char* update_endpoint();
const char* update_pubkey();
}  // namespace build

// The product version compiled in (semantic version text).
const char* version();

// A semantic version: major.minor.patch, optional pre-release and build.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated identifiers after "-", empty when none
  std::string build;  // after "+", ignored by comparisons

  // Precedence as semantic versioning orders it (build metadata ignored).
  friend int compare(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
  friend bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
  std::string to_string() const;
};

// Strict semantic version 2.0.0 text (no leading "v", no leading zeros).
std::optional<Version> parse_version(std::string_view text);

// The updater service's settings: {"endpoints": [manifest URL], "pubkey":
// base64 minisign public key, "windows": {"installMode": "passive"}}.
nlohmann::ordered_json updater_settings();
// Address of the update manifest ("latest.json").
std::string update_endpoint();
// The update-signing public key (base64 of the minisign key file); empty when
// the build was configured without one, in which case nothing may be installed.
std::string update_pubkey();

// The configuration the application is built from, made once at start.
struct Context {
  std::string product_name;
  Version version;
  std::string identifier;
  std::string description;
  std::string authors;
  std::string short_name;
  nlohmann::ordered_json updater;
};

// Builds the context; fails when the compiled-in version is not a semantic version.
Result<Context> load_context(std::string_view version_text);
inline Result<Context> load_context() { return load_context(version()); }

// Remote sites. VIREOLAN_ZALO_URL / VIREOLAN_FACEBOOK_URL (and
// VIREOLAN_ZALO_LOGIN_URL, VIREOLAN_FACEBOOK_MOBILE_URL) may point them at
// loopback fixture pages for tests (any other address is ignored with a
// warning); access rules follow whatever is set here.
std::string zalo_url();
std::string zalo_login_url();
std::string facebook_url();
std::string facebook_mobile_url();

// The sites whose pages get the bridge scripts and may answer bridge calls:
// the Zalo chat and login sites, the Facebook desktop and mobile sites, and
// the bare Facebook domain when the desktop site is its "www." host.
std::vector<web::Origin> bridge_origins();
// Whether the URL's origin is one of them.
bool is_bridge_origin(std::string_view url);

}  // namespace config
