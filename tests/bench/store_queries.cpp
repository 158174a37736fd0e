// The store queries whose cost the sending loop and a contact sync feel:
// writing one bulk batch, picking the next due job past blocked accounts, and
// replacing an account's contact list. Prints the median of several runs, on a
// database file with write-ahead logging as the app uses it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "store/db.h"
#include "store/friends_schema.h"
#include "store/queries_contacts.h"
#include "store/queries_jobs.h"
#include "store/schema.h"

namespace fs = std::filesystem;

namespace {

// Takes the result by value so that the value can be moved out to the caller; an error ends the
// program with status 1.
template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "query failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}
// A result without a value comes here: both overloads fit equally well, and C++ then prefers the
// one that is not a template.
void must(const Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "query failed: %s\n", r.error().c_str());
    std::exit(1);
  }
}

struct TempDb {
  // The name depends only on the process, so two of these must not be alive at once: the second
  // would delete the first one's files. The benchmarks run one after another, each with its own.
  fs::path dir = fs::temp_directory_path() / ("vireolan-bench-queries-" + std::to_string(::getpid()));
  std::unique_ptr<SQLite::Database> conn;
  TempDb() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    conn = db::open((dir / db::kFileName).string());
    must(db::ensure_schema(*conn));
    must(friends::ensure_schema(*conn));
  }
  ~TempDb() {
    // Members are destroyed only after this body has run, so without the reset the directory would
    // be deleted while the database is still open.
    conn.reset();
    fs::remove_all(dir);
  }
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// With an even count this gives the upper of the two middle values; the run counts used here (5,
// 51, 21 and 9) are all odd.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median over `runs` runs of `body`, each after `setup` (not timed).
double time_runs(int runs, const std::function<void()>& setup, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    // Runs before the clock is read, so a body that changes the database can get the same starting
    // state each time at no cost to the result.
    setup();
    auto start = std::chrono::steady_clock::now();
    body();
    ms.push_back(ms_since(start));
  }
  return median(ms);
}

// The index fixes the id, target and phone, so the same arguments give the same job. Targets
// repeat after 5,000 jobs.
db::Job make_job(int i, const std::string& account, int64_t run_at, const std::string& batch) {
  db::Job j;
  j.id = "job-" + std::to_string(i);
  j.accountId = account;
  j.targetId = "user-" + std::to_string(i % 5000);
  j.targetName = "Người nhận " + std::to_string(i);
  j.text = "{Chào|Xin chào} {name}, shop có ưu đãi mới hôm nay";
  j.runAt = run_at;
  j.status = "pending";
  j.createdAt = 1'700'000'000;
  j.images = {"/home/user/Pictures/sale.png"};
  j.batchId = batch;
  // Every fourth job gets a ten-digit number: i = 4 gives 0910000004.
  if (i % 4 == 0) j.phone = "09" + std::to_string(10'000'000 + i);
  return j;
}

