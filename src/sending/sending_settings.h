#pragma once
// Interim reader of the account settings that the sending state needs, taken
// straight from the key-value table with the settings module's read rules.
// It goes away once settings::load exists: its fields carry the names of
// settings::AccountSettings, so callers switch by swapping the call.
#include <cstdint>
#include <string>

#include <SQLiteCpp/Database.h>

namespace scheduler {

struct LimitSettings {
  bool schedulerPaused = false;
  bool quietEnabled = false;  // on by default for a Facebook account
  std::string quietFrom = "22:00";
  std::string quietTo = "07:00";
  int64_t dailyCap = 0;
  int64_t phoneDailyCap = 20;
};

// The caller holds the database lock. Never fails: an absent or unreadable
// entry gives its default.
LimitSettings load_limit_settings(SQLite::Database& conn, const std::string& account_id);

}  // namespace scheduler
