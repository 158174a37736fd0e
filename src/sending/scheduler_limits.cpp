#include "sending/scheduler_limits.h"

#include "bridge/app_state.h"
#include "base/logging.h"
#include "base/tz.h"
#include "settings/settings.h"
#include "base/text_unicode.h"
#include "store/db.h"

namespace scheduler {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("vireolan_lib::scheduler"); }

int64_t count_done_since(SQLite::Database& conn, const char* sql, const std::string& account_id, int64_t since) {
  try {
    SQLite::Statement st(conn, sql);
    db::bind_all(st, account_id, since);
    if (!st.executeStep()) return 0;
    return st.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    // Counted as nothing sent: a broken table must not hold every send back.
    log()->debug("sent count of {}: {}", account_id, e.what());
    return 0;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SchedulerInfo& s) {
  j = nlohmann::ordered_json::object();
  j["accountId"] = s.accountId;
  j["paused"] = s.paused;
  j["quietNow"] = s.quietNow;
  j["quietEnabled"] = s.quietEnabled;
  j["quietFrom"] = s.quietFrom;
  j["quietTo"] = s.quietTo;
  j["dailyCap"] = s.dailyCap;
  j["sentToday"] = s.sentToday;
  j["capped"] = s.capped;
  j["phoneDailyCap"] = s.phoneDailyCap;
  j["phoneSentToday"] = s.phoneSentToday;
  j["phoneCapped"] = s.phoneCapped;
}

bool in_quiet_hours(std::string_view from, std::string_view to, int minute) {
  auto f = parse_hhmm(from);
  auto t = parse_hhmm(to);
  if (!f || !t || *f == *t) return false;
  if (*f < *t) return *f <= minute && minute < *t;
  return minute >= *f || minute < *t;
}

SchedulerInfo scheduler_info_of(SQLite::Database& conn, const std::string& account_id, const runtime::Clock& clock) {
  const settings::AccountSettings s = settings::load(conn, account_id);
  const int64_t now = clock.now();
  const tz::LocalTime local = tz::at(now);

  SchedulerInfo info;
  info.accountId = account_id;
  info.paused = s.schedulerPaused;
  info.quietEnabled = s.quietEnabled;
  info.quietFrom = s.quietFrom;
  info.quietTo = s.quietTo;
  info.quietNow = s.quietEnabled && in_quiet_hours(s.quietFrom, s.quietTo, local.hour * 60 + local.minute);
  info.dailyCap = s.dailyCap;
  info.phoneDailyCap = s.phoneDailyCap;

  const int64_t midnight = tz::midnight_ts_at(now);
  info.sentToday = count_done_since(
      conn, "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = 'done' AND sent_at >= ?2", account_id,
      midnight);
  info.phoneSentToday = count_done_since(
      conn,
      "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = 'done' AND phone IS NOT NULL AND sent_at >= ?2",
      account_id, midnight);
  info.capped = info.dailyCap > 0 && info.sentToday >= info.dailyCap;
  info.phoneCapped = info.phoneDailyCap > 0 && info.phoneSentToday >= info.phoneDailyCap;
  return info;
}

SchedulerInfo scheduler_info(AppState& state, const std::string& account_id) {
  auto lk = state.db();
  return scheduler_info_of(lk.db, account_id, state.clock);
}

}  // namespace scheduler
