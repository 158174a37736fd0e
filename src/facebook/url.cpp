/*
 * Reduces an address to its normalized path and uses that to recognise and build group addresses.
 * The parser follows the steps of a URL parser: trim, read the scheme, check the authority, then
 * resolve dot segments and percent-encode the path. Errors travel as user-facing texts, with an
 * empty string meaning success inside the authority check. Group ids are percent-decoded before
 * they are judged or written out, so different spellings of the same id are treated alike.
 */
#include "facebook/url.h"

#include <array>
#include <cstdint>
#include <vector>

namespace facebook {

namespace {

// For these schemes a backslash counts as a slash. The list is compared with a scheme already in
// lower case.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

// These tests cover ASCII only and ignore the locale, so a byte of a multi-byte UTF-8 character is
// neither letter nor digit.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes one byte as '%' and two upper-case hex digits: 0xC3 becomes "%C3". A multi-byte character
// takes one call per byte.
void percent_encode(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// The path percent-encode set: C0 controls, space, '"', '#', '<', '>', '?',
// '`', '{', '}' and every byte above '~'.
bool path_encoded(unsigned char b) {
  // '%' is deliberately absent from the set: an existing "%41" in a path stays as it is instead of
  // becoming "%2541".
  if (b < 0x21 || b > 0x7E) return true;
  switch (b) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// The smaller set for opaque paths: space, quotes and angle brackets stay as they are.
bool c0_encoded(unsigned char b) { return b < 0x20 || b > 0x7E; }

// "." and its percent-encoded spelling.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The accepted spellings have lengths 2, 4 and 6: "..", ".%2e" or "%2e.", and "%2e%2e", with
// either case of the hex letter.
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4) return (s.substr(0, 1) == "." && single_dot(s.substr(1))) || (single_dot(s.substr(0, 3)) && s[3] == '.');
  if (s.size() == 6) return single_dot(s.substr(0, 3)) && single_dot(s.substr(3));
  return false;
}

// Host characters a URL cannot hold (the forbidden domain code points, ASCII part).
bool bad_host_char(unsigned char b) {
  // '%' is refused as well, so percent-encoded host names fail, while bytes from 0x80 up pass and
  // a non-ASCII name is accepted.
  if (b <= 0x20 || b == 0x7F) return true;
  switch (b) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
    case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

// Checks "[user[:pass]@]host[:port]"; the failure description or empty.
std::string check_authority(std::string_view auth, bool host_required) {
  // The last '@' ends the user part, so an earlier '@' belongs to the user name or password and
  // not to the host.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth;
  std::string_view port;
  bool has_port = false;
  // Brackets are handled first because the colons inside them are not port separators: "[::1]:80"
  // gives host "[::1]" and port "80". Only the characters inside are checked, not the shape of the
  // address.
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return "địa chỉ IPv6 thiếu dấu ]";
    for (char c : auth.substr(1, close - 1))
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.'))
        return "địa chỉ IPv6 không hợp lệ";
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "sau địa chỉ IPv6 chỉ được có cổng";
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where the character check
    // refuses it: "a:1:2" fails on host "a:1".
    if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      has_port = true;
    }
    for (char c : host)
      if (bad_host_char(static_cast<unsigned char>(c))) return "tên máy có ký tự không hợp lệ";
  }
  if (host.empty() && (host_required || has_port)) return "thiếu tên máy (host)";
  // A colon with nothing after it is accepted as no port.
  if (has_port && !port.empty()) {
    uint32_t n = 0;
    for (char c : port) {
      if (!is_digit(c)) return "cổng không hợp lệ";
      n = n * 10 + static_cast<uint32_t>(c - '0');
      // Testing after every digit keeps n small: the largest value before the next step is 65535 *
      // 10 + 9, which fits 32 bits however long the port is.
      if (n > 65535) return "cổng vượt 65535";
    }
  }
  return {};
}

// The path state of the parser over `in` (the path part only).
std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  std::string buffer;
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  // The path's own leading slash starts it; it separates nothing.
  if (!in.empty() && is_sep(in.front())) in.remove_prefix(1);
  // The loop runs one step past the end so that the last segment is closed by the same code as the
  // others.
  for (size_t i = 0; i <= in.size(); ++i) {
    const bool end = i == in.size();
    if (end || is_sep(in[i])) {
      // ".." drops the previous segment and does nothing at the root. At the very end it also
      // leaves an empty segment, which keeps the trailing slash: "/a/b/.." becomes "/a/".
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        // Empty segments are kept, so "/a//b" stays unchanged, and an empty input yields one empty
        // segment and thus "/".
        segments.push_back(buffer);
      }
      buffer.clear();
      continue;
    }
    const auto b = static_cast<unsigned char>(in[i]);
    if (path_encoded(b))
      percent_encode(buffer, b);
    else
      buffer += in[i];
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

// Returns the path without query or fragment, or an error text when there is no scheme or the
// authority is malformed. For example, a path part "/a/../groups/5/?x=1" comes back as
// "/groups/5/".
Result<std::string> url_path(std::string_view url) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // Tabs and line breaks are removed before the scheme is read, so one in the middle of "https"
  // does not break it.
  std::string s;
  s.reserve(url.size());
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  if (s.empty() || !is_alpha(s[0])) return err("không phải địa chỉ đầy đủ (thiếu http:// hoặc https://)");
  size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return err("không phải địa chỉ đầy đủ (thiếu http:// hoặc https://)");
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) scheme += lower(s[i]);
  bool special = false;
  for (auto sp : kSpecialSchemes) special = special || scheme == sp;

  std::string_view rest = std::string_view(s).substr(colon + 1);
  // The path ends at the query or the fragment.
  auto cut_tail = [](std::string_view v) { return v.substr(0, v.find_first_of("?#")); };
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Any number of slashes after the colon is skipped, even none, and what follows is the host.
  // "file" is excluded because its host may be empty and a third slash already starts the path.
  if (special && scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    if (auto bad = check_authority(rest.substr(0, end), true); !bad.empty()) return err(bad);
    return parse_path(cut_tail(rest.substr(end)), true);
  }
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    if (auto bad = check_authority(rest.substr(0, end), false); !bad.empty()) return err(bad);
    std::string_view path = cut_tail(rest.substr(end));
    // Without a path a non-special address keeps an empty one; parse_path would turn it into "/".
    if (path.empty()) return std::string(special ? "/" : "");
    return parse_path(path, special);
  }
  std::string_view path = cut_tail(rest);
  // A "file" address without two slashes has no authority to check; "file:a" gives "/a".
  if (special) return parse_path(path, true);
  if (!path.empty() && path.front() == '/') return parse_path(path, false);
  // An opaque path (mailto:, javascript:, ...): kept, controls and non-ASCII encoded.
  std::string out;
  // Dot segments are not resolved here, and the result never begins with '/', so it cannot be
  // mistaken for a group path.
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (c0_encoded(b))
      percent_encode(out, b);
    else
      out += c;
  }
  return out;
}

