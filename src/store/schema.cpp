#include "store/schema.h"

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "store/db.h"

namespace db {

namespace {

struct Column {
  const char* table;
  const char* name;
  const char* declaration;
};

// Step 1: write-ahead log and the key-value table.
constexpr const char* kStep1 =
    "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Step 2: the base tables.
constexpr const char* kStep2 = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  zalo_name TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen INTEGER
);
CREATE TABLE IF NOT EXISTS contacts (
  account_id TEXT NOT NULL,
  id TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  avatar TEXT,
  source TEXT,
  hidden INTEGER NOT NULL DEFAULT 0,
  raw TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, id)
);
CREATE INDEX IF NOT EXISTS contacts_kind ON contacts(account_id, kind);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  target_id TEXT NOT NULL,
  target_name TEXT NOT NULL,
  text TEXT NOT NULL,
  run_at INTEGER NOT NULL,
  status TEXT NOT NULL,
  result TEXT,
  created_at INTEGER NOT NULL,
  images TEXT NOT NULL DEFAULT '[]',
  split_images INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS jobs_status ON jobs(status, run_at);
CREATE TABLE IF NOT EXISTS batches (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  text TEXT NOT NULL,
  images TEXT NOT NULL DEFAULT '[]',
  split_images INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// Step 3: columns that contacts and accounts gained after their first build.
constexpr Column kStep3[] = {
    {"contacts", "hidden", "INTEGER NOT NULL DEFAULT 0"},
    {"contacts", "source", "TEXT"},
    {"contacts", "raw", "TEXT"},
    {"contacts", "pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"contacts", "unread", "INTEGER NOT NULL DEFAULT 0"},
    {"contacts", "last_msg_at", "INTEGER"},
    {"accounts", "avatar", "TEXT"},
    {"accounts", "fb_profile_id", "TEXT"},
    {"accounts", "fb_profile_name", "TEXT"},
    {"accounts", "fb_profile_kind", "TEXT"},
    {"contacts", "excluded", "INTEGER NOT NULL DEFAULT 0"},
};

// Step 4: tags.
constexpr const char* kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS contact_tags (
  account_id TEXT NOT NULL,
  contact_id TEXT NOT NULL,
  tag TEXT NOT NULL,
  PRIMARY KEY (account_id, contact_id, tag)
);
)sql";

// Step 5: auto-reply rules and their log.
constexpr const char* kStep5 = R"sql(
CREATE TABLE IF NOT EXISTS auto_replies (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  keywords TEXT NOT NULL,
  match_mode TEXT NOT NULL DEFAULT 'contains',
  scope TEXT NOT NULL DEFAULT 'all',
  reply TEXT NOT NULL,
  cooldown_secs INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS auto_replies_account ON auto_replies(account_id, created_at);
CREATE TABLE IF NOT EXISTS auto_reply_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  target_id TEXT NOT NULL,
  target_name TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  incoming TEXT NOT NULL,
  reply TEXT NOT NULL,
  error TEXT,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS auto_reply_log_account ON auto_reply_log(account_id, at);
)sql";

// Step 6: per-conversation notes and auto-reply overrides.
constexpr const char* kStep6 = R"sql(
CREATE TABLE IF NOT EXISTS thread_notes (
  account_id TEXT NOT NULL,
  target_id TEXT NOT NULL,
  text TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, target_id)
);
CREATE TABLE IF NOT EXISTS thread_autoreply (
  account_id TEXT NOT NULL,
  target_id TEXT NOT NULL,
  target_name TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  ref_id TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, target_id)
);
)sql";

// Step 7: templates became per account. Runs at every start: a template left
// without an account goes to the oldest account, or is dropped when none exists.
constexpr Column kStep7Column = {"templates", "account_id", "TEXT"};
constexpr const char* kStep7Repair =
    "UPDATE templates SET account_id = (SELECT id FROM accounts ORDER BY created_at LIMIT 1) "
    "WHERE account_id IS NULL;"
    "DELETE FROM templates WHERE account_id IS NULL;"
    "CREATE INDEX IF NOT EXISTS templates_account ON templates(account_id);";

// Step 8: columns that jobs gained with images, batches, groups and phones.
constexpr Column kStep8[] = {
    {"jobs", "images", "TEXT NOT NULL DEFAULT '[]'"},
    {"jobs", "split_images", "INTEGER NOT NULL DEFAULT 0"},
    {"jobs", "batch_id", "TEXT"},
    {"jobs", "sent_at", "INTEGER"},
    {"jobs", "via_group_id", "TEXT"},
    {"jobs", "via_group_name", "TEXT"},
    {"jobs", "sent_text", "TEXT"},
    {"jobs", "error", "TEXT"},
    {"jobs", "attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"jobs", "phone", "TEXT"},
};

// Step 9: accounts from before Facebook support are Zalo accounts.
constexpr Column kStep9[] = {
    {"accounts", "kind", "TEXT NOT NULL DEFAULT 'zalo'"},
};

// Step 10: Facebook groups and posts.
constexpr const char* kStep10 = R"sql(
CREATE TABLE IF NOT EXISTS fb_groups (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  fb_id TEXT NOT NULL,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  note TEXT,
  synced_at INTEGER NOT NULL,
  last_posted_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (account_id, fb_id)
);
CREATE TABLE IF NOT EXISTS fb_posts (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  group_id TEXT,
  group_name TEXT NOT NULL,
  group_url TEXT NOT NULL,
  text TEXT NOT NULL,
  images TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL,
  post_url TEXT,
  error TEXT,
  created_at INTEGER NOT NULL,
  posted_at INTEGER
);
CREATE INDEX IF NOT EXISTS fb_posts_account ON fb_posts(account_id, created_at);
)sql";

