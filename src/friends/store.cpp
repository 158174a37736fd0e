/*
 * Keeps friend requests in the friend_requests table and each account's automation settings in the
 * key-value store. The lower functions take an open connection and expect the caller to hold the
 * database lock; the friend_* commands at the end take that lock themselves. Requests change
 * through set_status, set_error and friend_requeue, and the time stamps these leave behind are
 * what the limit, gap and recall queries read. Commands that change data announce it once the lock
 * is released, and only when they succeed.
 */
#include "friends/store.h"

#include <charconv>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/text_unicode.h"
#include "shell/events.h"
#include "store/db.h"
#include "store/kv.h"

namespace friends {

namespace {

// The tail goes into the SQL as it is, so it must be fixed text, with values passed as bound
// parameters. The column list comes from FRIEND_REQUEST_COLS, which row_to_req has to agree with.
std::string select_sql(std::string_view tail) { return fmt::format("SELECT {} FROM friend_requests {}", FRIEND_REQUEST_COLS, tail); }

// Finding no row is a success holding an empty optional; only a database failure is an error.
template <class... Args>
Result<std::optional<FriendRequest>> one(SQLite::Database& conn, std::string_view tail, const Args&... args) {
  return db::attempt([&] {
    SQLite::Statement st(conn, select_sql(tail));
    db::bind_all(st, args...);
    return db::first_row(st, row_to_req);
  });
}

template <class... Args>
Result<int64_t> count(SQLite::Database& conn, const char* sql, const Args&... args) {
  return db::attempt([&] {
    SQLite::Statement st(conn, sql);
    db::bind_all(st, args...);
    // The step's result is not tested because an aggregate without GROUP BY always yields one row.
    // Any other kind of query would need that test.
    st.executeStep();
    return st.getColumn(0).getInt64();
  });
}

// The seven keys in the order they are written.
constexpr const char* kEnabled = "enabled";
constexpr const char* kAutoRecall = "auto_recall";
constexpr const char* kPerDayKey = "per_day";
constexpr const char* kGapKey = "gap_secs";
constexpr const char* kRecallDaysKey = "recall_days";
constexpr const char* kMessageKey = "message";
constexpr const char* kPhoneMessageKey = "phone_message";

std::optional<std::string> stored(SQLite::Database& conn, const char* name, const std::string& account_id) {
  auto v = db::kv_get(conn, db::fr_key(name, account_id));
  return v ? *v : std::nullopt;  // a read error counts as absent
}

// An absent, unreadable or malformed value falls back to the default. The clamp comes last, so a
// stored number outside the bounds is pulled in and not replaced by the default.
int64_t stored_int(SQLite::Database& conn, const char* name, const std::string& account_id, int64_t dflt,
                   Bounds b) {
  auto v = stored(conn, name, account_id);
  auto n = v ? parse_stored_int(*v) : std::nullopt;
  return b.clamp(n.value_or(dflt));
}

std::string stored_text(SQLite::Database& conn, const char* name, const std::string& account_id, const char* dflt) {
  auto v = stored(conn, name, account_id);
  // Blank counts as unset, so clearing a greeting brings the default back.
  if (!v || text::trim(*v).empty()) return dflt;
  return *v;
}

}  // namespace

void to_json(Json& j, const Settings& s) {
  j = Json::object();
  j["enabled"] = s.enabled;
  j["autoRecall"] = s.autoRecall;
  j["perDay"] = s.perDay;
  j["gapSecs"] = s.gapSecs;
  j["recallDays"] = s.recallDays;
  j["message"] = s.message;
  j["phoneMessage"] = s.phoneMessage;
}

std::string default_phone_message() { return kDefaultPhoneMessage; }

// Accepts an optional sign and decimal digits filling the whole text: "+5" gives 5, while "", "-",
// "5 " and "1.5" give none. The sign is taken off by hand because std::from_chars does not accept
// a leading "+".
std::optional<int64_t> parse_stored_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed as unsigned so that the most negative value fits too.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  // Digits alone can still exceed 64 bits; from_chars reports that through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (mag > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 is one more than int64_t can hold, so it cannot be cast
    // and negated like the others; the minimum is returned directly.
    return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// ---- queries ----

Result<std::optional<FriendRequest>> get(SQLite::Database& conn, const std::string& id) {
  return one(conn, "WHERE id = ?1", id);
}

Result<std::vector<FriendRequest>> list(SQLite::Database& conn, const std::string& account_id) {
  return db::attempt([&] {
    // All requests of one import share a created_at, so rowid breaks the tie and keeps them in
    // file order. next_queued sorts the same way, so the list shows the order of sending.
    SQLite::Statement st(conn, select_sql("WHERE account_id = ?1 ORDER BY created_at, rowid"));
    db::bind_all(st, account_id);
    return db::collect(st, row_to_req);
  });
}

// With phone_allowed false the phone requests are passed over, not waited for, so an older one
// does not hold up the uid requests behind it.
Result<std::optional<FriendRequest>> next_queued(SQLite::Database& conn, const std::string& account_id,
                                                 bool phone_allowed) {
  return one(conn,
             "WHERE account_id = ?1 AND status = 'queued' AND (?2 OR phone IS NULL) ORDER BY created_at, rowid "
             "LIMIT 1",
             account_id, phone_allowed);
}

Result<std::optional<FriendRequest>> stale_sent(SQLite::Database& conn, const std::string& account_id,
                                                int64_t cutoff) {
  // Oldest first and one at a time. A request sent exactly at the cutoff is not stale yet, and a
  // NULL sent_at never satisfies the comparison.
  return one(conn, "WHERE account_id = ?1 AND status = 'sent' AND sent_at < ?2 ORDER BY sent_at LIMIT 1", account_id,
             cutoff);
}

Result<std::optional<int64_t>> last_sent_at(SQLite::Database& conn, const std::string& account_id) {
  return db::attempt([&] {
    // MAX over no rows, or over NULLs alone, is NULL and comes back as an empty optional: this
    // account has no recorded send.
    SQLite::Statement st(conn, "SELECT MAX(sent_at) FROM friend_requests WHERE account_id = ?1");
    db::bind_all(st, account_id);
    st.executeStep();
    return db::col_opt_int(st, 0);
  });
}

// Counts by sent_at and not by status, so a request that was sent and then recalled still uses up
// its place in the limit. The bound itself is included.
Result<int64_t> count_sent_since(SQLite::Database& conn, const std::string& account_id, int64_t since) {
  return count(conn, "SELECT COUNT(*) FROM friend_requests WHERE account_id = ?1 AND sent_at >= ?2", account_id,
               since);
}

Result<int64_t> count_phone_sent_since(SQLite::Database& conn, const std::string& account_id, int64_t since) {
  return count(conn,
               "SELECT COUNT(*) FROM friend_requests WHERE account_id = ?1 AND phone IS NOT NULL AND sent_at >= ?2",
               account_id, since);
}

Result<bool> insert(SQLite::Database& conn, const FriendRequest& r) {
  return db::attempt([&] {
    const auto sql = fmt::format("INSERT OR IGNORE INTO friend_requests({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
                                 FRIEND_REQUEST_COLS);
    // The values must follow the column order of FRIEND_REQUEST_COLS. An ignored conflict changes
    // no row, so the result is false without being an error.
    return db::execute(conn, sql, r.id, r.accountId, r.uid, r.name, r.groupId, r.groupName, r.status, r.message,
                       r.error, r.createdAt, r.sentAt, r.recalledAt, r.updatedAt, r.phone) > 0;
  });
}

// Moves a request to a new status and stamps the matching time. Passing no error clears the old
// one, and an unknown id changes 0 rows.
Result<int64_t> set_status(SQLite::Database& conn, const std::string& id, const std::string& status,
                           const std::optional<std::string>& error, int64_t now) {
  // Only the stamp that belongs to the new status gets a value; COALESCE keeps the stored one
  // where this is NULL. Sent at 1000 and recalled at 5000, a request ends with sent_at 1000 and
  // recalled_at and updated_at 5000.
  const std::optional<int64_t> sent = status == kSent ? std::optional<int64_t>(now) : std::nullopt;
  const std::optional<int64_t> recalled = status == kRecalled ? std::optional<int64_t>(now) : std::nullopt;
  return db::attempt([&] {
    return db::execute(conn,
                       "UPDATE friend_requests SET status = ?2, error = ?3, updated_at = ?4, sent_at = COALESCE(?5, "
                       "sent_at), recalled_at = COALESCE(?6, recalled_at) WHERE id = ?1",
                       id, status, error, now, sent, recalled);
  });
}

// Leaves the status and the other stamps alone, so a queued request stays in line with the reason
// noted on it.
Result<int64_t> set_error(SQLite::Database& conn, const std::string& id, const std::string& error, int64_t now) {
  return db::attempt([&] {
    return db::execute(conn, "UPDATE friend_requests SET error = ?2, updated_at = ?3 WHERE id = ?1", id, error, now);
  });
}

// ---- settings ----

Settings settings_of(SQLite::Database& conn, const std::string& account_id) {
  Settings s;
  // Only an exact "1" switches a flag on, so an absent value or a failed read leaves the
  // automation off.
  s.enabled = stored(conn, kEnabled, account_id) == std::optional<std::string>("1");
  s.autoRecall = stored(conn, kAutoRecall, account_id) == std::optional<std::string>("1");
  s.perDay = stored_int(conn, kPerDayKey, account_id, 20, kPerDay);
  s.gapSecs = stored_int(conn, kGapKey, account_id, 90, kGapSecs);
  s.recallDays = stored_int(conn, kRecallDaysKey, account_id, 7, kRecallDays);
  s.message = stored_text(conn, kMessageKey, account_id, kDefaultMessage);
  s.phoneMessage = stored_text(conn, kPhoneMessageKey, account_id, kDefaultPhoneMessage);
  return s;
}

// Numbers are clamped before they are written, and again by settings_of when read. A greeting of
// blanks is stored empty and so reads back as the default.
Result<void> save_settings(SQLite::Database& conn, const std::string& account_id, const Settings& s) {
  const std::pair<const char*, std::string> values[] = {
      {kEnabled, db::kv_bool(s.enabled)},
      {kAutoRecall, db::kv_bool(s.autoRecall)},
      {kPerDayKey, std::to_string(kPerDay.clamp(s.perDay))},
      {kGapKey, std::to_string(kGapSecs.clamp(s.gapSecs))},
      {kRecallDaysKey, std::to_string(kRecallDays.clamp(s.recallDays))},
      {kMessageKey, std::string(text::trim(s.message))},
      {kPhoneMessageKey, std::string(text::trim(s.phoneMessage))},
  };
  // All seven or none: a save cut short by a full disk must not switch the
  // automation on with the greeting of before.
  return db::attempt([&] {
    db::Tx tx(conn);
    for (const auto& [name, value] : values) {
      // kv_set reports failure as a value; throwing leaves the block before the commit and lets
      // db::attempt hand the message to the caller.
      if (auto r = db::kv_set(conn, db::fr_key(name, account_id), value); !r) throw std::runtime_error(r.error());
    }
    tx.commit();
  });
}

// ---- commands ----

Result<std::vector<FriendRequest>> friend_list(AppState& app, const std::string& account_id) {
  auto lk = app.db();
  return list(lk.db, account_id);
}

Result<int64_t> friend_delete(AppState& app, const std::vector<std::string>& ids) {
  int64_t n = 0;
  {
    // The inner block ends the lock before the change is announced, so the notification never runs
    // while the database is held.
    auto lk = app.db();
    for (const auto& id : ids) {
      auto r = db::attempt([&] { return db::execute(lk.db, "DELETE FROM friend_requests WHERE id = ?1", id); });
      if (!r) return err(r.error());
      n += *r;
    }
  }
  events::friends_changed(app.shell);
  return n;
}

// Returns finished requests to the queue; the status test in the SQL leaves queued and sent ones
// untouched and out of the count. created_at is not changed, so a requeued request goes back to
// its old place, ahead of newer ones.
Result<int64_t> friend_requeue(AppState& app, const std::vector<std::string>& ids) {
  int64_t n = 0;
  {
    auto lk = app.db();
    for (const auto& id : ids) {
      const int64_t now = app.clock.now();
      auto r = db::attempt([&] {
        return db::execute(lk.db,
                           "UPDATE friend_requests SET status = 'queued', error = NULL, sent_at = NULL, recalled_at = "
                           "NULL, updated_at = ?2 WHERE id = ?1 AND status IN ('failed','recalled','skipped')",
                           id, now);
      });
      if (!r) return err(r.error());
      n += *r;
    }
  }
  events::friends_changed(app.shell);
  return n;
}

Settings friend_settings(AppState& app, const std::string& account_id) {
  auto lk = app.db();
  return settings_of(lk.db, account_id);
}

Result<Settings> friend_save_settings(AppState& app, const std::string& account_id, const Settings& s) {
  Settings out;
  {
    auto lk = app.db();
    if (auto r = save_settings(lk.db, account_id, s); !r) return err(r.error());
    // Read back and not copied from the input, so the caller gets the values in force: clamped,
    // trimmed and with defaults in place of blanks.
    out = settings_of(lk.db, account_id);
  }
  events::friends_changed(app.shell);
  return out;
}

}  // namespace friends
