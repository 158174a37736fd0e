#include "store/schema.h"

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include <sqlite3.h>

#include "base/errors.h"
#include "store/friends_schema.h"
#include "support/powercut_vfs.h"
#include "store/db.h"
#include "store/friends_schema.h"

namespace {

// One column as PRAGMA table_info reports it.
struct Col {
  std::string name;
  std::string type;
  bool notnull;
  // SQLite reports a default as SQL source text, so an empty-string default reads '' with its two
  // quotes and stays distinct from the "" used here for no default.
  std::string dflt;  // "" for none
  // This is the 1-based place within the primary key, or 0 for a column outside it. In contacts,
  // account_id has 1 and id has 2, so a change in key order fails the comparison too.
  int pk;
  bool operator==(const Col&) const = default;
};

// GoogleTest finds this by argument lookup when a comparison fails, so it must stay in the same
// namespace as Col. The contacts account_id column prints as "account_id TEXT NN pk1", and pinned
// prints as "pinned INTEGER NN DEFAULT 0".
std::ostream& operator<<(std::ostream& os, const Col& c) {
  return os << c.name << " " << c.type << (c.notnull ? " NN" : "") << (c.dflt.empty() ? "" : " DEFAULT " + c.dflt)
            << (c.pk ? " pk" + std::to_string(c.pk) : "");
}

// One index as PRAGMA index_list / index_info report it.
struct Idx {
  std::string name;
  bool unique;
  std::string origin;  // "c" created, "pk", "u"
  // The order follows the index itself and counts in the comparison, because an index on (status,
  // run_at) serves other queries than one on (run_at, status).
  std::vector<std::string> cols;
  bool operator==(const Idx&) const = default;
};

// Each column is followed by a comma, the last included, so contacts_kind prints as "contacts_kind
// c (account_id,kind,)".
std::ostream& operator<<(std::ostream& os, const Idx& i) {
  os << i.name << (i.unique ? " unique" : "") << " " << i.origin << " (";
  for (const auto& c : i.cols) os << c << ",";
  return os << ")";
}

// The table name is pasted into the SQL text, so it has to be a plain identifier. A table that
// does not exist yields no rows and therefore an empty vector, not an error.
std::vector<Col> table_info(SQLite::Database& conn, const std::string& table) {
  SQLite::Statement st(conn, "PRAGMA table_info(" + table + ")");
  std::vector<Col> out;
  while (st.executeStep()) {
    // Result columns are numbered from 0: 1 is the name, 2 the type, 3 the not-null flag, 4 the
    // default and 5 the key position. The default is held in a variable because it is tested for
    // NULL before it is read as text.
    auto d = st.getColumn(4);
    out.push_back({st.getColumn(1).getString(), st.getColumn(2).getString(), st.getColumn(3).getInt() != 0,
                   d.isNull() ? "" : d.getString(), st.getColumn(5).getInt()});
  }
  return out;
}

std::vector<Idx> index_list(SQLite::Database& conn, const std::string& table) {
  std::vector<Idx> out;
  SQLite::Statement st(conn, "PRAGMA index_list(" + table + ")");
  while (st.executeStep()) {
    Idx i{st.getColumn(1).getString(), st.getColumn(2).getInt() != 0, st.getColumn(3).getString(), {}};
    // An expression in an index has no column name and comes back as NULL, which is stored as "".
    // That is how the third entry of jobs_due gets its empty string.
    SQLite::Statement info(conn, "PRAGMA index_info(" + i.name + ")");
    while (info.executeStep()) i.cols.push_back(info.getColumn(2).getString());
    out.push_back(std::move(i));
  }
  // SQLite's listing order depends on how the indexes came about, which differs between a fresh
  // file and an upgraded one. Sorting by name removes that difference, so the expected lists must
  // be kept in name order as well.
  std::sort(out.begin(), out.end(), [](const Idx& a, const Idx& b) { return a.name < b.name; });
  return out;
}

// The name filter leaves out SQLite's own tables, such as the sqlite_sequence table that
// AUTOINCREMENT brings with it. Views are left out by the type test.
std::set<std::string> tables(SQLite::Database& conn) {
  SQLite::Statement st(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  std::set<std::string> out;
  while (st.executeStep()) out.insert(st.getColumn(0).getString());
  return out;
}

// Runs the two schema steps in start order. ASSERT_TRUE returns from this helper only: a failure
// is recorded against the test, but the calling test body goes on to its next line.
void migrate(SQLite::Database& conn) {
  auto r = db::ensure_schema(conn);
  ASSERT_TRUE(r.ok()) << r.error();
  auto f = friends::ensure_schema(conn);
  ASSERT_TRUE(f.ok()) << f.error();
}

// Everything a migration could change: the schema text and every row count.
struct Snapshot {
  // SQLite raises this number whenever the schema changes, so dropping and recreating an identical
  // table would show up here even though the schema text is the same.
  int schema_version;
  // Counts rows inserted, updated or deleted through this connection since it was opened. An
  // UPDATE that writes the old value back still counts, but two snapshots are comparable only when
  // taken on the same connection.
  int total_changes;
  std::string schema;
  bool operator==(const Snapshot&) const = default;
};

// Only reads, so taking a snapshot does not disturb the counters it records.
Snapshot snapshot(SQLite::Database& conn) {
  Snapshot s{conn.execAndGet("PRAGMA schema_version").getInt(), sqlite3_total_changes(conn.getHandle()), ""};
  // Automatic indexes have NULL in the sql column, and joining NULL with || would turn the whole
  // line into NULL. The ifnull keeps their type and name in the text.
  SQLite::Statement st(conn, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name");
  while (st.executeStep()) s.schema += st.getColumn(0).getString() + "\n";
  return s;
}

// Gives each test its own directory rather than just a file, so the side files SQLite keeps next
// to a WAL database are removed with it. Connections are locals of the test body and are therefore
// closed before TearDown deletes the directory.
class SchemaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at the same time, and the test name
    // separates the tests within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("vireolan-schema-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run leaves its directory behind, and process ids are reused, so leftovers are
    // cleared before the directory is made.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file() const { return dir_ / db::kFileName; }
  std::filesystem::path dir_;
};

using C = Col;

// The tables, columns (physical order), defaults and keys of a fresh database.
const std::map<std::string, std::vector<Col>> kFreshTables = {
    {"kv", {C{"key", "TEXT", false, "", 1}, C{"value", "TEXT", true, "", 0}}},
    {"accounts",
     {C{"id", "TEXT", false, "", 1}, C{"name", "TEXT", true, "", 0}, C{"zalo_name", "TEXT", false, "", 0},
      C{"status", "TEXT", true, "", 0}, C{"created_at", "INTEGER", true, "", 0},
      C{"last_seen", "INTEGER", false, "", 0}, C{"avatar", "TEXT", false, "", 0},
      C{"fb_profile_id", "TEXT", false, "", 0}, C{"fb_profile_name", "TEXT", false, "", 0},
      C{"fb_profile_kind", "TEXT", false, "", 0}, C{"kind", "TEXT", true, "'zalo'", 0}}},
    {"contacts",
     {C{"account_id", "TEXT", true, "", 1}, C{"id", "TEXT", true, "", 2}, C{"kind", "TEXT", true, "", 0},
      C{"name", "TEXT", true, "", 0}, C{"avatar", "TEXT", false, "", 0}, C{"source", "TEXT", false, "", 0},
      C{"hidden", "INTEGER", true, "0", 0}, C{"raw", "TEXT", false, "", 0},
      C{"updated_at", "INTEGER", true, "", 0}, C{"pinned", "INTEGER", true, "0", 0},
      C{"unread", "INTEGER", true, "0", 0}, C{"last_msg_at", "INTEGER", false, "", 0},
      C{"excluded", "INTEGER", true, "0", 0}}},
    {"jobs",
     {C{"id", "TEXT", false, "", 1}, C{"account_id", "TEXT", true, "", 0}, C{"target_id", "TEXT", true, "", 0},
      C{"target_name", "TEXT", true, "", 0}, C{"text", "TEXT", true, "", 0}, C{"run_at", "INTEGER", true, "", 0},
      C{"status", "TEXT", true, "", 0}, C{"result", "TEXT", false, "", 0},
      C{"created_at", "INTEGER", true, "", 0}, C{"images", "TEXT", true, "'[]'", 0},
      C{"split_images", "INTEGER", true, "0", 0}, C{"batch_id", "TEXT", false, "", 0},
      C{"sent_at", "INTEGER", false, "", 0}, C{"via_group_id", "TEXT", false, "", 0},
      C{"via_group_name", "TEXT", false, "", 0}, C{"sent_text", "TEXT", false, "", 0},
      C{"error", "TEXT", false, "", 0}, C{"attempts", "INTEGER", true, "0", 0}, C{"phone", "TEXT", false, "", 0},
      C{"pressed_at", "INTEGER", false, "", 0}}},
    {"batches",
     {C{"id", "TEXT", false, "", 1}, C{"account_id", "TEXT", true, "", 0}, C{"name", "TEXT", true, "", 0},
      C{"created_at", "INTEGER", true, "", 0}}},
    {"templates",
     {C{"id", "TEXT", false, "", 1}, C{"name", "TEXT", true, "", 0}, C{"text", "TEXT", true, "", 0},
      C{"images", "TEXT", true, "'[]'", 0}, C{"split_images", "INTEGER", true, "0", 0},
      C{"created_at", "INTEGER", true, "", 0}, C{"updated_at", "INTEGER", true, "", 0},
      C{"account_id", "TEXT", false, "", 0}}},
    {"contact_tags",
     {C{"account_id", "TEXT", true, "", 1}, C{"contact_id", "TEXT", true, "", 2}, C{"tag", "TEXT", true, "", 3}}},
    {"auto_replies",
     {C{"id", "TEXT", false, "", 1}, C{"account_id", "TEXT", true, "", 0}, C{"keywords", "TEXT", true, "", 0},
      C{"match_mode", "TEXT", true, "'contains'", 0}, C{"scope", "TEXT", true, "'all'", 0},
      C{"reply", "TEXT", true, "", 0}, C{"cooldown_secs", "INTEGER", true, "0", 0},
      C{"enabled", "INTEGER", true, "1", 0}, C{"created_at", "INTEGER", true, "", 0},
      C{"updated_at", "INTEGER", true, "", 0}}},
    {"auto_reply_log",
     {C{"id", "INTEGER", false, "", 1}, C{"account_id", "TEXT", true, "", 0}, C{"target_id", "TEXT", true, "", 0},
      C{"target_name", "TEXT", true, "", 0}, C{"rule_id", "TEXT", true, "", 0}, C{"incoming", "TEXT", true, "", 0},
      C{"reply", "TEXT", true, "", 0}, C{"error", "TEXT", false, "", 0}, C{"at", "INTEGER", true, "", 0}}},
    {"thread_notes",
     {C{"account_id", "TEXT", true, "", 1}, C{"target_id", "TEXT", true, "", 2}, C{"text", "TEXT", true, "", 0},
      C{"updated_at", "INTEGER", true, "", 0}}},
    {"thread_autoreply",
     {C{"account_id", "TEXT", true, "", 1}, C{"target_id", "TEXT", true, "", 2},
      C{"target_name", "TEXT", true, "''", 0}, C{"mode", "TEXT", true, "", 0}, C{"source", "TEXT", true, "''", 0},
      C{"ref_id", "TEXT", true, "''", 0}, C{"updated_at", "INTEGER", true, "", 0}}},
    {"fb_groups",
     {C{"id", "TEXT", false, "", 1}, C{"account_id", "TEXT", true, "", 0}, C{"fb_id", "TEXT", true, "", 0},
      C{"name", "TEXT", true, "", 0}, C{"url", "TEXT", true, "", 0}, C{"note", "TEXT", false, "", 0},
      C{"synced_at", "INTEGER", true, "", 0}, C{"last_posted_at", "INTEGER", false, "", 0},
      C{"created_at", "INTEGER", true, "", 0}, C{"privacy", "TEXT", true, "'unknown'", 0},
      C{"joined", "INTEGER", true, "1", 0}, C{"source", "TEXT", true, "'joined'", 0},
      C{"members", "TEXT", false, "", 0}, C{"postable", "INTEGER", false, "", 0},
      C{"profile_id", "TEXT", false, "", 0}}},
    {"fb_posts",
     {C{"id", "TEXT", false, "", 1}, C{"account_id", "TEXT", true, "", 0}, C{"group_id", "TEXT", false, "", 0},
      C{"group_name", "TEXT", true, "", 0}, C{"group_url", "TEXT", true, "", 0}, C{"text", "TEXT", true, "", 0},
      C{"images", "TEXT", true, "'[]'", 0}, C{"status", "TEXT", true, "", 0}, C{"post_url", "TEXT", false, "", 0},
      C{"error", "TEXT", false, "", 0}, C{"created_at", "INTEGER", true, "", 0},
      C{"posted_at", "INTEGER", false, "", 0}, C{"run_at", "INTEGER", true, "0", 0},
      C{"batch_id", "TEXT", false, "", 0}, C{"attempts", "INTEGER", true, "0", 0},
      C{"profile_id", "TEXT", false, "", 0}, C{"profile_name", "TEXT", false, "", 0}}},
    {"friend_requests",
     {C{"id", "TEXT", false, "", 1}, C{"account_id", "TEXT", true, "", 0}, C{"uid", "TEXT", true, "", 0},
      C{"name", "TEXT", true, "", 0}, C{"group_id", "TEXT", true, "", 0}, C{"group_name", "TEXT", true, "", 0},
      C{"status", "TEXT", true, "'queued'", 0}, C{"message", "TEXT", false, "", 0},
      C{"error", "TEXT", false, "", 0}, C{"created_at", "INTEGER", true, "", 0},
      C{"sent_at", "INTEGER", false, "", 0}, C{"recalled_at", "INTEGER", false, "", 0},
      C{"updated_at", "INTEGER", true, "", 0}, C{"phone", "TEXT", false, "", 0}}},
};

// Every index, automatic ones for keys and unique pairs included.
const std::map<std::string, std::vector<Idx>> kFreshIndexes = {
    {"kv", {{"sqlite_autoindex_kv_1", true, "pk", {"key"}}}},
    {"accounts", {{"sqlite_autoindex_accounts_1", true, "pk", {"id"}}}},
    {"contacts",
     {{"contacts_kind", false, "c", {"account_id", "kind"}},
      {"contacts_name", false, "c", {"account_id", "name"}},
      {"sqlite_autoindex_contacts_1", true, "pk", {"account_id", "id"}}}},
    {"jobs",
     {{"jobs_batch", false, "c", {"batch_id"}},
      {"jobs_done_at", false, "c", {"sent_at", "account_id", "phone", "status"}},
      {"jobs_due", false, "c", {"status", "account_id", "", "run_at"}},  // "" is the expression phone IS NULL
      {"jobs_sent", false, "c", {"account_id", "sent_at"}},
      {"jobs_status", false, "c", {"status", "run_at"}},
      {"sqlite_autoindex_jobs_1", true, "pk", {"id"}}}},
    {"batches", {{"sqlite_autoindex_batches_1", true, "pk", {"id"}}}},
    {"templates",
     {{"sqlite_autoindex_templates_1", true, "pk", {"id"}}, {"templates_account", false, "c", {"account_id"}}}},
    {"contact_tags", {{"sqlite_autoindex_contact_tags_1", true, "pk", {"account_id", "contact_id", "tag"}}}},
    {"auto_replies",
     {{"auto_replies_account", false, "c", {"account_id", "created_at"}},
      {"sqlite_autoindex_auto_replies_1", true, "pk", {"id"}}}},
    {"auto_reply_log", {{"auto_reply_log_account", false, "c", {"account_id", "at"}}}},
    {"thread_notes", {{"sqlite_autoindex_thread_notes_1", true, "pk", {"account_id", "target_id"}}}},
    {"thread_autoreply", {{"sqlite_autoindex_thread_autoreply_1", true, "pk", {"account_id", "target_id"}}}},
    {"fb_groups",
     {{"sqlite_autoindex_fb_groups_1", true, "pk", {"id"}},
      {"sqlite_autoindex_fb_groups_2", true, "u", {"account_id", "fb_id"}}}},
    {"fb_posts",
     {{"fb_posts_account", false, "c", {"account_id", "created_at"}},
      {"fb_posts_posted", false, "c", {"account_id", "status", "posted_at"}},
      {"fb_posts_queue", false, "c", {"account_id", "status", "run_at", "created_at"}},
      {"sqlite_autoindex_fb_posts_1", true, "pk", {"id"}}}},
    {"friend_requests",
     {{"friend_requests_account", false, "c", {"account_id", "status", "created_at"}},
      {"sqlite_autoindex_friend_requests_1", true, "pk", {"id"}},
      {"sqlite_autoindex_friend_requests_2", true, "u", {"account_id", "uid"}}}},
};

// Compares the whole set of table names first, so an unlisted extra table fails as surely as a
// missing one, and then goes through columns and indexes table by table.
TEST_F(SchemaFile, FreshDatabaseHasExactlyTheListedSchema) {
  auto conn = db::open(file().string());
  migrate(*conn);

  std::set<std::string> want;
  for (const auto& [name, cols] : kFreshTables) want.insert(name);
  EXPECT_EQ(tables(*conn), want);
  for (const auto& [name, cols] : kFreshTables) EXPECT_EQ(table_info(*conn, name), cols) << name;
  for (const auto& [name, idx] : kFreshIndexes) EXPECT_EQ(index_list(*conn, name), idx) << name;
  // Needs a database on disk, since an in-memory one cannot use write-ahead logging and reports
  // another mode.
  EXPECT_EQ(conn->execAndGet("PRAGMA journal_mode").getString(), "wal");
  // The log's id keeps counting after deletions.
  EXPECT_NE(conn->execAndGet("SELECT sql FROM sqlite_master WHERE name = 'auto_reply_log'").getString().find(
                "AUTOINCREMENT"),
            std::string::npos);
}

// The inner block closes the first connection, so the second migrate meets a reopened file as a
// real restart would. The inserted rows give it something to disturb: a needless rewrite of the
// template or the job would raise total_changes.
TEST_F(SchemaFile, SecondStartChangesNothing) {
  {
    auto conn = db::open(file().string());
    migrate(*conn);
    conn->exec(
        "INSERT INTO accounts(id, name, status, created_at) VALUES('a1', 'A', 'new', 10);"
        "INSERT INTO templates(id, name, text, created_at, updated_at, account_id) VALUES('t1', 'T', 'x', 1, 1, 'a1');"
        "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, created_at) "
        "VALUES('j1', 'a1', 'u', 'U', 'hi', 5, 'pending', 1);");
  }
  auto conn = db::open(file().string());
  // Taken after the open, so that only the effect of migrate lies between the two snapshots.
  auto before = snapshot(*conn);
  migrate(*conn);
  EXPECT_EQ(snapshot(*conn), before);
  for (const auto& [name, cols] : kFreshTables) EXPECT_EQ(table_info(*conn, name), cols) << name;
}

// A file written before any of the added columns existed: base tables of the
// first builds, with rows.
constexpr const char* kOldFormat = R"sql(
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE accounts (id TEXT PRIMARY KEY, name TEXT NOT NULL, zalo_name TEXT, status TEXT NOT NULL,
  created_at INTEGER NOT NULL, last_seen INTEGER);
CREATE TABLE contacts (account_id TEXT NOT NULL, id TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL,
  avatar TEXT, updated_at INTEGER NOT NULL, PRIMARY KEY (account_id, id));
CREATE TABLE jobs (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, target_id TEXT NOT NULL,
  target_name TEXT NOT NULL, text TEXT NOT NULL, run_at INTEGER NOT NULL, status TEXT NOT NULL, result TEXT,
  created_at INTEGER NOT NULL);
CREATE INDEX jobs_status ON jobs(status, run_at);
CREATE TABLE batches (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE templates (id TEXT PRIMARY KEY, name TEXT NOT NULL, text TEXT NOT NULL,
  images TEXT NOT NULL DEFAULT '[]', split_images INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE TABLE fb_groups (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, fb_id TEXT NOT NULL, name TEXT NOT NULL,
  url TEXT NOT NULL, note TEXT, synced_at INTEGER NOT NULL, last_posted_at INTEGER, created_at INTEGER NOT NULL,
  UNIQUE (account_id, fb_id));
CREATE TABLE fb_posts (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, group_id TEXT, group_name TEXT NOT NULL,
  group_url TEXT NOT NULL, text TEXT NOT NULL, images TEXT NOT NULL DEFAULT '[]', status TEXT NOT NULL,
  post_url TEXT, error TEXT, created_at INTEGER NOT NULL, posted_at INTEGER);
CREATE TABLE friend_requests (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, uid TEXT NOT NULL,
  name TEXT NOT NULL, group_id TEXT NOT NULL, group_name TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'queued',
  message TEXT, error TEXT, created_at INTEGER NOT NULL, sent_at INTEGER, recalled_at INTEGER,
  updated_at INTEGER NOT NULL, UNIQUE(account_id, uid));

INSERT INTO kv VALUES ('app:prevent_sleep', '0');
INSERT INTO accounts VALUES ('young', 'Young', NULL, 'logged_in', 200, NULL);
INSERT INTO accounts VALUES ('old', 'Old', 'Zalo Old', 'logged_out', 100, 150);
INSERT INTO contacts VALUES ('old', 'c1', 'friend', 'Lan', NULL, 5);
INSERT INTO jobs VALUES ('j1', 'old', 'c1', 'Lan', 'hi', 300, 'pending', NULL, 250);
INSERT INTO templates(id, name, text, created_at, updated_at) VALUES ('t1', 'Chào', 'xin chào', 1, 2);
INSERT INTO fb_groups VALUES ('g1', 'old', '123', 'Nhóm', 'https://fb/123', NULL, 7, NULL, 7);
INSERT INTO fb_posts VALUES ('p1', 'old', 'g1', 'Nhóm', 'https://fb/123', 'post', '[]', 'queued', NULL, NULL, 8, NULL);
INSERT INTO friend_requests VALUES ('f1', 'old', 'u1', 'Mai', 'g', 'G', 'sent', NULL, NULL, 1, 2, NULL, 2);
)sql";

// Reduces columns to their names, so that physical order can be checked apart from the
// declarations.
std::vector<std::string> names(const std::vector<Col>& cols) {
  std::vector<std::string> out;
  for (const auto& c : cols) out.push_back(c.name);
  return out;
}

// Takes an old-format file through one upgrade, then checks column order, declarations, indexes
// and the values in the old rows, and finally that a second run on the same connection has nothing
// left to do.
TEST_F(SchemaFile, OldFormatFileGainsColumnsAndKeepsRows) {
  {
    // Opened with plain SQLiteCpp instead of db::open, and closed at the end of the block, so the
    // file holds just what the old-format script wrote.
    SQLite::Database old(file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(kOldFormat);
  }
  auto conn = db::open(file().string());
  migrate(*conn);

  // Added columns come after the old ones, in the order of the steps, and
  // carry the declarations of a fresh file.
  const std::map<std::string, std::vector<std::string>> order = {
      {"contacts",
       {"account_id", "id", "kind", "name", "avatar", "updated_at", "hidden", "source", "raw", "pinned", "unread",
        "last_msg_at", "excluded"}},
      {"jobs",
       {"id", "account_id", "target_id", "target_name", "text", "run_at", "status", "result", "created_at", "images",
        "split_images", "batch_id", "sent_at", "via_group_id", "via_group_name", "sent_text", "error", "attempts",
        "phone", "pressed_at"}},
  };
  // Order and declaration are checked separately, because an upgraded table may hold the same
  // columns in other places. In contacts, updated_at is ninth in a fresh file but sixth here,
  // ahead of the added columns. A table absent from the order map must match the fresh order.
  for (const auto& [table, want] : kFreshTables) {
    auto got = table_info(*conn, table);
    auto it = order.find(table);
    EXPECT_EQ(names(got), it == order.end() ? names(want) : it->second) << table;
    for (const auto& w : want) {
      auto match = std::find_if(got.begin(), got.end(), [&](const Col& g) { return g.name == w.name; });
      // Has to stop the test, since the next line dereferences the iterator.
      ASSERT_NE(match, got.end()) << table << "." << w.name;
      EXPECT_EQ(*match, w) << table;
    }
  }
  for (const auto& [name, idx] : kFreshIndexes) EXPECT_EQ(index_list(*conn, name), idx) << name;

  // Returns the first row of a query as one string, with "|" between the values and NULL spelled
  // out, so that NULL and an empty string differ. It uses EXPECT_TRUE because ASSERT_TRUE cannot
  // be used in a lambda that returns a value.
  auto one = [&](const std::string& sql) {
    SQLite::Statement st(*conn, sql);
    EXPECT_TRUE(st.executeStep()) << sql;
    std::string out;
    for (int i = 0; i < st.getColumnCount(); ++i) {
      auto c = st.getColumn(i);
      out += (i ? "|" : "") + (c.isNull() ? std::string("NULL") : c.getString());
    }
    return out;
  };
  // The script inserts two accounts without a kind, so both must have received the default of the
  // added column.
  EXPECT_EQ(one("SELECT count(*) FROM accounts WHERE kind = 'zalo'"), "2");
  // Mixes old and added columns: the name and 150 come from the script, while the two added ones
  // have no default and so read NULL.
  EXPECT_EQ(one("SELECT zalo_name, last_seen, avatar, fb_profile_kind FROM accounts WHERE id = 'old'"),
            "Zalo Old|150|NULL|NULL");
  EXPECT_EQ(one("SELECT name, hidden, source, raw, pinned, unread, last_msg_at, excluded FROM contacts"),
            "Lan|0|NULL|NULL|0|0|NULL|0");
  EXPECT_EQ(one("SELECT text, run_at, images, split_images, batch_id, sent_at, attempts, phone FROM jobs"),
            "hi|300|[]|0|NULL|NULL|0|NULL");
  // The template without an account goes to the oldest account.
  EXPECT_EQ(one("SELECT name, account_id FROM templates"), "Chào|old");
  EXPECT_EQ(one("SELECT privacy, joined, source, members, postable, profile_id FROM fb_groups"),
            "unknown|1|joined|NULL|NULL|NULL");
  EXPECT_EQ(one("SELECT run_at, batch_id, attempts, profile_id, profile_name FROM fb_posts"), "0|NULL|0|NULL|NULL");
  EXPECT_EQ(one("SELECT status, sent_at, phone FROM friend_requests"), "sent|2|NULL");
  EXPECT_EQ(one("SELECT value FROM kv WHERE key = 'app:prevent_sleep'"), "0");
  EXPECT_EQ(conn->execAndGet("PRAGMA journal_mode").getString(), "wal");

  // The upgrade above has already changed many rows on this connection, so only the difference
  // between the two snapshots matters, not their absolute counts.
  auto before = snapshot(*conn);
  migrate(*conn);
  EXPECT_EQ(snapshot(*conn), before);
}

// The first migrate creates the tables, and the second one meets the two templates while accounts
// is empty. The row with a NULL account_id goes, but 'mine' stays although no account 'gone'
// exists: a missing owner counts only when the column is NULL.
TEST(TemplateRepair, WithoutAccountsDropsOrphansAndKeepsOwnedTemplates) {
  auto conn = db::open_memory();
  migrate(*conn);
  conn->exec(
      "INSERT INTO templates(id, name, text, created_at, updated_at) VALUES('orphan', 'o', 'x', 1, 1);"
      "INSERT INTO templates(id, name, text, created_at, updated_at, account_id) VALUES('mine', 'm', 'x', 1, 1, 'gone');");
  migrate(*conn);
  // If the orphan had survived, group_concat would return both ids joined by a comma, so one
  // comparison covers the deletion and the survival.
  EXPECT_EQ(conn->execAndGet("SELECT group_concat(id) FROM templates").getString(), "mine");
}

TEST(EnsureColumn, AddsOnceAndReportsTheDatabaseError) {
  auto conn = db::open_memory();
  conn->exec("CREATE TABLE t (a TEXT)");
  // SQLite wants a non-null default when a NOT NULL column is added to an existing table, hence
  // the DEFAULT 4.
  ASSERT_TRUE(db::ensure_column(*conn, "t", "b", "INTEGER NOT NULL DEFAULT 4").ok());
  // The same call again has to succeed without effect. A bare second ALTER TABLE would fail with a
  // duplicate column name.
  ASSERT_TRUE(db::ensure_column(*conn, "t", "b", "INTEGER NOT NULL DEFAULT 4").ok());
  auto cols = table_info(*conn, "t");
  // Guards the cols[1] access below, and shows that the repeated call added no third column.
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[1], (Col{"b", "INTEGER", true, "4", 0}));

  auto missing = db::ensure_column(*conn, "nope", "b", "TEXT");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(db_err(missing.error()), "db: no such table: nope");
}

// Building the job indexes over an old file's jobs takes a while on a large
// backlog: the log says so first, once, and a fresh or current file says nothing.
TEST_F(SchemaFile, IndexBuildOverOldJobsIsLoggedOnce) {
  {
    SQLite::Database old(file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(kOldFormat);
  }
  // The old-format script holds exactly one job, which gives the count in the expected text.
  // Adding jobs to that script means changing this number.
  const std::string line = "building the job indexes over 1 jobs";
  {
    testing_support::LogCapture log;
    auto conn = db::open(file().string());
    migrate(*conn);
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  }
  // One capture covers two quiet cases: the file that has just been upgraded and a new in-memory
  // database. The search uses the text without its count, so a line for 0 jobs would be caught as
  // well.
  testing_support::LogCapture log;
  auto conn = db::open(file().string());
  migrate(*conn);
  auto fresh = db::open_memory();
  migrate(*fresh);
  EXPECT_EQ(log.text().find("building the job indexes"), std::string::npos) << log.text();
}

// The first open exists only to create the file, because a read-only open cannot. With no tables
// in it, ensure_schema has to write and gets SQLite's refusal, which must come back as a result
// with the message unchanged rather than as an exception.
TEST_F(SchemaFile, SchemaFailureIsReportedWithTheDatabaseMessage) {
  { SQLite::Database create(file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
  SQLite::Database ro(file().string(), SQLite::OPEN_READONLY);
  auto r = db::ensure_schema(ro);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "attempt to write a readonly database");
}

TEST(EnsureSchema, AFailingStepLeavesTheFileAsItWas) {
  auto conn = db::open_memory();
  // A view where a table is expected: its columns cannot be added in step 11.
  conn->exec(
      "CREATE TABLE jobs (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, target_id TEXT NOT NULL, "
      "target_name TEXT NOT NULL, text TEXT NOT NULL, run_at INTEGER NOT NULL, status TEXT NOT NULL, "
      "result TEXT, created_at INTEGER NOT NULL);"
      "CREATE VIEW fb_groups AS SELECT 1 AS id;");
  auto r = db::ensure_schema(*conn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot add a column to a view");
  // Only step 1, before the transaction, remains.
  EXPECT_EQ(tables(*conn), (std::set<std::string>{"jobs", "kv"}));
  // Nine is the number of columns jobs was created with above, against 20 in a complete one, so
  // anything added before the failure has been rolled back.
  EXPECT_EQ(table_info(*conn, "jobs").size(), 9u);
  // Autocommit is off while a transaction is open. One left behind would make a later BEGIN on
  // this connection fail.
  EXPECT_NE(sqlite3_get_autocommit(conn->getHandle()), 0) << "no transaction left open";
}

// Calls the friends step alone, without the main schema, so it must not depend on the other
// tables. The second call checks that a phone column already present is accepted.
TEST(FriendSchema, OlderTableWithoutPhoneGainsItLast) {
  auto conn = db::open_memory();
  conn->exec(
      "CREATE TABLE friend_requests (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, uid TEXT NOT NULL, "
      "name TEXT NOT NULL, group_id TEXT NOT NULL, group_name TEXT NOT NULL, status TEXT NOT NULL DEFAULT "
      "'queued', message TEXT, error TEXT, created_at INTEGER NOT NULL, sent_at INTEGER, recalled_at INTEGER, "
      "updated_at INTEGER NOT NULL, UNIQUE(account_id, uid))");
  ASSERT_TRUE(friends::ensure_schema(*conn).ok());
  ASSERT_TRUE(friends::ensure_schema(*conn).ok());
  // Vectors compare in order, so phone must be the last column and not merely exist.
  EXPECT_EQ(table_info(*conn, "friend_requests"), kFreshTables.at("friend_requests"));
  EXPECT_EQ(index_list(*conn, "friend_requests"), kFreshIndexes.at("friend_requests"));
}


// Everything a start leaves in the file: the schema and every row, in order.
std::string dump(SQLite::Database& db) {
  std::string out;
  std::vector<std::string> tables;
  SQLite::Statement st(db, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  while (st.executeStep()) {
    out += st.getColumn(0).getString() + " " + st.getColumn(1).getString() + ": " + st.getColumn(2).getString() + "\n";
    // Names are collected during the first pass and their rows read in a second one. SQLite's
    // internal tables are included here, unlike in tables(), so a differing AUTOINCREMENT counter
    // would show.
    if (st.getColumn(0).getString() == "table") tables.push_back(st.getColumn(1).getString());
  }
  for (const auto& t : tables) {
    // Sorting by rowid fixes the row order, but it works only for tables that have a rowid; a
    // WITHOUT ROWID table would make this query fail.
    SQLite::Statement rows(db, "SELECT * FROM \"" + t + "\" ORDER BY rowid");
    while (rows.executeStep()) {
      out += t + ":";
      // NULL gets its own mark, so a value that became an empty string does not pass for NULL.
      for (int i = 0; i < rows.getColumnCount(); ++i) out += " " + (rows.getColumn(i).isNull() ? "∅" : rows.getColumn(i).getString());
      out += "\n";
    }
  }
  return out;
}

// Runs the same steps as migrate but hands the first error back, so the caller's own ASSERT_TRUE
// can end the test. The friends step is not tried after a failure.
Result<void> start(SQLite::Database& db) {
  if (auto r = db::ensure_schema(db); !r) return r;
  return friends::ensure_schema(db);
}

// A power cut anywhere in the upgrade of an old-format file (before or after
// any sync, or in a torn write) leaves a file that opens intact, and the next
// start upgrades it to exactly what an uninterrupted upgrade gives.
TEST(MigrationPowerCut, ACutAnywhereLeavesAFileTheNextStartUpgrades) {
  using testing_support::DiskImage;
  using testing_support::PowercutVfs;
  const std::string name = "/pc/vireolan.db";
  // This disk records the interrupted upgrade, while the second one below opens the images. SQLite
  // looks file systems up by name, so the two need different names.
  PowercutVfs run("powercut-migrate");
  {
    SQLite::Database old(run.uri(name), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI);
    old.exec(kOldFormat);
  }
  const DiskImage before = run.durable();

  PowercutVfs check("powercut-migrate-check");
  check.load(before);
  std::string expected;
  {
    // The reference result comes from the same starting image, upgraded without a cut. Leaving out
    // OPEN_CREATE asks for an existing database, so a lost file is not quietly replaced by an
    // empty one.
    SQLite::Database db(check.uri(name), SQLite::OPEN_READWRITE | SQLite::OPEN_URI);
    ASSERT_TRUE(start(db).ok());
    expected = dump(db);
  }

  // Holds one disk image per simulated cut, with a label saying where the cut fell. Images are
  // only gathered during the upgrade and tried afterwards, so the recorded run is not disturbed.
  std::vector<std::pair<std::string, DiskImage>> cuts;
  // A fixed seed gives the same sequence of random numbers in every run, so a failing torn image
  // can be produced again.
  std::mt19937 rng(1612);
  run.on_sync = [&](const std::string& file, bool after) {
    cuts.emplace_back((after ? "after sync of " : "before sync of ") + file, run.durable());
  };
  run.on_write = [&](uint64_t n) {
    // Only even write numbers add an image: writes 2 and 4 do, writes 1 and 3 do not. This halves
    // the images to be checked later.
    if (n % 2 == 0) cuts.emplace_back("torn at write " + std::to_string(n), run.torn(rng));
  };
  {
    // The block closes the connection while the hooks are still set, so anything written or synced
    // on closing is recorded too.
    SQLite::Database db(run.uri(name), SQLite::OPEN_READWRITE | SQLite::OPEN_URI);
    ASSERT_TRUE(start(db).ok());
  }
  // The hooks refer to cuts and rng, which are declared after run and so destroyed before it.
  // Clearing them keeps a later call from reaching dead objects.
  run.on_sync = nullptr;
  run.on_write = nullptr;
  // Without a minimum, hooks that never fired would leave the loop below empty and the test would
  // pass having checked nothing.
  ASSERT_GE(cuts.size(), 4u);

  for (const auto& [where, image] : cuts) {
    // Adds the label of the cut to failure messages in this round, for instance "torn at write 6".
    SCOPED_TRACE(where);
    check.load(image);
    SQLite::Database db(check.uri(name), SQLite::OPEN_READWRITE | SQLite::OPEN_URI);
    {
      // Runs before start, so it judges the file as the cut left it, after whatever recovery
      // SQLite performs on first access. A sound database gives the single row "ok". The block
      // ends the statement, so no read is still open when the upgrade begins.
      SQLite::Statement ic(db, "PRAGMA integrity_check");
      ASSERT_TRUE(ic.executeStep());
      EXPECT_EQ(ic.getColumn(0).getString(), "ok");
    }
    auto r = start(db);
    ASSERT_TRUE(r.ok()) << r.error();
    // Comparing full dumps catches more than a failed upgrade: a row lost, doubled or repaired
    // differently after the cut would also show.
    EXPECT_EQ(dump(db), expected);
  }
}

}  // namespace