void bench_batch_insert() {
  constexpr int kJobs = 20'000;
  TempDb t;
  auto& conn = *t.conn;
  std::vector<db::Job> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(make_job(i, "acct", 1'700'000'000 + i * 8, "batch"));
  // Each run inserts the same ids and the same batch again, so both tables are emptied first.
  auto clear = [&] { db::exec_batch(conn, "DELETE FROM jobs; DELETE FROM batches;"); };

  // The commit is inside the timed body here and in the variant below, so the two differ only in
  // how the jobs are handed over: one call per job against one call for the whole list.
  double one_by_one = time_runs(5, clear, [&] {
    db::Tx tx(conn);
    must(db::insert_batch(conn, "batch", "acct", "Đợt khuyến mãi", 1000));
    for (const auto& j : jobs) must(db::insert_job(conn, j));
    tx.commit();
  });
  double prepared_once = time_runs(5, clear, [&] {
    db::Tx tx(conn);
    must(db::insert_batch(conn, "batch", "acct", "Đợt khuyến mãi", 1000));
    must(db::insert_jobs(conn, jobs));
    tx.commit();
  });
  std::printf("insert one batch of %d jobs in one transaction (target <= 300 ms):\n", kJobs);
  std::printf("  insert_job per job      %8.1f ms\n", one_by_one);
  std::printf("  insert_jobs             %8.1f ms\n", prepared_once);
}

// 100,000 pending jobs over 10 accounts, 3 of them blocked; the pick is asked
// the way a sending pass asks it: until it answers none, adding each answer's
// account to the blocked ones.
enum class Layout { Interleaved, BlockedFirst, CappedPhonesFirst };

void bench_next_due(const char* name, Layout layout) {
  constexpr int kJobs = 100'000;
  TempDb t;
  auto& conn = *t.conn;
  std::vector<db::Job> jobs;
  for (int i = 0; i < kJobs; ++i) {
    // Interleaved gives each account 10,000 jobs in turn, so the first one outside the blocked
    // accounts is i = 3. In the other layouts it is i = 30,000, behind all jobs of acct-0 to
    // acct-2.
    int account = i % 10;
    // The blocked accounts hold the 30,000 earliest due jobs.
    if (layout != Layout::Interleaved) account = i < 30'000 ? i % 3 : 3 + i % 7;
    auto j = make_job(i, "acct-" + std::to_string(account), 1'700'000'000 + i, "b" + std::to_string(i / 500));
    // The two phone-capped accounts' next 20,000 jobs all go to phone numbers.
    if (layout == Layout::CappedPhonesFirst && i >= 30'000 && i < 70'000) {
      // Replaces the account and any phone that make_job chose. From i = 30,000 on, the first job
      // of these two accounts without a phone is i = 70,001, which falls to acct-4.
      j.accountId = "acct-" + std::to_string(3 + i % 2);
      j.phone = "09" + std::to_string(10'000'000 + i);
    }
    jobs.push_back(std::move(j));
  }
  {
    db::Tx tx(conn);
    must(db::insert_jobs(conn, jobs));
    tx.commit();
  }
  const std::vector<std::string> blocked = {"acct-0", "acct-1", "acct-2"};
  // The last job runs at 1,700,099,999, one second before this, so all of them are due.
  const int64_t now = 1'700'000'000 + kJobs;

  double first = time_runs(
      51, [] {}, [&] {
        // An empty answer would make the time meaningless, so it ends the program.
        if (!must(db::next_due_job(conn, now, blocked, {}))) std::exit(1);
      });
  double capped = time_runs(
      51, [] {}, [&] { must(db::next_due_job(conn, now, blocked, {"acct-3", "acct-4"})); });
  int picked = 0;
  // The setup resets the count, so after the 21 runs it holds the picks of the last pass and not a
  // sum.
  double pass = time_runs(
      21, [&] { picked = 0; },
      [&] {
        auto b = blocked;
        // Blocking the account just answered moves the pick on to another one. With seven accounts
        // left open that is seven picks and a last call that finds none, hence picked + 1 in the
        // output.
        while (auto j = must(db::next_due_job(conn, now, b, {}))) {
          b.push_back(j->accountId);
          ++picked;
        }
      });
  double awake = time_runs(
      21, [] {}, [&] { must(db::accounts_with_jobs_before(conn, now + 600)); });
  std::printf("next_due_job, %d pending jobs in 10 accounts, 3 blocked, %s (target <= 5 ms a call):\n", kJobs, name);
  std::printf("  one call                %8.3f ms\n", first);
  std::printf("  one call, 2 phone-capped%8.3f ms\n", capped);
  std::printf("  a whole pass (%d calls)  %8.3f ms\n", picked + 1, pass);
  std::printf("  accounts_with_jobs_before (keep-awake) %8.3f ms\n", awake);
}

void bench_replace_contacts() {
  constexpr int kContacts = 10'000;
  TempDb t;
  auto& conn = *t.conn;
  std::vector<db::Contact> contacts;
  for (int i = 0; i < kContacts; ++i) {
    db::Contact c;
    c.accountId = "acct";
    c.id = std::to_string(1'000'000'000'000LL + i);
    // One in ten is a group: 1,000 groups and 9,000 friends.
    c.kind = i % 10 == 0 ? "group" : "friend";
    c.name = "Liên hệ " + std::to_string(i);
    c.avatar = "https://s120-ava-talk.zadn.vn/avatar/" + std::to_string(i) + ".jpg";
    c.source = "dom";
    c.raw = db::ordered_json{{"userId", c.id}, {"displayName", c.name}, {"zaloName", c.name}};
    contacts.push_back(c);
  }
  // Fills the table untimed, so that even the first timed run replaces 10,000 stored contacts.
  must(db::replace_contacts(conn, "acct", contacts));
  std::vector<std::string> every_tenth;
  for (int i = 0; i < kContacts; i += 10) every_tenth.push_back(contacts[i].id);
  // Marks 1,000 contacts as excluded, a state the replacements below have to carry over, as the
  // contacts passed in do not set it here.
  must(db::set_contacts_excluded(conn, "acct", every_tenth, true));

  double ms = time_runs(
      9, [] {}, [&] { must(db::replace_contacts(conn, "acct", contacts)); });
  // Checks after the nine replacements that 1,000 contacts are still excluded; a replacement that
  // lost the marks would end the program before its time is printed.
  if (must(db::excluded_ids(conn, "acct")).size() != every_tenth.size()) std::exit(1);
  std::printf("replace_contacts, %d contacts over %d stored (target <= 200 ms):\n", kContacts, kContacts);
  std::printf("  one replacement         %8.1f ms\n", ms);
}

}  // namespace

int main() {
  bench_batch_insert();
  bench_next_due("jobs of all accounts interleaved", Layout::Interleaved);
  bench_next_due("blocked accounts due first", Layout::BlockedFirst);
  bench_next_due("blocked accounts, then phone jobs of acct-3 and acct-4 due first", Layout::CappedPhonesFirst);
  bench_replace_contacts();
  return 0;
}
