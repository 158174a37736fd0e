/*
 * Turns an address into a lower-cased scheme, host and port that can be compared field by field,
 * and refuses what it can't read strictly. parse_origin cuts the text into pieces and hands them
 * to small validators; one refusal fails the whole parse. Printing and the loopback test work on
 * the parsed fields and rely on that lower case.
 */
#include "base/origin.h"

namespace web {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A host name: letters, digits, '-' and '.'; punycode arrives already ASCII.
bool valid_reg_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return false;
  return true;
}

// "[...]" holding hex digits, ':' and '.' (an embedded IPv4 tail).
bool valid_ipv6_literal(std::string_view s) {
  if (s.size() < 4 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2))
    if (!is_hex(c) && c != ':' && c != '.') return false;
  return true;
}

// The five-digit limit keeps v at 99999 or less, so the int can't overflow before the range check.
// Leading zeros pass: "0443" gives 443.
std::optional<int> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

int default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return -1;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || !valid_scheme(url.substr(0, sep))) return std::nullopt;
  Origin o;
  o.scheme = lowered(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#", so an "@" or ":" in the path or query never
  // reaches the host checks.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  std::string_view host = authority, port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (!valid_ipv6_literal(host)) return std::nullopt;
  } else {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      // A colon with nothing after it is refused here, so an empty port below can only mean that
      // none was given.
      if (port.empty()) return std::nullopt;
    }
    // Also refuses user info ('@'), backslashes and percent escapes.
    if (!valid_reg_name(host)) return std::nullopt;
  }
  o.host = lowered(host);
  if (port.empty()) {
    o.port = default_port(o.scheme);
  } else {
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    o.port = *p;
  }
  return o;
}

std::string to_string(const Origin& o) {
  std::string out = o.scheme + "://" + o.host;
  // A port of -1 means that none was given and the scheme has no default, so nothing is printed
  // for it.
  if (o.port >= 0 && o.port != default_port(o.scheme)) out += ":" + std::to_string(o.port);
  return out;
}

bool is_loopback(const Origin& o) {
  if (o.host == "localhost" || o.host == "[::1]") return true;
  // 127.x.y.z written as four decimal numbers.
  if (!o.host.starts_with("127.")) return false;
  int parts = 0, digits = 0, value = 0;
  for (char c : o.host) {
    if (c == '.') {
      if (digits == 0 || value > 255) return false;
      ++parts;
      digits = value = 0;
    } else if (is_digit(c)) {
      value = value * 10 + (c - '0');
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0 && value <= 255;
}

}  // namespace web
