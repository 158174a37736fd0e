/*
 * Turns a release's date string into a PubDate and back into display text, and holds the one
 * service object the process shares. The parser accepts a string only when the whole of it matches
 * the format and its values are in range. service() and set_service() share g_service, which is
 * touched only under g_mu: the first builds a LinuxService when none is there, the second puts
 * another in its place.
 */
#include "update/service.h"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "update/linux_service.h"

namespace updater {
namespace {

std::mutex g_mu;
std::shared_ptr<Service> g_service;

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; parse_pub_date tests the month before it calls
// this.
int days_in(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

}  // namespace

std::optional<PubDate> parse_pub_date(std::string_view s) {
  PubDate d;
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (!digits(s, 0, 4, d.year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, d.month) || s[7] != '-' ||
      !digits(s, 8, 2, d.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, d.hour) ||
      s[13] != ':' || !digits(s, 14, 2, d.minute) || s[16] != ':' || !digits(s, 17, 2, d.second))
    return std::nullopt;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint32_t nanos = 0;
    size_t used = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (used < 9) {
        nanos = nanos * 10 + uint32_t(s[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales to nanoseconds: ".25" gives 25 with two digits used, and seven more tens make
    // 250000000. Digits past the ninth are read but dropped.
    for (; used < 9; ++used) nanos *= 10;
    d.nanos = nanos;
  }
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    d.offset_seconds = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 60)
    return std::nullopt;
  return d;
}

std::string format_date(const PubDate& d) {
  std::string frac = fmt::format("{:09}", d.nanos);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // The sign is printed apart from the magnitude, so -1800 gives "-00:30:00".
  int off = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour,
                     d.minute, d.second, frac, d.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60,
                     off % 60);
}

std::shared_ptr<Service> service() {
  std::lock_guard<std::mutex> l(g_mu);
  if (!g_service) g_service = std::make_shared<LinuxService>(options_from_config());
  return g_service;
}

// Callers of service() hold their own reference, so a replaced service lives until they let go.
// After a null, the next service() builds a LinuxService.
void set_service(std::shared_ptr<Service> s) {
  std::lock_guard<std::mutex> l(g_mu);
  g_service = std::move(s);
}

}  // namespace updater
