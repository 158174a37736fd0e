/*
 * Reads and upserts auto-reply rules, and reads the reply log and the per-conversation overrides.
 * Each query is prepared, bound and stepped inside attempt, with a row reader turning columns into
 * records by position, so a column list and its reader have to change together. Reads are limited
 * to one account by their WHERE clause, whereas the rule upsert finds an existing row by id alone.
 */
#include "store/queries_autoreply.h"

#include <fmt/format.h>

#include "store/db.h"

namespace db {

namespace {

// Both override queries select through this one list, so thread_autoreply_row meets the same
// column positions in each.
constexpr const char* kOverrideCols = "account_id, target_id, target_name, mode, source, ref_id, updated_at";

}  // namespace

Result<std::vector<AutoReply>> list_auto_replies(SQLite::Database& conn, const std::string& account_id) {
  return attempt([&] {
    // Rules with an equal created_at have no fixed order among themselves, as nothing else breaks
    // the tie.
    SQLite::Statement st(
        conn, fmt::format("SELECT {} FROM auto_replies WHERE account_id = ?1 ORDER BY created_at", AUTO_REPLY_COLS));
    bind_all(st, account_id);
    return collect(st, row_to_auto_reply);
  });
}

Result<std::optional<AutoReply>> get_auto_reply(SQLite::Database& conn, const std::string& account_id,
                                                const std::string& id) {
  return attempt([&] {
    SQLite::Statement st(conn,
                         fmt::format("SELECT {} FROM auto_replies WHERE account_id = ?1 AND id = ?2", AUTO_REPLY_COLS));
    bind_all(st, account_id, id);
    return first_row(st, row_to_auto_reply);
  });
}

Result<void> upsert_auto_reply(SQLite::Database& conn, const AutoReply& r) {
  return attempt([&] {
    // The conflict is on id only, so accountId and createdAt take effect just for a new row. The
    // update time comes from the record, not from the clock here, so the caller has to set it
    // before saving a change.
    execute(conn,
            fmt::format("INSERT INTO auto_replies({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE "
                        "SET keywords = excluded.keywords, match_mode = excluded.match_mode, scope = excluded.scope, "
                        "reply = excluded.reply, cooldown_secs = excluded.cooldown_secs, enabled = excluded.enabled, "
                        "updated_at = excluded.updated_at",
                        AUTO_REPLY_COLS),
            r.id, r.accountId, r.keywords, r.matchMode, r.scope, r.reply, r.cooldownSecs, r.enabled, r.createdAt,
            r.updatedAt);
  });
}

Result<std::vector<AutoReplyLog>> list_auto_reply_log(SQLite::Database& conn, const std::string& account_id,
                                                      int64_t limit) {
  return attempt([&] {
    SQLite::Statement st(conn,
                         "SELECT id, account_id, target_id, target_name, rule_id, incoming, reply, error, at FROM "
                         "auto_reply_log WHERE account_id = ?1 ORDER BY at DESC LIMIT ?2");
    // A limit of 0 gives an empty list, while SQLite reads a negative one as no limit at all.
    bind_all(st, account_id, limit);
    return collect(st, row_to_auto_reply_log);
  });
}

Result<std::optional<ThreadAutoReply>> get_thread_autoreply(SQLite::Database& conn, const std::string& account_id,
                                                            const std::string& target_id) {
  return attempt([&] {
    SQLite::Statement st(
        conn, fmt::format("SELECT {} FROM thread_autoreply WHERE account_id = ?1 AND target_id = ?2", kOverrideCols));
    bind_all(st, account_id, target_id);
    return first_row(st, thread_autoreply_row);
  });
}

Result<std::vector<ThreadAutoReply>> list_thread_autoreply(SQLite::Database& conn, const std::string& account_id) {
  return attempt([&] {
    SQLite::Statement st(
        conn, fmt::format("SELECT {} FROM thread_autoreply WHERE account_id = ?1 ORDER BY updated_at DESC", kOverrideCols));
    bind_all(st, account_id);
    return collect(st, thread_autoreply_row);
  });
}

}  // namespace db
