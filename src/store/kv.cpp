/*
 * Reads and upserts single values of the kv table and builds the key strings for application-wide,
 * per-account and friend-request settings.
 */
#include "store/kv.h"

#include <SQLiteCpp/Statement.h>

#include "store/db.h"

namespace db {

Result<std::optional<std::string>> kv_get(SQLite::Database& conn, const std::string& key) {
  return attempt([&] {
    SQLite::Statement st(conn, "SELECT value FROM kv WHERE key = ?1");
    bind_all(st, key);
    return first_row(st, [](const SQLite::Statement& row) { return col_text(row, 0); });
  });
}

Result<void> kv_set(SQLite::Database& conn, const std::string& key, const std::string& value) {
  return attempt([&] { execute(conn, kKvUpsert, key, value); });
}

std::string app_key(std::string_view name) {
  std::string key = "app:";
  key += name;
  return key;
}

std::string account_key(std::string_view name, std::string_view account_id) {
  std::string key(name);
  key += ':';
  key += account_id;
  return key;
}

std::string fr_key(std::string_view name, std::string_view account_id) {
  std::string key = "fr_";
  // Built on account_key so that the id stays the suffix: "per_day" and id "42" give
  // "fr_per_day:42", which delete_account finds by its ending ":42".
  key += account_key(name, account_id);
  return key;
}

}  // namespace db
