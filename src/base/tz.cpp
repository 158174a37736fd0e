/*
 * Turns Unix seconds into wall-clock fields at a fixed +07:00 by integer arithmetic, without a
 * time-zone database. An instant is shifted by the offset and split into a day number and the
 * seconds within that day; the day number becomes a calendar date, and formatting reads the
 * resulting fields. Parsing covers only clock text, which becomes a minute of the day.
 */
#include "base/tz.h"

#include "base/text_unicode.h"

#include <chrono>
#include <fmt/format.h>

namespace tz {
namespace {

constexpr int64_t kDay = 86400;
// Keeps civil_from_days inside the range where its arithmetic cannot overflow.
constexpr int64_t kMaxDays = 262000LL * 366;

// Rounds towards minus infinity, where C++ division rounds towards zero. Instants before 1970 need
// this: second -1 belongs to day -1, not day 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Counts days from 1 March of year 0, so that a leap day falls at the end of its counting year,
// and works in 400-year eras of 146097 days. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy
// 306, mp 10, hence day 1, month 1 and, with the carry for January, year 1970.
void civil_from_days(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

int64_t now_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

const char* kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* kMonShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kMonLong[] = {"January", "February", "March",     "April",   "May",      "June",
                          "July",    "August",   "September", "October", "November", "December"};

// For 1 March 2024 this gives 59 + 1 + 1 = 61.
int day_of_year(int y, int m, int d) {
  static const int cum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return cum[m - 1] + d + ((leap && m > 2) ? 1 : 0);
}

}  // namespace

int64_t midnight_ts_at(int64_t now) {
  // Shifts to local time, cuts to the day and shifts back: 0 is 07:00 local, so its midnight is
  // -25200.
  return floor_div(now + kOffsetSecs, kDay) * kDay - kOffsetSecs;
}

int64_t midnight_ts() { return midnight_ts_at(now_secs()); }

LocalTime at(int64_t secs) {
  // Day split of the instant itself decides representability; the offset is added after.
  int64_t days = floor_div(secs, kDay);
  // The fallback replaces secs itself, so instant and the fields still agree.
  if (days > kMaxDays || days < -kMaxDays) secs = now_secs();
  LocalTime t;
  t.instant = secs;
  int64_t local = secs + kOffsetSecs;
  int64_t ldays = floor_div(local, kDay);
  int64_t rem = local - ldays * kDay;
  civil_from_days(ldays, t.year, t.month, t.day);
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem % 3600 / 60);
  t.second = static_cast<int>(rem % 60);
  // Day 0 was a Thursday, hence the 4. A negative remainder is lifted by 7: day -5 gives -1, then
  // 6, a Saturday.
  int64_t wd = (ldays + 4) % 7;
  t.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return t;
}

std::string LocalTime::format(const char* f) const {
  std::string out;
  for (const char* p = f; *p; ++p) {
    // A lone "%" at the end is copied, which also keeps the ++p below from landing on the
    // terminator.
    if (*p != '%' || !p[1]) {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 'Y': out += fmt::format("{}", year); break;
      case 'y': out += fmt::format("{:02}", ((year % 100) + 100) % 100); break;
      case 'm': out += fmt::format("{:02}", month); break;
      case 'd': out += fmt::format("{:02}", day); break;
      case 'e': out += fmt::format("{:2}", day); break;
      case 'H': out += fmt::format("{:02}", hour); break;
      // Hours 0 and 12 both read as 12.
      case 'I': out += fmt::format("{:02}", hour % 12 == 0 ? 12 : hour % 12); break;
      case 'M': out += fmt::format("{:02}", minute); break;
      case 'S': out += fmt::format("{:02}", second); break;
      case 'p': out += hour < 12 ? "AM" : "PM"; break;
      case 'j': out += fmt::format("{:03}", day_of_year(year, month, day)); break;
      case 'a': out += kDayShort[weekday]; break;
      case 'A': out += kDayLong[weekday]; break;
      case 'b': out += kMonShort[month - 1]; break;
      case 'B': out += kMonLong[month - 1]; break;
      case 'z': out += "+0700"; break;
      case 'Z': out += "+07:00"; break;
      case '%': out += '%'; break;
      default: out += '%'; out += *p; break;
    }
  }
  return out;
}

namespace {
// Unsigned 32-bit decimal: one optional leading "+", then ASCII digits only.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v can't wrap 64 bits however long the text is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// "7:05" gives 7 * 60 + 5 = 425. Only the first colon splits, so "7:05:00" fails on its second
// part, and blanks next to the colon fail as well.
std::optional<int> parse_hhmm(std::string_view raw) {
  std::string_view t = text::trim(raw);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = parse_u32(t.substr(0, colon));
  auto m = parse_u32(t.substr(colon + 1));
  if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

}  // namespace tz
