#pragma once
// Queries over Facebook groups and posts, for the posting loop, its per-post
// task and the group and post commands. No function opens a transaction:
// statements that ran before a failure stay written.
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

// One joined group as the page's group list reports it (the Facebook module's
// PageGroup).
struct PageGroup {
  std::string fbId;
  std::string name;
  std::string url;
  std::optional<std::string> note;
};

// --- posts ---

Result<std::optional<FbPost>> get_fb_post(SQLite::Database& conn, const std::string& id);
// The account's posts, newest first, at most `limit`.
Result<std::vector<FbPost>> list_fb_posts(SQLite::Database& conn, const std::string& account_id, int64_t limit);
// The account's queued post due at `at` or earlier: earliest run_at, then earliest created.
Result<std::optional<FbPost>> next_due_fb_post(SQLite::Database& conn, const std::string& account_id, int64_t at);
// Writes every field (FB_POST_COLS); an existing id fails.
Result<void> insert_fb_post(SQLite::Database& conn, const FbPost& post);
// Stores an outcome: status, URL and error as given; posted_at now, except for
// "failed", which leaves it NULL.
Result<void> finish_fb_post(SQLite::Database& conn, const std::string& id, const std::string& status,
                            const std::optional<std::string>& post_url, const std::optional<std::string>& error);
// Puts a post back in the queue at `run_at` with `error` (none clears it),
// counting an attempt when asked; never a "posted" or "pending_approval" post.
// Rows changed (0 or 1).
Result<uint64_t> requeue_fb_post(SQLite::Database& conn, const std::string& id, int64_t run_at,
                                 const std::optional<std::string>& error, bool count_attempt);

// --- groups ---

// Nothing for a group of another account.
Result<std::optional<FbGroup>> get_fb_group(SQLite::Database& conn, const std::string& account_id,
                                            const std::string& id);
// The account's groups by name, ASCII case ignored.
Result<std::vector<FbGroup>> list_fb_groups(SQLite::Database& conn, const std::string& account_id);
Result<void> touch_fb_group_posted(SQLite::Database& conn, const std::string& id);
// What a visit to the group's page read: a known privacy, joined and members
// replace the stored ones (absent or "unknown" keep them); synced_at becomes now.
Result<void> set_fb_group_info(SQLite::Database& conn, const std::string& id, const std::optional<std::string>& privacy,
                               std::optional<bool> joined, const std::optional<std::string>& members);
// Each given value replaces the stored one; synced_at is not touched.
Result<void> set_fb_group_state(SQLite::Database& conn, const std::string& id, std::optional<bool> joined,
                                std::optional<bool> postable, const std::optional<std::string>& privacy);

struct SyncedGroups {
  uint64_t added = 0;
  uint64_t removed = 0;
};
// The joined-groups sync: updates or adds every listed group as joined, then
// removes the account's joined-source groups this sync did not see (of that
// profile and of none, when a profile is given). Search and import rows stay.
Result<SyncedGroups> replace_fb_groups(SQLite::Database& conn, const std::string& account_id,
                                       const std::vector<PageGroup>& groups, const std::optional<std::string>& profile_id);

struct AddedGroups {
  std::vector<std::string> ids;  // one per input group, in input order
  uint64_t inserted = 0;
};
// Stores found groups with `source` ("search" or "import"): new ones are
// inserted, known ones only gain what is known (an empty name, an "unknown" or
// absent privacy and absent values never overwrite).
Result<AddedGroups> add_found_fb_groups(SQLite::Database& conn, const std::string& account_id,
                                        const std::string& source, const std::vector<FoundGroup>& groups,
                                        const std::optional<std::string>& profile_id);

}  // namespace db
