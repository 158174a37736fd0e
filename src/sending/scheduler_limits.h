#pragma once
// The sending state of one account, computed on request and never stored: the
// manual pause, the quiet hours (minutes of the day at UTC+7, a window may run
// over midnight), the daily cap and the cap on sends to phone numbers, both
// counted over the jobs sent since local midnight.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "base/tz.h"
#include "runtime/clock.h"
#include "store/records.h"

struct AppState;

namespace scheduler {

struct SchedulerInfo {
  std::string accountId;
  bool paused = false;
  bool quietNow = false;
  bool quietEnabled = false;
  std::string quietFrom = "22:00";  // as stored, not normalised
  std::string quietTo = "07:00";
  int64_t dailyCap = 0;  // 0 = no cap
  int64_t sentToday = 0;
  bool capped = false;
  int64_t phoneDailyCap = 20;  // 0 = no cap
  int64_t phoneSentToday = 0;
  bool phoneCapped = false;

  // Nothing of this account may go out now. A phone cap only holds back jobs
  // addressed to a phone number.
  bool blocked() const { return paused || quietNow || capped; }
};

// camelCase keys in field order.
void to_json(nlohmann::ordered_json& j, const SchedulerInfo& s);

using tz::parse_hhmm;

// Whether `minute` (0..1439) lies in the window [from, to); a window whose end
// comes before its start runs over midnight; unparsable or equal ends mean
// never quiet.
bool in_quiet_hours(std::string_view from, std::string_view to, int minute);

// The caller holds the database lock. Reads the clock once; never fails (a
// count that cannot be read is 0, so a damaged job table never blocks sending).
SchedulerInfo scheduler_info_of(SQLite::Database& conn, const std::string& account_id, const runtime::Clock& clock);

// The sending state of each of `accounts`, in their order, from a few reads
// for all of them: their settings, and today's sent counts in one grouped read.
std::vector<SchedulerInfo> scheduler_infos_of(SQLite::Database& conn, const std::vector<db::Account>& accounts,
                                              const runtime::Clock& clock);

// Body of the command `scheduler_info`: takes the database lock itself.
SchedulerInfo scheduler_info(AppState& state, const std::string& account_id);

}  // namespace scheduler
