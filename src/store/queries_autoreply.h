#pragma once
// Queries over keyword auto-reply rules, their log and the per-conversation
// overrides. The overrides and the log are written by the auto-reply code
// itself; here they are only read. Every function takes the connection from a
// caller that holds the database lock; a failure is the database's message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/errors.h"
#include "store/records.h"

namespace db {

// The account's rules, oldest first: the order in which replies try them.
Result<std::vector<AutoReply>> list_auto_replies(SQLite::Database& conn, const std::string& account_id);
// Nothing for a rule of another account.
Result<std::optional<AutoReply>> get_auto_reply(SQLite::Database& conn, const std::string& account_id,
                                                const std::string& id);
// Inserts the rule, or for an existing id replaces everything but its account
// and creation time.
Result<void> upsert_auto_reply(SQLite::Database& conn, const AutoReply& rule);
// The account's newest log rows first, at most `limit`.
Result<std::vector<AutoReplyLog>> list_auto_reply_log(SQLite::Database& conn, const std::string& account_id,
                                                      int64_t limit);

// A conversation's override, or nothing when it follows the general rules.
Result<std::optional<ThreadAutoReply>> get_thread_autoreply(SQLite::Database& conn, const std::string& account_id,
                                                            const std::string& target_id);
// The account's overrides, latest change first.
Result<std::vector<ThreadAutoReply>> list_thread_autoreply(SQLite::Database& conn, const std::string& account_id);

}  // namespace db
