/*
 * Builds one account's sending limits from text entries in the key-value table. Each entry is
 * looked up under a key made of its name and the account id, then turned into a flag, a cap or
 * plain text. A lookup that yields nothing keeps the default, while text that is present but
 * malformed follows the rule of its own reader.
 */
#include "sending/sending_settings.h"

#include <limits>
#include <optional>

#include "sending/text_unicode.h"
#include "store/kv.h"
#include "store/queries_accounts.h"

namespace scheduler {
namespace {

std::optional<std::string> stored(SQLite::Database& conn, std::string_view name, const std::string& account_id) {
  auto v = db::kv_get(conn, db::account_key(name, account_id));
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Signed 64-bit decimal after trimming: one optional sign, digits only, no overflow.
std::optional<int64_t> parse_i64(std::string_view s) {
  s = text::trim(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number so that the minimum fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // The division truncates toward zero, so with v at -922337203685477580 a digit 8 still fits
    // and a 9 is refused before the multiplication can overflow.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so negating it would overflow.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

bool read_bool(SQLite::Database& conn, std::string_view name, const std::string& id, bool dflt) {
  auto v = stored(conn, name, id);
  // Any stored text other than "1", even "true", reads as false and overrides the default.
  return v ? *v == "1" : dflt;
}

int64_t read_cap(SQLite::Database& conn, std::string_view name, const std::string& id, int64_t dflt,
                 int64_t unparsable) {
  auto v = stored(conn, name, id);
  if (!v) return dflt;
  auto n = parse_i64(*v);
  if (!n) return unparsable;
  // A negative cap such as "-5" becomes 0, which means no cap.
  return *n < 0 ? 0 : *n;
}

// A missing account or a failed read leaves quiet hours off by default.
bool is_facebook_account(SQLite::Database& conn, const std::string& account_id) {
  auto a = db::get_account(conn, account_id);
  return a.ok() && a->has_value() && (*a)->kind == "facebook";
}

}  // namespace

LimitSettings load_limit_settings(SQLite::Database& conn, const std::string& id) {
  LimitSettings s;
  // Must come before the quiet_enabled read, which takes this value as its default.
  s.quietEnabled = is_facebook_account(conn, id);
  s.schedulerPaused = read_bool(conn, "scheduler_paused", id, s.schedulerPaused);
  s.quietEnabled = read_bool(conn, "quiet_enabled", id, s.quietEnabled);
  if (auto v = stored(conn, "quiet_from", id)) s.quietFrom = *v;
  if (auto v = stored(conn, "quiet_to", id)) s.quietTo = *v;
  s.dailyCap = read_cap(conn, "daily_cap", id, 0, 0);
  s.phoneDailyCap = read_cap(conn, "phone_daily_cap", id, 20, 20);
  return s;
}

}  // namespace scheduler
