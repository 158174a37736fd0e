// Opening and migrating a database that already holds 100,000 jobs, as every
// start does. Prints the time of a start on a current file and of the first
// start on a file from before the job columns of later builds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include "store/db.h"
#include "store/friends_schema.h"
#include "store/schema.h"

namespace fs = std::filesystem;

namespace {

constexpr int kJobs = 100'000;
// An odd count, so the median is a real middle run: 15 sorted times give index 7.
constexpr int kRuns = 15;

// Ends the program with status 1 on a failed schema step, so no time is printed for a start that
// did not finish.
void must(const Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "migration failed: %s\n", r.error().c_str());
    std::exit(1);
  }
}

void migrate(SQLite::Database& conn) {
  must(db::ensure_schema(conn));
  must(friends::ensure_schema(conn));
}

// Writes all rows in one transaction. The flag must match the table: with false the statement
// names only the eight columns that the old-format file also has.
void fill_jobs(SQLite::Database& conn, bool with_new_columns) {
  db::Tx tx(conn);
  SQLite::Statement st(conn, with_new_columns
                                 ? "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, "
                                   "created_at, batch_id, sent_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
                                 : "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, "
                                   "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  for (int i = 0; i < kJobs; ++i) {
    // Every third job is done: 33,334 of the 100,000, the rest pending.
    bool done = i % 3 == 0;
    std::string id = "job-" + std::to_string(i);
    std::string account = "acct-" + std::to_string(i % 10);
    std::string target = "user-" + std::to_string(i % 5000);
    db::bind_all(st, id, account, target, std::string("Người nhận"), std::string("Xin chào {name}, hẹn gặp lại"),
                 int64_t{1'700'000'000} + i * 7, std::string(done ? "done" : "pending"), int64_t{1'700'000'000});
    if (with_new_columns) {
      db::bind(st, 9, "batch-" + std::to_string(i / 500));
      // Only done jobs carry a sent time; a pending one passes an empty optional.
      db::bind(st, 10, done ? std::optional<int64_t>(1'700'000'000 + i) : std::nullopt);
    }
    st.exec();
    // The one prepared statement is used for all rows, and SQLite takes new bindings only after a
    // reset.
    st.reset();
  }
  tx.commit();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's list in run order. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One start: open the file and run every schema step.
double start(const fs::path& file) {
  auto t0 = std::chrono::steady_clock::now();
  auto conn = db::open(file.string());
  migrate(*conn);
  // The time is taken before conn goes out of scope, so closing the file is not counted.
  return ms_since(t0);
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("vireolan-bench-store-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  fs::path current = dir / "current.db";
  {
    // The block closes this connection before the timed starts, and keeps the creation of the
    // tables and the filling out of them.
    auto conn = db::open(current.string());
    migrate(*conn);
    fill_jobs(*conn, true);
  }
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(start(current));
  std::printf("store_open: open + migrate, current file, %d jobs: median %.2f ms, min %.2f ms, max %.2f ms (%d runs)\n",
              kJobs, median(runs), *std::min_element(runs.begin(), runs.end()),
              *std::max_element(runs.begin(), runs.end()), kRuns);

  // A file from before batches, sent times and the other added job columns:
  // its first start adds them and builds the two job indexes over every row.
  fs::path old_template = dir / "old-template.db";
  {
    // Opened directly and never passed to migrate, so the table keeps just the nine columns
    // written here.
    SQLite::Database conn(old_template.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    conn.exec(
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE jobs (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, target_id TEXT NOT NULL, "
        "target_name TEXT NOT NULL, text TEXT NOT NULL, run_at INTEGER NOT NULL, status TEXT NOT NULL, "
        "result TEXT, created_at INTEGER NOT NULL);"
        "CREATE INDEX jobs_status ON jobs(status, run_at);");
    fill_jobs(conn, false);
    // In WAL mode new rows may still sit in the separate -wal file. The copies below take only the
    // main file, so everything must be moved into it first.
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::vector<double> first;
  // A start changes the file for good, so each run needs a fresh copy; copying happens before
  // start() reads its clock.
  for (int i = 0; i < 5; ++i) {
    fs::path copy = dir / ("old-" + std::to_string(i) + ".db");
    fs::copy_file(old_template, copy);
    first.push_back(start(copy));
  }
  std::printf("store_open: first start on an old-format file, %d jobs: median %.2f ms (5 runs)\n", kJobs,
              median(first));

  fs::remove_all(dir);
  return 0;
}
