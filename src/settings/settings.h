#pragma once
// Application and account settings.
//
// Where they live: the key-value table ("app:<name>" for the application
// switches, "<name>:<account id>" per account; booleans "1"/"0", integers as
// decimal text), except start at login (the shell's autostart service) and the
// hidden-chat PIN (the credential store, service "vireolan.hidden_pin",
// account name = the account id). The PIN never goes into the key-value
// table, a log line or an error text.
//
// Every read goes to the store afresh, so a saved setting takes effect at the
// next read.
//
// Locks and threads: the store-level functions take the connection from a
// caller that holds the database lock and never touch the credential store.
// The PIN functions and the account-settings commands reach the credential
// store, which may block (bounded by the shell's time limit): they take the
// database lock themselves only around their key-value reads and writes, so
// the caller must not hold it, and they must not run on the UI thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "base/errors.h"
#include "store/records.h"

namespace settings {

using Json = nlohmann::ordered_json;

// Credential-store service of the hidden-chat PINs.
inline constexpr const char* kPinService = "vireolan.hidden_pin";
// Zalo's hidden-chat PIN is a few digits; anything else can never open a chat.
inline constexpr const char* kPinFormText = "Mã ẩn chỉ gồm chữ số (4 đến 6 số, như mã mở chat ẩn trên Zalo)";
// Digits only, 4 to 6 of them.
bool pin_form_ok(std::string_view pin);

struct AppSettings {
  bool notifications = true;
  bool preventSleep = true;
  bool closeToTray = true;
  bool autostart = false;  // the autostart service's answer; never stored in the table
  bool operator==(const AppSettings&) const = default;
};

struct AccountSettings {
  bool schedulerPaused = false;
  bool quietEnabled = false;  // a Facebook account reads true while nothing is stored
  std::string quietFrom = "22:00";
  std::string quietTo = "07:00";
  int64_t dailyCap = 0;  // 0 = no limit
  int64_t phoneDailyCap = 20;
  std::string hiddenPin;
  bool autoReplyEnabled = false;
  std::string fbUserAgent = "desktop";
  int64_t fbDailyCap = 50;
  bool operator==(const AccountSettings&) const = default;
};

// "desktop"
std::string default_fb_user_agent();
// One of the four user-agent preset keys.
bool is_fb_user_agent(std::string_view key);

// JSON forms: every key, in field order.
void to_json(Json& j, const AppSettings& s);
void to_json(Json& j, const AccountSettings& s);

// A stored integer: Unicode blanks trimmed, one optional sign, digits only,
// within the signed 64-bit range.
std::optional<int64_t> parse_i64(std::string_view text);

// ---- store level: the caller holds the database lock ----

// Never fails: an unreadable key or account counts as absent. hiddenPin is
// left empty (it lives in the credential store: read_pin / hidden_pin).
AccountSettings load(SQLite::Database& conn, const std::string& account_id);
// load for each of `accounts`, in their order, from one range read of the
// key-value table per setting name instead of nine reads per account.
std::vector<AccountSettings> load_many(SQLite::Database& conn, const std::vector<db::Account>& accounts);
// The nine key-value fields, in order (not the PIN); the first failure ends
// the save (earlier writes stay) and is the database's message.
Result<void> save(SQLite::Database& conn, const std::string& account_id, const AccountSettings& s);
// Only "scheduler_paused:<id>" (the tray's pause and resume).
Result<void> save_paused(SQLite::Database& conn, const std::string& account_id, bool paused);
// notifications, preventSleep, closeToTray; each true when absent or
// unreadable, else true exactly for "1". autostart is false here.
AppSettings load_app(SQLite::Database& conn);

// The first failed check of a save, as its user text, or nothing.
std::optional<std::string> validate(const AccountSettings& s);

// ---- the hidden-chat PIN: may block; no database lock held; not on the UI thread ----

// The account's PIN, empty when there is none or the store cannot be read
// (logged without the PIN). A PIN still found in the key-value table under
// "hidden_pin:<id>" is moved to the credential store (the row goes once the
// write succeeded).
std::string read_pin(AppState& state, const std::string& account_id);
// The PIN a send into a hidden chat uses: the stored PIN when it holds
// something besides Unicode blanks (returned unchanged, not trimmed);
// otherwise nothing. An error, not "no PIN", when the credential store cannot
// be read (a locked keyring) and no old copy is left: the send is tried again
// later instead of failing for good.
Result<std::optional<std::string>> hidden_pin(AppState& state, const std::string& account_id);
// hidden_pin on a thread of its own, so no worker of the runtime waits on the
// credential store.
runtime::Task<Result<std::optional<std::string>>> hidden_pin_async(AppState& state, std::string account_id);
// Stores the PIN the user saved (an empty one removes the entry), only when
// it differs from the PIN the front end was last given for the account (or,
// when it was given none, from the stored one). When the stored PIN cannot be
// read, an empty PIN deletes nothing. The error text never holds the PIN.
Result<void> write_pin(AppState& state, const std::string& account_id, const std::string& pin);
// Removes the account's entry (account removal); a missing entry is no failure.
Result<void> delete_pin(AppState& state, const std::string& account_id);

// ---- command bodies ----

// Never fails; autostart false when the service fails. Does not touch the PIN.
AppSettings app_settings(AppState& state);
Result<AppSettings> save_app_settings(AppState& state, const AppSettings& s);
// Reach the credential store: see the thread rule above.
AccountSettings account_settings(AppState& state, const std::string& account_id);
Result<AccountSettings> save_account_settings(AppState& state, const std::string& account_id,
                                              const AccountSettings& s);
// The command-table side (record readers, handlers): settings_commands.h.

}  // namespace settings
