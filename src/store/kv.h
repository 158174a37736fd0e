#pragma once
// The key-value table and the forms of its keys. Booleans are stored as "1" and
// "0", integers as decimal text; every write is an upsert.
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "base/errors.h"

namespace db {

// The stored value, nothing when the key is absent, or the database's message.
Result<std::optional<std::string>> kv_get(SQLite::Database& conn, const std::string& key);
// Inserts the key or replaces its value.
Result<void> kv_set(SQLite::Database& conn, const std::string& key, const std::string& value);

// The upsert every writer of the table uses.
inline constexpr const char* kKvUpsert =
    "INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// "app:<name>": an application-wide setting (app_key("prevent_sleep")).
std::string app_key(std::string_view name);
// "<name>:<account id>": a per-account key (account_key("scheduler_paused", id)).
// Every per-account key ends with ":" and the id so the account's deletion finds it.
std::string account_key(std::string_view name, std::string_view account_id);
// "fr_<name>:<account id>": a friend-request setting (fr_key("per_day", id)).
std::string fr_key(std::string_view name, std::string_view account_id);

// Names of per-account keys written by the store and the sync itself.
inline constexpr std::string_view kTemplatesSeeded = "templates_seeded";
inline constexpr std::string_view kAutoRepliesSeeded = "auto_replies_seeded";
inline constexpr std::string_view kContactsSynced = "contacts_synced";

// Text forms of stored booleans.
inline const char* kv_bool(bool v) { return v ? "1" : "0"; }

}  // namespace db
