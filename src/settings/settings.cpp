/*
 * Reads, checks and writes the settings of the app and of each account, which live in three
 * places: the key-value table, the credential store for the PIN, and the shell for autostart.
 * load, load_many, save and load_app work on an open connection and leave PIN and autostart aside;
 * the functions taking AppState add those and emit the change events. pins_seen remembers the last
 * PIN read or written per account, so that saving an unchanged PIN need not touch the credential
 * store. Credential store calls are made outside the database lock.
 */
#include "settings/settings.h"

#include <array>
#include <limits>
#include <unordered_map>

#include <sqlite3.h>

#include "shell/events.h"
#include "base/logging.h"
#include "base/tz.h"
#include "base/text_unicode.h"
#include "store/db.h"
#include "store/kv.h"
#include "store/queries_accounts.h"

namespace settings {

namespace {

auto log() { return logging::get("vireolan_lib::settings"); }

// The accepted fbUserAgent values: validate refuses any other, while from_stored replaces it with
// the default.
constexpr std::array<std::string_view, 4> kFbUserAgents = {"desktop", "android4", "kaios", "iphone"};

// Where the PIN lived before the credential store; read once and moved.
constexpr std::string_view kLegacyPinName = "hidden_pin";

std::optional<std::string> kv_read(SQLite::Database& conn, const std::string& key) {
  auto r = db::kv_get(conn, key);
  if (!r) return std::nullopt;  // unreadable counts as absent
  return std::move(r).value();
}

bool stored_bool(SQLite::Database& conn, const std::string& key, bool fallback) {
  auto v = kv_read(conn, key);
  // Only the exact text "1" is true; "0" and "true" both read as false, and the fallback serves
  // absent values alone.
  return v ? *v == "1" : fallback;
}

// ---- the PIN ----

std::string legacy_key(const std::string& account_id) { return db::account_key(kLegacyPinName, account_id); }

void remember_seen(AppState& state, const std::string& account_id, const std::string& pin) {
  std::lock_guard lk(state.pins_seen_mu);
  state.pins_seen[account_id] = pin;
}

void forget_seen(AppState& state, const std::string& account_id) {
  std::lock_guard lk(state.pins_seen_mu);
  state.pins_seen.erase(account_id);
}

// Returns a copy, so the result stays valid after the lock. Nothing means the PIN is not known
// yet, while an empty string means it is known that none is set.
std::optional<std::string> seen(AppState& state, const std::string& account_id) {
  std::lock_guard lk(state.pins_seen_mu);
  auto it = state.pins_seen.find(account_id);
  if (it == state.pins_seen.end()) return std::nullopt;
  return it->second;
}

// Takes the database lock itself, so callers must not hold it. A failure is only logged.
void drop_legacy_row(AppState& state, const std::string& account_id) {
  auto lk = state.db();
  auto r = db::attempt([&] { db::execute(lk.db, "DELETE FROM kv WHERE key = ?1", legacy_key(account_id)); });
  if (!r) log()->warn("hidden pin of {}: old key-value entry not removed: {}", account_id, r.error());
}

// The PIN as stored; an error when the credential store cannot be read.
Result<std::string> fetch_pin(AppState& state, const std::string& account_id) {
  // Three outcomes: an error, a readable store without an entry, or an entry. Only the last one
  // ends the lookup here; the other two go on to the old table row.
  auto stored = state.shell.secret_get(kPinService, account_id);
  if (stored && stored->has_value()) return **stored;
  std::optional<std::string> legacy;
  {
    auto lk = state.db();
    legacy = kv_read(lk.db, legacy_key(account_id));
  }
  if (!stored) {
    log()->warn("hidden pin of {}: credential store: {}", account_id, stored.error());
    // An unreadable store counts as no entry; an old copy is still the PIN,
    // but is not written over an entry that could not be read.
    if (legacy) return *legacy;
    return err(stored.error());
  }
  // An empty string means that no PIN is set, which callers can tell apart from an error.
  if (!legacy) return std::string();
  // Move it to the credential store; the row goes only once the write held.
  auto moved = state.shell.secret_set(kPinService, account_id, *legacy);
  // When the write fails the row stays, so the PIN is still returned and the next read tries the
  // move again.
  if (moved) {
    drop_legacy_row(state, account_id);
    log()->info("hidden pin of {} moved to the credential store", account_id);
  } else {
    log()->warn("hidden pin of {}: not moved to the credential store: {}", account_id, moved.error());
  }
  return *legacy;
}

}  // namespace

std::string default_fb_user_agent() { return "desktop"; }

bool is_fb_user_agent(std::string_view key) {
  for (auto k : kFbUserAgents) {
    if (k == key) return true;
  }
  return false;
}

// The JSON library finds this overload by argument-dependent lookup. These keys differ from the
// stored names: preventSleep here is prevent_sleep in the table.
void to_json(Json& j, const AppSettings& s) {
  j = Json::object();
  j["notifications"] = s.notifications;
  j["preventSleep"] = s.preventSleep;
  j["closeToTray"] = s.closeToTray;
  j["autostart"] = s.autostart;
}

void to_json(Json& j, const AccountSettings& s) {
  j = Json::object();
  j["schedulerPaused"] = s.schedulerPaused;
  j["quietEnabled"] = s.quietEnabled;
  j["quietFrom"] = s.quietFrom;
  j["quietTo"] = s.quietTo;
  j["dailyCap"] = s.dailyCap;
  j["phoneDailyCap"] = s.phoneDailyCap;
  j["hiddenPin"] = s.hiddenPin;
  j["autoReplyEnabled"] = s.autoReplyEnabled;
  j["fbUserAgent"] = s.fbUserAgent;
  j["fbDailyCap"] = s.fbDailyCap;
}

// Reads a whole trimmed decimal text with an optional sign: " +12 " gives 12, while "", "-", "1 2"
// and numbers outside 64 bits give nothing.
std::optional<int64_t> parse_i64(std::string_view text) {
  std::string_view t = text::trim(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulate negatively so that the most negative value fits.
  int64_t n = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With n at -922337203685477580,
    // digit 8 gives a bound equal to n and passes, reaching exactly kMin; digit 9 gives a bound
    // ending in 579, so n lies below it and the text is refused.
    if (n < (kMin + digit) / 10) return std::nullopt;
    n = n * 10 - digit;
  }
  if (negative) return n;
  // The most negative value has no positive counterpart in 64 bits, so 9223372036854775808 without
  // a minus sign is refused.
  if (n == kMin) return std::nullopt;
  return -n;
}

// ---- store level ----

namespace {

// The stored per-account names of the record, in the order of `Stored` below.
constexpr std::array<std::string_view, 9> kAccountNames = {
    "scheduler_paused", "quiet_enabled",      "quiet_from",    "quiet_to",     "daily_cap",
    "phone_daily_cap",  "auto_reply_enabled", "fb_user_agent", "fb_daily_cap",
};
// The stored text of each name, nothing where absent or unreadable.
using Stored = std::array<std::optional<std::string>, kAccountNames.size()>;

bool bool_of(const std::optional<std::string>& v, bool fallback) { return v ? *v == "1" : fallback; }

// A stored cap: `bad` for text that is no number, `absent` when nothing is
// stored; negatives become 0.
int64_t cap_of(const std::optional<std::string>& v, int64_t absent, int64_t bad) {
  // With absent 50 and bad 0, nothing stored gives 50, "abc" gives 0, "-5" gives 0 and "30" gives
  // 30.
  if (!v) return absent;
  auto n = parse_i64(*v);
  if (!n) return bad;
  return *n < 0 ? 0 : *n;
}

// The one set of reading rules, whichever way the texts were fetched.
AccountSettings from_stored(bool facebook, const Stored& v) {
  AccountSettings s;
  // Facebook accounts have quiet hours on until a stored value says otherwise, so this must come
  // before v[1] is read with the current value as its fallback.
  if (facebook) s.quietEnabled = true;
  s.schedulerPaused = bool_of(v[0], s.schedulerPaused);
  s.quietEnabled = bool_of(v[1], s.quietEnabled);
  if (v[2]) s.quietFrom = *v[2];
  if (v[3]) s.quietTo = *v[3];
  // Text that is no number makes this cap 0, whereas the other two caps fall back to their
  // defaults.
  s.dailyCap = cap_of(v[4], s.dailyCap, 0);
  s.phoneDailyCap = cap_of(v[5], s.phoneDailyCap, s.phoneDailyCap);
  s.autoReplyEnabled = bool_of(v[6], s.autoReplyEnabled);
  if (v[7]) s.fbUserAgent = is_fb_user_agent(*v[7]) ? *v[7] : default_fb_user_agent();
  s.fbDailyCap = cap_of(v[8], s.fbDailyCap, s.fbDailyCap);
  return s;
}

}  // namespace

AccountSettings load(SQLite::Database& conn, const std::string& account_id) {
  auto account = db::get_account(conn, account_id);
  // The lookup yields a result holding an optional; a failed read and a missing account both count
  // as not Facebook.
  const bool facebook = account && account->has_value() && (*account)->kind == "facebook";
  // The indexes of v follow kAccountNames, and from_stored addresses them by number, so reordering
  // the names means changing both.
  Stored v;
  for (size_t i = 0; i < kAccountNames.size(); ++i) v[i] = kv_read(conn, db::account_key(kAccountNames[i], account_id));
  return from_stored(facebook, v);
}

// Gives the same records as calling load for each account, in the order of accounts, but with one
// range query per name instead of one read per name and account.
std::vector<AccountSettings> load_many(SQLite::Database& conn, const std::vector<db::Account>& accounts) {
  // The keys are views into the ids held by accounts, which must stay unchanged while the map is
  // used. For a repeated id, emplace keeps the first index.
  std::unordered_map<std::string_view, size_t> at;
  for (size_t i = 0; i < accounts.size(); ++i) at.emplace(accounts[i].id, i);
  std::vector<Stored> stored(accounts.size());
  // Every account's key of one name lies in one range of the key order:
  // "<name>:" up to "<name>;" (the next byte after ':').
  for (size_t n = 0; n < kAccountNames.size(); ++n) {
    const std::string from = db::account_key(kAccountNames[n], "");
    std::string to = from;
    // Relies on a key with an empty id ending in ':'. The range from "daily_cap:" to "daily_cap;"
    // takes in "daily_cap:a1" but not "fb_daily_cap:a1".
    to.back() = ';';
    auto r = db::attempt([&] {
      SQLite::Statement st(conn, "SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2");
      db::bind_all(st, from, to);
      while (st.executeStep()) {
        auto key = st.getColumn(0);
        if (key.getType() != SQLITE_TEXT) continue;
        // Each key in the range starts with from, so cutting its length off leaves the account id:
        // "daily_cap:a1" gives "a1". The view points into the statement's row and is used before
        // the next step replaces it.
        auto it = at.find(std::string_view(key.getText(), static_cast<size_t>(key.getBytes())).substr(from.size()));
        if (it == at.end()) continue;
        // Like a single read: a value that is not text counts as absent.
        auto value = st.getColumn(1);
        if (value.getType() == SQLITE_TEXT) stored[it->second][n] = value.getString();
      }
    });
    if (!r) log()->debug("settings {}: {}", kAccountNames[n], r.error());  // unreadable counts as absent
  }
  std::vector<AccountSettings> out;
  out.reserve(accounts.size());
  // Goes through the map again rather than using i, so a repeated id gets the values collected
  // under its first index.
  for (size_t i = 0; i < accounts.size(); ++i)
    out.push_back(from_stored(accounts[i].kind == "facebook", stored[at.at(accounts[i].id)]));
  return out;
}

// Writes the same nine names that load reads. hiddenPin is left out and goes through write_pin.
// The first failed write ends the loop and is returned.
Result<void> save(SQLite::Database& conn, const std::string& account_id, const AccountSettings& s) {
  const std::pair<std::string_view, std::string> writes[] = {
      {"scheduler_paused", db::kv_bool(s.schedulerPaused)},
      {"quiet_enabled", db::kv_bool(s.quietEnabled)},
      {"quiet_from", s.quietFrom},
      {"quiet_to", s.quietTo},
      {"daily_cap", std::to_string(s.dailyCap)},
      {"phone_daily_cap", std::to_string(s.phoneDailyCap)},
      {"auto_reply_enabled", db::kv_bool(s.autoReplyEnabled)},
      {"fb_user_agent", s.fbUserAgent},
      {"fb_daily_cap", std::to_string(s.fbDailyCap)},
  };
  for (const auto& [name, value] : writes) {
    if (auto r = db::kv_set(conn, db::account_key(name, account_id), value); !r) return r;
  }
  return {};
}

// Touches a single key, so pausing cannot overwrite the account's other settings with values read
// earlier.
Result<void> save_paused(SQLite::Database& conn, const std::string& account_id, bool paused) {
  return db::kv_set(conn, db::account_key("scheduler_paused", account_id), db::kv_bool(paused));
}

AppSettings load_app(SQLite::Database& conn) {
  // autostart keeps its default here; app_settings fills it in from the shell.
  AppSettings s;
  s.notifications = stored_bool(conn, db::app_key("notifications"), true);
  s.preventSleep = stored_bool(conn, db::app_key("prevent_sleep"), true);
  s.closeToTray = stored_bool(conn, db::app_key("close_to_tray"), true);
  return s;
}

// Returns the message of the first broken rule, or nothing when all hold. Quiet times are checked
// only while quiet hours are on, and they may cross midnight: 22:00 to 06:00 passes, 22:00 to
// 22:00 does not. The PIN's digits are left to write_pin.
std::optional<std::string> validate(const AccountSettings& s) {
  if (s.quietEnabled) {
    auto from = tz::parse_hhmm(s.quietFrom);
    auto to = tz::parse_hhmm(s.quietTo);
    if (!from || !to) return "Giờ im lặng không hợp lệ (dạng HH:MM)";
    if (*from == *to) return "Giờ bắt đầu và kết thúc khung giờ im lặng phải khác nhau";
  }
  if (s.dailyCap < 0 || s.phoneDailyCap < 0 || s.fbDailyCap < 0) return "Giới hạn mỗi ngày không được âm";
  if (text::trim(s.hiddenPin) != s.hiddenPin) return "Mã ẩn không được có khoảng trắng đầu/cuối";
  if (!is_fb_user_agent(s.fbUserAgent)) return "Giao diện Facebook (User-Agent) không hợp lệ";
  return std::nullopt;
}

// ---- the PIN ----

std::string read_pin(AppState& state, const std::string& account_id) {
  auto pin = fetch_pin(state, account_id);
  // An unreadable PIN becomes an empty string here; hidden_pin is the form that passes the error
  // on.
  return pin ? std::move(pin).value() : std::string();
}

Result<std::optional<std::string>> hidden_pin(AppState& state, const std::string& account_id) {
  auto pin = fetch_pin(state, account_id);
  if (!pin) return err(pin.error());
  // A PIN of nothing but blanks counts as none; any other is returned exactly as stored.
  if (text::trim(*pin).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(pin).value());
}

bool pin_form_ok(std::string_view pin) {
  // Counts bytes, which equals characters once the loop below has admitted only ASCII digits:
  // "0042" passes, "123" and "1234567" do not.
  if (pin.size() < 4 || pin.size() > 6) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<void> write_pin(AppState& state, const std::string& account_id, const std::string& pin) {
  // The remembered PIN is asked first, the store only when none is known. If both fail, before
  // stays empty: an empty PIN then changes nothing, and a non-empty one is written.
  std::optional<std::string> before = seen(state, account_id);
  if (!before) {
    auto stored = fetch_pin(state, account_id);
    if (stored) before = std::move(stored).value();
  }
  if (before ? *before == pin : pin.empty()) return {};  // unchanged, or unknown and nothing to store
  // Checked only when it changes: a PIN stored before this check must not
  // block saving the account's other settings.
  if (!pin.empty() && !pin_form_ok(pin)) return err(kPinFormText);
  // Clearing the PIN removes the entry instead of storing an empty one.
  auto written = pin.empty() ? state.shell.secret_delete(kPinService, account_id)
                             : state.shell.secret_set(kPinService, account_id, pin);
  if (!written) {
    // After a failed write it is unknown what the store holds, so the next comparison has to read
    // it again.
    forget_seen(state, account_id);
    log()->warn("hidden pin of {}: credential store: {}", account_id, written.error());
    return err("Không lưu được mã ẩn vào kho mật khẩu: " + written.error());
  }
  // An old key-value copy would come back as the PIN once the entry is gone.
  drop_legacy_row(state, account_id);
  remember_seen(state, account_id, pin);
  return {};
}

runtime::Task<Result<std::optional<std::string>>> hidden_pin_async(AppState& state, std::string account_id) {
  // Credential store calls may block, so they get a thread of their own. The id moves into the
  // callable, while state is only referenced and must outlive the call.
  co_return co_await runtime::on_own_thread([&state, id = std::move(account_id)] { return hidden_pin(state, id); });
}

Result<void> delete_pin(AppState& state, const std::string& account_id) {
  // Forgotten before the delete, so that even after a failure no remembered PIN stands in for what
  // the store really holds.
  forget_seen(state, account_id);
  auto r = state.shell.secret_delete(kPinService, account_id);
  if (!r) log()->warn("hidden pin of {}: credential store: {}", account_id, r.error());
  return r;
}

// ---- command bodies ----

AppSettings app_settings(AppState& state) {
  AppSettings s;
  {
    auto lk = state.db();
    s = load_app(lk.db);
  }
  auto on = state.shell.autostart_enabled();
  // An error from the shell shows autostart as off.
  s.autostart = on.ok() && *on;
  return s;
}

Result<AppSettings> save_app_settings(AppState& state, const AppSettings& s) {
  {
    auto lk = state.db();
    const std::pair<const char*, bool> writes[] = {
        {"notifications", s.notifications}, {"prevent_sleep", s.preventSleep}, {"close_to_tray", s.closeToTray}};
    for (const auto& [name, on] : writes) {
      // The first failed write returns at once, leaving autostart untouched and sending no event.
      if (auto r = db::kv_set(lk.db, db::app_key(name), db::kv_bool(on)); !r) return err(db_err(r.error()));
    }
  }
  if (auto r = state.shell.set_autostart(s.autostart); !r) log()->warn("autostart: {}", r.error());
  events::app_settings_changed(state.shell);
  // Reads everything back, so a refused autostart change shows its real state in the answer.
  return app_settings(state);
}

AccountSettings account_settings(AppState& state, const std::string& account_id) {
  AccountSettings s;
  {
    auto lk = state.db();
    s = load(lk.db, account_id);
  }
  // Must come after the block above, since fetch_pin takes the database lock itself.
  s.hiddenPin = read_pin(state, account_id);
  // Also remembers the empty string that stands for an unreadable PIN. Saving the same settings
  // back then counts as no change, and the entry that could not be read is not deleted.
  remember_seen(state, account_id, s.hiddenPin);
  return s;
}

Result<AccountSettings> save_account_settings(AppState& state, const std::string& account_id,
                                              const AccountSettings& s) {
  if (auto why = validate(s)) return err(*why);
  // The credential store first, outside the database lock: a store that fails
  // or times out leaves every setting as it was.
  if (auto r = write_pin(state, account_id, s.hiddenPin); !r) return err(r.error());
  AccountSettings out;
  {
    auto lk = state.db();
    if (auto r = save(lk.db, account_id, s); !r) return err(db_err(r.error()));
    // Loads again so that the caller gets the values as the reading rules yield them, not merely
    // an echo of the input.
    out = load(lk.db, account_id);
  }
  auto shown = seen(state, account_id);
  // write_pin remembers a PIN only when it wrote one; if it found the PIN unchanged by asking the
  // store, nothing may be remembered and it is read again.
  out.hiddenPin = shown ? *shown : read_pin(state, account_id);
  remember_seen(state, account_id, out.hiddenPin);
  events::settings_changed(state.shell, account_id);
  return out;
}

}  // namespace settings
