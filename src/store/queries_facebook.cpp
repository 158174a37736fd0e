/*
 * Reads and writes the fb_posts and fb_groups tables for scheduled posting. A post is inserted,
 * picked by next_due_fb_post once its run_at has come, then closed by finish_fb_post or put back
 * by requeue_fb_post, with the status column linking these steps. Groups arrive by two paths, the
 * joined-groups sync and found groups; both match on account_id and fb_id, so a known group keeps
 * its row id. The sync deletes by the synced_at stamp, so a write to that column also decides
 * which groups survive it.
 */
#include "store/queries_facebook.h"

#include <fmt/format.h>

#include "runtime/clock.h"
#include "store/db.h"

namespace db {

Result<std::optional<FbPost>> get_fb_post(SQLite::Database& conn, const std::string& id) {
  return attempt([&] {
    SQLite::Statement st(conn, fmt::format("SELECT {} FROM fb_posts WHERE id = ?1", FB_POST_COLS));
    bind_all(st, id);
    return first_row(st, row_to_fb_post);
  });
}

Result<std::vector<FbPost>> list_fb_posts(SQLite::Database& conn, const std::string& account_id, int64_t limit) {
  return attempt([&] {
    SQLite::Statement st(conn, fmt::format("SELECT {} FROM fb_posts WHERE account_id = ?1 ORDER BY created_at DESC "
                                           "LIMIT ?2",
                                           FB_POST_COLS));
    bind_all(st, account_id, limit);
    return collect(st, row_to_fb_post);
  });
}

// Only reads: the post stays 'queued', so the same one comes back on the next call until its
// status or run_at changes. A NULL run_at is never due, because the comparison yields NULL.
Result<std::optional<FbPost>> next_due_fb_post(SQLite::Database& conn, const std::string& account_id, int64_t at) {
  return attempt([&] {
    SQLite::Statement st(conn, fmt::format("SELECT {} FROM fb_posts WHERE account_id = ?1 AND status = 'queued' AND "
                                           "run_at <= ?2 ORDER BY run_at, created_at LIMIT 1",
                                           FB_POST_COLS));
    bind_all(st, account_id, at);
    return first_row(st, row_to_fb_post);
  });
}

Result<void> insert_fb_post(SQLite::Database& conn, const FbPost& p) {
  return attempt([&] {
    // The placeholders follow the order of FB_POST_COLS, so a column added there needs a
    // placeholder and a value at the same position here.
    execute(conn,
            fmt::format("INSERT INTO fb_posts ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                        "?15, ?16, ?17)",
                        FB_POST_COLS),
            p.id, p.accountId, p.groupId, p.groupName, p.groupUrl, p.text, images_to_json(p.images), p.status,
            p.postUrl, p.error, p.createdAt, p.postedAt, p.runAt, p.batchId, p.attempts, p.profileId, p.profileName);
  });
}

// Overwrites the outcome whatever the current status: an absent URL or error clears the stored
// one. attempts is left alone, and an unknown id changes nothing yet still succeeds.
Result<void> finish_fb_post(SQLite::Database& conn, const std::string& id, const std::string& status,
                            const std::optional<std::string>& post_url, const std::optional<std::string>& error) {
  return attempt([&] {
    // Binding the empty optional writes NULL, so a failure also wipes the posted_at of an earlier
    // outcome.
    std::optional<int64_t> posted_at;
    if (status != "failed") posted_at = now();
    execute(conn, "UPDATE fb_posts SET status = ?2, post_url = ?3, error = ?4, posted_at = ?5 WHERE id = ?1", id,
            status, post_url, error, posted_at);
  });
}

