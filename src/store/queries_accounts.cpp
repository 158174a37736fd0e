/*
 * Reads and writes the accounts table, removes an account together with its dependent rows, and
 * gathers activity figures from the jobs and contacts tables. Each database function runs its body
 * inside attempt, so an exception from the driver or a row reader becomes the error of the
 * returned Result. Deletion is the one operation of several writes and therefore runs in a Tx.
 */
#include "store/queries_accounts.h"

#include <algorithm>

#include <fmt/format.h>

#include "store/db.h"
#include "store/queries_internal.h"

namespace db {

namespace {

// Every table holding rows of one account, cleared when the account goes.
constexpr const char* kAccountTables[] = {
    "jobs",         "batches",        "contacts",         "contact_tags", "templates", "auto_replies",
    "auto_reply_log", "thread_notes", "thread_autoreply", "fb_groups",    "fb_posts",  "friend_requests",
};

}  // namespace

Result<std::vector<Account>> list_accounts(SQLite::Database& conn) {
  return attempt([&] {
    SQLite::Statement st(conn, fmt::format("SELECT {} FROM accounts ORDER BY created_at", ACCOUNT_COLS));
    return collect(st, row_to_account);
  });
}

Result<std::optional<Account>> get_account(SQLite::Database& conn, const std::string& id) {
  return attempt([&] {
    SQLite::Statement st(conn, fmt::format("SELECT {} FROM accounts WHERE id = ?1", ACCOUNT_COLS));
    bind_all(st, id);
    return first_row(st, row_to_account);
  });
}

Result<void> insert_account(SQLite::Database& conn, const Account& a) {
  return attempt([&] {
    // The eleven placeholders are bound in argument order, so the values must follow the column
    // order of ACCOUNT_COLS; a new column needs a change in all three places.
    execute(conn, fmt::format("INSERT INTO accounts({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)", ACCOUNT_COLS),
            a.id, a.name, a.zaloName, a.status, a.createdAt, a.lastSeen, a.avatar, a.kind, a.fbProfileId,
            a.fbProfileName, a.fbProfileKind);
  });
}

Result<uint64_t> set_account_status(SQLite::Database& conn, const std::string& id, const std::string& status,
                                    const std::optional<std::string>& zalo_name,
                                    const std::optional<std::string>& avatar) {
  return attempt([&] {
    // An empty optional binds NULL, and COALESCE(NULL, zalo_name) yields the column's present
    // value. An empty string is not NULL and does overwrite it.
    return static_cast<uint64_t>(execute(conn,
                                         "UPDATE accounts SET status = ?2, last_seen = ?3, zalo_name = COALESCE(?4, "
                                         "zalo_name), avatar = COALESCE(?5, avatar) WHERE id = ?1",
                                         id, status, now(), zalo_name, avatar));
  });
}

Result<void> delete_account(SQLite::Database& conn, const std::string& id) {
  return attempt([&] {
    // An exception from any delete skips the commit, and the destructor then rolls back the tables
    // already cleared.
    Tx tx(conn);
    // Only a stored account's id may clear kv keys. With an unknown id such as "prevent_sleep",
    // the suffix test would compare the last 14 characters and remove "app:prevent_sleep".
    bool known = false;
    {
      SQLite::Statement st(conn, "SELECT 1 FROM accounts WHERE id = ?1");
      bind_all(st, id);
      known = st.executeStep();
    }
    // Runs for an unknown id too, which clears rows left without an account. A table name cannot
    // be a bound parameter, so it is formatted in from the constant list; the id is bound.
    for (const char* table : kAccountTables) {
      execute(conn, fmt::format("DELETE FROM {} WHERE account_id = ?1", table), id);
    }
    // Exact suffix, compared as text: a pattern built from the id would let
    // "%" or "_" in it, or another id's letter case, reach other accounts' keys.
    if (known) execute(conn, "DELETE FROM kv WHERE substr(key, -length(?1) - 1) = ':' || ?1", id);
    execute(conn, "DELETE FROM accounts WHERE id = ?1", id);
    tx.commit();
  });
}

Result<AccountOverview> account_overview(SQLite::Database& conn, const std::string& id, int64_t today_start,
                                         int64_t failed_since) {
  return attempt([&] {
    using detail::count;
    using detail::scalar;
    AccountOverview o;
    o.sentToday = count(conn, "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = 'done' AND sent_at >= ?2",
                        id, today_start);
    // One text serves three states; only the second parameter differs.
    const std::string by_status = "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = ?2";
    o.pending = count(conn, by_status, id, "pending");
    o.running = count(conn, by_status, id, "running");
    o.doneTotal = count(conn, by_status, id, "done");
    // Failed jobs are dated by run_at, done ones by sent_at. The span is whatever failed_since
    // opens, not a fixed seven days.
    o.failed7d = count(conn, "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = 'failed' AND run_at >= ?2",
                       id, failed_since);
    // MAX and MIN over no matching jobs give one row holding NULL, not an empty result.
    o.lastSentAt = scalar(conn, "SELECT MAX(sent_at) FROM jobs WHERE account_id = ?1 AND status = 'done'", id);
    o.nextRunAt = scalar(conn, "SELECT MIN(run_at) FROM jobs WHERE account_id = ?1 AND status = 'pending'", id);
    // Counts batches, not jobs: a batch with three pending jobs and one running job adds 1.
    o.batchesActive = count(conn,
                            "SELECT COUNT(DISTINCT batch_id) FROM jobs WHERE account_id = ?1 AND batch_id IS NOT NULL "
                            "AND status IN ('pending', 'running')",
                            id);
    o.friends = count(conn, "SELECT COUNT(*) FROM contacts WHERE account_id = ?1 AND kind = 'friend'", id);
    o.groups = count(conn, "SELECT COUNT(*) FROM contacts WHERE account_id = ?1 AND kind = 'group'", id);
    // Adds up the unread values, so contacts with 3 and 2 give 5. SUM over no rows is NULL, which
    // COALESCE turns into 0.
    o.unread = count(conn, "SELECT COALESCE(SUM(unread), 0) FROM contacts WHERE account_id = ?1", id);
    o.pinned = count(conn, "SELECT COALESCE(SUM(pinned), 0) FROM contacts WHERE account_id = ?1", id);
    return o;
  });
}

std::vector<Account> zalo_accounts(std::vector<Account> accounts) {
  std::erase_if(accounts, [](const Account& a) { return !a.is_zalo(); });
  return accounts;
}

}  // namespace db
