#pragma once
// Origins of web addresses (scheme, host, port), parsed strictly: the unit the
// access rules, the bridge and the shell compare pages by.
#include <optional>
#include <string>
#include <string_view>

namespace web {

// Scheme, host and port of an absolute URL. The port is the one given or the
// scheme's default (80, 443); -1 for a scheme without one.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  int port = -1;
  bool operator==(const Origin&) const = default;
};

// Strict parse: "scheme://host[:port]" followed by nothing or "/", "?", "#".
// Anything unusual in the scheme or authority gives nothing: user info, a
// backslash, percent escapes, spaces or other characters a host cannot hold,
// an empty host, an empty or out-of-range port.
std::optional<Origin> parse_origin(std::string_view url);

// "scheme://host[:port]" as a page's location.origin reads (the default port left out).
std::string to_string(const Origin& o);

// localhost, 127.0.0.0/8 or [::1].
bool is_loopback(const Origin& o);

}  // namespace web
