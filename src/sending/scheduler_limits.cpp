#include "sending/scheduler_limits.h"

#include "bridge/app_state.h"
#include "sending/log.h"
#include "base/tz.h"
#include "settings/settings.h"
#include "base/text_unicode.h"
#include "store/db.h"
#include "store/queries_accounts.h"

#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include <sqlite3.h>

namespace scheduler {
namespace {

struct SentToday {
  int64_t all = 0;
  int64_t phone = 0;
};

// Looked up by the column's text without a copy per row.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SentCounts = std::unordered_map<std::string, SentToday, IdHash, std::equal_to<>>;

std::string sent_since_sql(std::string_view hint) {
  return fmt::format("SELECT account_id, phone IS NOT NULL FROM jobs {} WHERE status = 'done' AND sent_at >= ?1",
                     hint);
}

// Every account's jobs sent since `since`, from one read of a range of the
// jobs_done_at index (today's sends only, whatever the history), counted per
// account as the rows come: a GROUP BY would sort the range first, which costs
// many times the read. Counted as nothing sent when the read fails: a broken
// table must not hold every send back.
SentCounts sent_since(SQLite::Database& conn, int64_t since) {
  SentCounts out;
  auto r = db::attempt([&] {
    // Named, since without statistics the planner prefers jobs_status and
    // walks every done job; the plain form is only for a file without it.
    std::optional<SQLite::Statement> st;
    try {
      st.emplace(conn, sent_since_sql("INDEXED BY jobs_done_at"));
    } catch (const SQLite::Exception&) {
      st.emplace(conn, sent_since_sql(""));
    }
    db::bind_all(*st, since);
    while (st->executeStep()) {
      const SQLite::Column col = st->getColumn(0);
      if (col.getType() != SQLITE_TEXT) continue;
      const std::string_view id(col.getText(), static_cast<size_t>(col.getBytes()));
      auto it = out.find(id);
      if (it == out.end()) it = out.emplace(std::string(id), SentToday{}).first;
      ++it->second.all;
      if (st->getColumn(1).getInt() != 0) ++it->second.phone;
    }
  });
  if (!r) {
    log()->debug("sent counts: {}", r.error());
    out.clear();
  }
  return out;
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

std::vector<SchedulerInfo> scheduler_infos_of(SQLite::Database& conn, const std::vector<db::Account>& accounts,
                                              const runtime::Clock& clock) {
  const std::vector<settings::AccountSettings> all = settings::load_many(conn, accounts);
  const int64_t now = clock.now();
  const tz::LocalTime local = tz::at(now);
  const auto sent = sent_since(conn, tz::midnight_ts_at(now));

  std::vector<SchedulerInfo> out;
  out.reserve(accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    const settings::AccountSettings& s = all[i];
    SchedulerInfo info;
    info.accountId = accounts[i].id;
    info.paused = s.schedulerPaused;
    info.quietEnabled = s.quietEnabled;
    info.quietFrom = s.quietFrom;
    info.quietTo = s.quietTo;
    info.quietNow = s.quietEnabled && in_quiet_hours(s.quietFrom, s.quietTo, local.hour * 60 + local.minute);
    info.dailyCap = s.dailyCap;
    info.phoneDailyCap = s.phoneDailyCap;
    if (auto it = sent.find(info.accountId); it != sent.end()) {
      info.sentToday = it->second.all;
      info.phoneSentToday = it->second.phone;
    }
    info.capped = info.dailyCap > 0 && info.sentToday >= info.dailyCap;
    info.phoneCapped = info.phoneDailyCap > 0 && info.phoneSentToday >= info.phoneDailyCap;
    out.push_back(std::move(info));
  }
  return out;
}

SchedulerInfo scheduler_info_of(SQLite::Database& conn, const std::string& account_id, const runtime::Clock& clock) {
  db::Account account;
  account.id = account_id;
  // An account that cannot be read or is gone reads with the defaults of a Zalo account.
  if (auto got = db::get_account(conn, account_id); got && *got) account = std::move(**got);
  return scheduler_infos_of(conn, {account}, clock).front();
}

SchedulerInfo scheduler_info(AppState& state, const std::string& account_id) {
  auto lk = state.db();
  return scheduler_info_of(lk.db, account_id, state.clock);
}

}  // namespace scheduler
