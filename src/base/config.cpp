/*
 * Supplies the program's settings from build-time values, fixed defaults and a few environment
 * overrides. load_context parses the version text and bundles it with the product constants and
 * the updater's settings, and fails only when that text does not parse. The site addresses are
 * read from the environment on each call, with an override taken only for a loopback page. The
 * origins allowed to use the bridge are derived from those same addresses, so the windows and the
 * permission check follow one source.
 */
#include "base/config.h"
#include "base/logging.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace config {
namespace {
// A variable set to an empty string counts as unset.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

constexpr const char* kDefaultUpdateEndpoint = "https://vireolan.org/releases/latest.json";

// Returns at least one part and keeps empty ones: "1..2" gives "1", "" and "2", which lets callers
// refuse stray separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric part: digits only, no leading zero unless it is "0".
std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits too large for 64 bits end here as a refusal rather than wrapping round.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks dot-separated identifiers; an empty one fails, so a bare trailing "-" or "+" is refused.
// numeric_rule also bans leading zeros: "1.0.0-007" fails while "1.0.0+007" passes.
bool identifiers_ok(std::string_view s, bool numeric_rule) {
  for (auto id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}
}  // namespace

const char* version() { return build::version(); }

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The build part is cut off before looking for a dash, since it may hold dashes itself:
  // "1.2.3+a-b" has build "a-b" and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!identifiers_ok(v.build, false)) return std::nullopt;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!identifiers_ok(v.pre, true)) return std::nullopt;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Gives -1, 0 or 1 by version precedence. Build text is ignored, so two versions that differ only
// there compare equal.
int compare(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int r = cmp(a.major, b.major)) return r;
  if (int r = cmp(a.minor, b.minor)) return r;
  if (int r = cmp(a.patch, b.patch)) return r;
  // A pre-release sorts before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  auto x = split(a.pre, '.'), y = split(b.pre, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    // Numeric identifiers are compared as digit text, never converted, so their length cannot
    // overflow: "9" sorts before "10" because it is shorter.
    bool xn = all_digits(x[i]), yn = all_digits(y[i]);
    if (xn && yn) {
      // No leading zeros, so the longer one is larger.
      if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
      if (int r = x[i].compare(y[i])) return r < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int r = x[i].compare(y[i])) {
      return r < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list is larger: "alpha" sorts before "alpha.1".
  return cmp(x.size(), y.size());
}

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::string update_endpoint() {
  std::string built = build::update_endpoint();
  // An endpoint left empty by the build falls back to the default one.
  return built.empty() ? std::string(kDefaultUpdateEndpoint) : built;
}

std::string update_pubkey() { return build::update_pubkey(); }

nlohmann::ordered_json updater_settings() {
  nlohmann::ordered_json j;
  j["endpoints"] = nlohmann::ordered_json::array({update_endpoint()});
  j["pubkey"] = update_pubkey();
  j["windows"] = {{"installMode", "passive"}};
  return j;
}

Result<Context> load_context(std::string_view version_text) {
  auto v = parse_version(version_text);
  if (!v) return err("invalid version \"" + std::string(version_text) + "\": not a semantic version");
  return Context{kProductName, std::move(*v), kIdentifier, kDescription, kAuthors, kShortName, updater_settings()};
}

namespace {
// A site override points the account windows, and the pages allowed to answer
// bridge calls, somewhere else: only loopback fixture pages qualify, so a
// variable planted in the environment cannot hand the bridge to another site.
std::string site(const char* name, const char* fallback) {
  std::string v = env_or(name, "");
  if (v.empty()) return fallback;
  auto o = web::parse_origin(v);
  // An override that does not parse, has another scheme or is not loopback drops through to the
  // warning and the fallback.
  if (o && (o->scheme == "http" || o->scheme == "https") && web::is_loopback(*o)) return v;
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lk(mu);
    // insert reports true only for a new name, so each variable is warned about once per process,
    // however often the address is asked for. The lock covers the set because callers may be on
    // different threads.
    if (warned.insert(name).second)
      logging::get("vireolan_lib")->warn("{} ignored: only a loopback address may replace {}", name, fallback);
  }
  return fallback;
}
}  // namespace

std::string zalo_url() { return site("VIREOLAN_ZALO_URL", "https://chat.zalo.me/"); }
std::string zalo_login_url() { return site("VIREOLAN_ZALO_LOGIN_URL", "https://id.zalo.me/"); }
std::string facebook_url() { return site("VIREOLAN_FACEBOOK_URL", "https://www.facebook.com/"); }
std::string facebook_mobile_url() { return site("VIREOLAN_FACEBOOK_MOBILE_URL", "https://m.facebook.com/"); }

std::vector<web::Origin> bridge_origins() {
  std::vector<web::Origin> out;
  for (const std::string& url : {zalo_url(), zalo_login_url(), facebook_url(), facebook_mobile_url()})
    if (auto o = web::parse_origin(url)) out.push_back(std::move(*o));
  if (auto fb = web::parse_origin(facebook_url()); fb && fb->host.starts_with("www.") && fb->host.size() > 4)
    out.push_back(web::Origin{fb->scheme, fb->host.substr(4), fb->port});
  return out;
}

// Compares parsed origins instead of text prefixes, so a host that merely begins like an allowed
// one does not match; an address that cannot be parsed is refused.
bool is_bridge_origin(std::string_view url) {
  auto o = web::parse_origin(url);
  if (!o) return false;
  for (const auto& b : bridge_origins())
    if (b == *o) return true;
  return false;
}

}  // namespace config