// Removes the whole run of slashes at the end; "/" becomes an empty string.
std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Encoding for form data, not for paths: a space becomes '+', so a real '+' must become "%2B" to
// stay distinct.
std::string form_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += c;
    else if (c == ' ')
      out += '+';
    else
      percent_encode(out, b);
  }
  return out;
}

// Decodes a single time: "%2541" gives "%41", not "A". A '%' without two hex digits after it, as
// in "100%", is copied unchanged. The result may hold arbitrary bytes.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (is_digit(c)) return c - '0';
    const char l = lower(c);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The tests run on the decoded id, because "a%2Fb" or "%2e%2e" would otherwise pass and change the
// path once decoded.
bool group_id_ok(std::string_view id) {
  const std::string plain = percent_decode(id);
  if (plain.empty() || plain == "." || plain == "..") return false;
  return plain.find_first_of("/\\?#") == std::string::npos;
}

// Decoding first prevents double encoding: "a%20b" becomes "a b" and then "a%20b" again, not
// "a%2520b". The origin must come without a trailing slash, and the id is not validated here, so
// check it with group_id_ok beforehand.
std::string group_url(std::string_view origin, std::string_view id) {
  std::string out(origin);
  out += "/groups/";
  for (char c : percent_decode(id)) {
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += c;
    else
      percent_encode(out, static_cast<unsigned char>(c));
  }
  out += '/';
  return out;
}

// Only the path decides; the host is not compared. Dot segments are already resolved, so
// "/groups/x/../5" counts as group 5, and anything after the id is ignored. "/groups/" fails on
// its empty id, and the prefix match is case-sensitive.
bool is_group_address(std::string_view url) {
  auto path = url_path(url);
  if (!path) return false;
  constexpr std::string_view kGroups = "/groups/";
  std::string_view p = *path;
  if (!p.starts_with(kGroups)) return false;
  p.remove_prefix(kGroups.size());
  return group_id_ok(p.substr(0, p.find('/')));
}

}  // namespace facebook
