#pragma once
// Local time at the fixed offset UTC+7, whatever the machine's zone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tz {

inline constexpr int64_t kOffsetSecs = 25200;

// A wall-clock reading at +07:00 together with the instant it belongs to.
struct LocalTime {
  int64_t instant = 0;  // Unix seconds
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 = Sunday
  // strftime-style formatting of the local fields (%Y %m %d %H %M %S %y %e %j %a %A %b %B %p %I %z %Z %%).
  std::string format(const char* fmt) const;
};

// Unix seconds of 00:00:00 today at UTC+7.
int64_t midnight_ts();
int64_t midnight_ts_at(int64_t now_secs);

// The instant as local time at +07:00; an unrepresentable day falls back to now.
LocalTime at(int64_t secs);

// Minute of the day of "H:M" / "HH:MM" (blanks around allowed, one leading
// "+" per part), or nothing.
std::optional<int> parse_hhmm(std::string_view text);

}  // namespace tz