// The status list in the WHERE clause is the guard: a post outside it matches no row and the
// result is 0. count_attempt is added as 0 or 1, so attempts 2 becomes 3 with true and stays 2
// with false.
Result<uint64_t> requeue_fb_post(SQLite::Database& conn, const std::string& id, int64_t run_at,
                                 const std::optional<std::string>& error, bool count_attempt) {
  return attempt([&] {
    return static_cast<uint64_t>(
        execute(conn,
                "UPDATE fb_posts SET status = 'queued', run_at = ?2, error = ?3, attempts = attempts + ?4 WHERE id = ?1 "
                "AND status IN ('queued', 'failed', 'cancelled', 'skipped', 'posting')",
                id, run_at, error, count_attempt));
  });
}

Result<std::optional<FbGroup>> get_fb_group(SQLite::Database& conn, const std::string& account_id,
                                            const std::string& id) {
  return attempt([&] {
    SQLite::Statement st(conn,
                         fmt::format("SELECT {} FROM fb_groups WHERE account_id = ?1 AND id = ?2", FB_GROUP_COLS));
    bind_all(st, account_id, id);
    return first_row(st, row_to_fb_group);
  });
}

Result<std::vector<FbGroup>> list_fb_groups(SQLite::Database& conn, const std::string& account_id) {
  return attempt([&] {
    SQLite::Statement st(
        conn, fmt::format("SELECT {} FROM fb_groups WHERE account_id = ?1 ORDER BY name COLLATE NOCASE", FB_GROUP_COLS));
    bind_all(st, account_id);
    return collect(st, row_to_fb_group);
  });
}

// Leaves synced_at alone, so having posted to a group does not keep it through the next
// joined-groups sync.
Result<void> touch_fb_group_posted(SQLite::Database& conn, const std::string& id) {
  return attempt([&] { execute(conn, "UPDATE fb_groups SET last_posted_at = ?2 WHERE id = ?1", id, now()); });
}

// No argument can clear a column. With 'public' stored, a call giving 'unknown' or nothing leaves
// 'public', while 'private' replaces it.
Result<void> set_fb_group_info(SQLite::Database& conn, const std::string& id, const std::optional<std::string>& privacy,
                               std::optional<bool> joined, const std::optional<std::string>& members) {
  return attempt([&] {
    execute(conn,
            "UPDATE fb_groups SET privacy = CASE WHEN ?2 IS NULL OR ?2 = 'unknown' THEN privacy ELSE ?2 END, "
            "joined = COALESCE(?3, joined), members = COALESCE(?4, members), synced_at = ?5 WHERE id = ?1",
            id, privacy, joined, members, now());
  });
}

// Unlike in set_fb_group_info, a given 'unknown' does overwrite the stored privacy here; only an
// absent value keeps it.
Result<void> set_fb_group_state(SQLite::Database& conn, const std::string& id, std::optional<bool> joined,
                                std::optional<bool> postable, const std::optional<std::string>& privacy) {
  return attempt([&] {
    execute(conn,
            "UPDATE fb_groups SET joined = COALESCE(?2, joined), postable = COALESCE(?3, postable), "
            "privacy = COALESCE(?4, privacy) WHERE id = ?1",
            id, joined, postable, privacy);
  });
}