// Step 11: group details, scheduled posts and profiles.
constexpr Column kStep11[] = {
    {"fb_groups", "privacy", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"fb_groups", "joined", "INTEGER NOT NULL DEFAULT 1"},
    {"fb_groups", "source", "TEXT NOT NULL DEFAULT 'joined'"},
    {"fb_groups", "members", "TEXT"},
    {"fb_groups", "postable", "INTEGER"},
    {"fb_posts", "run_at", "INTEGER NOT NULL DEFAULT 0"},
    {"fb_posts", "batch_id", "TEXT"},
    {"fb_posts", "attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"fb_groups", "profile_id", "TEXT"},
    {"fb_posts", "profile_id", "TEXT"},
    {"fb_posts", "profile_name", "TEXT"},
};

// Step 12: indexes over columns added in step 8. jobs_due lets the pick of the
// next due job go straight to each open account's earliest chat or phone job,
// never walking through the due jobs of paused or capped accounts. contacts_name
// gives an account's contact list in its listing order without a sort.
constexpr const char* kStep12 =
    "CREATE INDEX IF NOT EXISTS jobs_batch ON jobs(batch_id); "
    "CREATE INDEX IF NOT EXISTS jobs_sent ON jobs(account_id, sent_at); "
    "CREATE INDEX IF NOT EXISTS jobs_due ON jobs(status, account_id, phone IS NULL, run_at); "
    "CREATE INDEX IF NOT EXISTS contacts_name ON contacts(account_id, name COLLATE NOCASE);";

// Step 14: the Facebook posting loop's reads at every pass, for each account:
// its earliest due queued post and the queue's count and first run time
// (fb_posts_queue), and the posts counted against its daily cap (fb_posts_posted),
// without walking the account's whole post history.
constexpr const char* kStep14 =
    "CREATE INDEX IF NOT EXISTS fb_posts_queue ON fb_posts(account_id, status, run_at, created_at); "
    "CREATE INDEX IF NOT EXISTS fb_posts_posted ON fb_posts(account_id, status, posted_at);";

// Step 13: the mark a send task commits right before the page presses send.
// A job recovered at start-up with the mark was perhaps sent already.
constexpr Column kStep13[] = {
    {"jobs", "pressed_at", "INTEGER"},
};

// Step 15: the sending pass counts every account's sends of today in one
// grouped read: a range of this index holds exactly today's sent jobs, with
// the columns the count needs, and pending jobs never enter it.
constexpr const char* kStep15 =
    "CREATE INDEX IF NOT EXISTS jobs_done_at ON jobs(sent_at, account_id, phone, status) WHERE status = 'done';";

void add_missing(SQLite::Database& conn, const Column& c) {
  auto r = ensure_column(conn, c.table, c.name, c.declaration);
  if (!r) throw std::runtime_error(r.error());
}

template <std::size_t N>
void add_missing(SQLite::Database& conn, const Column (&cols)[N]) {
  for (const auto& c : cols) add_missing(conn, c);
}

// A database from before an index of the jobs table builds it over every job
// once, which takes a while on a large backlog: said in the log before it runs.
void log_index_build(SQLite::Database& conn) {
  SQLite::Statement missing(conn,
                            "SELECT COUNT(*) FROM (VALUES ('jobs_batch'), ('jobs_sent'), ('jobs_due'), "
                            "('jobs_done_at')) WHERE column1 NOT IN "
                            "(SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'jobs')");
  if (!missing.executeStep() || missing.getColumn(0).getInt64() == 0) return;
  SQLite::Statement jobs(conn, "SELECT COUNT(*) FROM jobs");
  if (!jobs.executeStep()) return;
  const int64_t n = jobs.getColumn(0).getInt64();
  if (n > 0)
    logging::get("vireolan_lib::store")
        ->info("building the job indexes over {} jobs (once, for a database from an older version)", n);
}

}  // namespace

Result<void> ensure_column(SQLite::Database& conn, const std::string& table, const std::string& column,
                           const std::string& declaration) {
  return attempt([&] {
    {
      SQLite::Statement info(conn, fmt::format("PRAGMA table_info({})", table));
      while (info.executeStep()) {
        auto name = info.getColumn(1);
        if (name.getType() != SQLite::TEXT) continue;
        if (name.getString() == column) return;
      }
    }
    conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, declaration));
  });
}

Result<void> ensure_schema(SQLite::Database& conn) {
  return attempt([&] {
    exec_batch(conn, kStep1);
    // The journal mode cannot change inside a transaction; everything after it
    // runs in one, so a failed start leaves the file as it was and an upgrade
    // syncs once instead of once per added column.
    Tx tx(conn);
    exec_batch(conn, kStep2);
    add_missing(conn, kStep3);
    exec_batch(conn, kStep4);
    exec_batch(conn, kStep5);
    exec_batch(conn, kStep6);
    add_missing(conn, kStep7Column);
    exec_batch(conn, kStep7Repair);
    add_missing(conn, kStep8);
    add_missing(conn, kStep9);
    exec_batch(conn, kStep10);
    add_missing(conn, kStep11);
    log_index_build(conn);
    exec_batch(conn, kStep12);
    add_missing(conn, kStep13);
    exec_batch(conn, kStep14);
    exec_batch(conn, kStep15);
    tx.commit();
  });
}

}  // namespace db
