#pragma once
// Queries over accounts: listing, look-up, creation, sign-in state, deletion
// with everything the account owns, and the activity counts of its overview.
//
// Every function takes the connection from a caller that holds the database
// lock; a failure is the database's own message (commands add "db: ").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/errors.h"
#include "store/records.h"

namespace db {

// Every account, oldest first.
Result<std::vector<Account>> list_accounts(SQLite::Database& conn);
// The account, or nothing when no such row exists.
Result<std::optional<Account>> get_account(SQLite::Database& conn, const std::string& id);
// Writes every field; an existing id fails on the primary key.
Result<void> insert_account(SQLite::Database& conn, const Account& account);
// Stores a page-reported status with last_seen = now; an absent name or avatar
// keeps the stored one. Rows changed (0 when the account does not exist).
Result<uint64_t> set_account_status(SQLite::Database& conn, const std::string& id, const std::string& status,
                                    const std::optional<std::string>& zalo_name,
                                    const std::optional<std::string>& avatar);
// Removes the account, its rows in every per-account table and, when the id
// names a stored account, its key-value entries (keys ending in ":" and the id).
// All or nothing.
Result<void> delete_account(SQLite::Database& conn, const std::string& id);
// Twelve counts over one account's jobs and contacts.
Result<AccountOverview> account_overview(SQLite::Database& conn, const std::string& id, int64_t today_start,
                                         int64_t failed_since);

// The accounts that are not Facebook accounts (Account::is_zalo), in order.
std::vector<Account> zalo_accounts(std::vector<Account> accounts);

}  // namespace db