// Stamps each listed group with one time, then deletes the joined-source rows in scope with an
// older stamp. An empty list therefore removes all of those synced before the current second.
Result<SyncedGroups> replace_fb_groups(SQLite::Database& conn, const std::string& account_id,
                                       const std::vector<PageGroup>& groups,
                                       const std::optional<std::string>& profile_id) {
  return attempt([&] {
    // Read once for the whole call: the deletion compares against this same value, and a later
    // reading could remove groups stamped a moment earlier.
    const int64_t at = now();
    SyncedGroups out;
    {
      // A group first found by search or import becomes a joined group here.
      SQLite::Statement upd(conn,
                            "UPDATE fb_groups SET name = ?3, url = ?4, note = ?5, synced_at = ?6, joined = 1, "
                            "source = 'joined', profile_id = COALESCE(?7, profile_id) WHERE account_id = ?1 AND "
                            "fb_id = ?2");
      SQLite::Statement ins(conn,
                            "INSERT INTO fb_groups (id, account_id, fb_id, name, url, note, synced_at, last_posted_at, "
                            "created_at, privacy, joined, source, profile_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, "
                            "?7, 'unknown', 1, 'joined', ?8)");
      for (const PageGroup& g : groups) {
        // Updating first keeps the row's id, last_posted_at, privacy and members; only a group
        // that matches no row is inserted. A group listed twice is inserted, then updated, and
        // counts once in added.
        upd.reset();
        bind_all(upd, account_id, g.fbId, g.name, g.url, g.note, at, profile_id);
        upd.exec();
        if (conn.getChanges() > 0) continue;
        ins.reset();
        bind_all(ins, runtime::uuid_hex(), account_id, g.fbId, g.name, g.url, g.note, at, profile_id);
        ins.exec();
        ++out.added;
      }
    }
    // Seen in this call means synced_at = at, so an earlier sync within the
    // same second keeps its groups.
    out.removed = static_cast<uint64_t>(execute(conn,
                                                "DELETE FROM fb_groups WHERE account_id = ?1 AND source = 'joined' AND "
                                                "synced_at < ?2 AND (?3 IS NULL OR profile_id IS NULL OR profile_id = ?3)",
                                                account_id, at, profile_id));
    return out;
  });
}

// Looks each group up by account and fb_id, then inserts or updates it. A known group keeps its
// source and URL, so a joined group found again by search stays under the sync's control.
Result<AddedGroups> add_found_fb_groups(SQLite::Database& conn, const std::string& account_id,
                                        const std::string& source, const std::vector<FoundGroup>& groups,
                                        const std::optional<std::string>& profile_id) {
  return attempt([&] {
    const int64_t at = now();
    AddedGroups out;
    SQLite::Statement find(conn, "SELECT id FROM fb_groups WHERE account_id = ?1 AND fb_id = ?2");
    SQLite::Statement ins(conn,
                          "INSERT INTO fb_groups (id, account_id, fb_id, name, url, note, synced_at, last_posted_at, "
                          "created_at, privacy, joined, source, members, profile_id) VALUES (?1, ?2, ?3, ?4, ?5, NULL, "
                          "?6, NULL, ?6, ?7, ?8, ?9, ?10, ?11)");
    SQLite::Statement upd(conn,
                          "UPDATE fb_groups SET name = CASE WHEN ?3 = '' THEN name ELSE ?3 END, privacy = CASE WHEN ?4 "
                          "= 'unknown' THEN privacy ELSE ?4 END, members = COALESCE(?5, members), joined = COALESCE(?6, "
                          "joined), synced_at = ?7, profile_id = COALESCE(?8, profile_id) WHERE id = ?1 AND "
                          "account_id = ?2");
    for (const FoundGroup& g : groups) {
      find.reset();
      bind_all(find, account_id, g.fbId);
      // Declared inside the loop so that an id found for one group cannot carry over to the next.
      std::optional<std::string> existing;
      if (find.executeStep()) existing = col_text(find, 0);
      // One value serves both statements: an insert stores 'unknown' as it is, and an update reads
      // it as "keep the stored privacy".
      const std::string privacy = g.privacy.value_or("unknown");
      if (!existing) {
        std::string id = runtime::uuid_hex();
        ins.reset();
        // A new row needs a name, so the fb_id stands in for an empty one; a later find with a
        // real name replaces it. An absent joined is stored as false here, while the update leaves
        // the stored value.
        bind_all(ins, id, account_id, g.fbId, g.name.empty() ? g.fbId : g.name, g.url, at, privacy,
                 g.joined.value_or(false), source, g.members, profile_id);
        ins.exec();
        out.ids.push_back(std::move(id));
        ++out.inserted;
      } else {
        upd.reset();
        bind_all(upd, *existing, account_id, g.name, privacy, g.members, g.joined, at, profile_id);
        upd.exec();
        // A group given twice yields the same id twice, which keeps ids aligned with the input
        // while inserted counts it once.
        out.ids.push_back(std::move(*existing));
      }
    }
    return out;
  });
}

}  // namespace db
