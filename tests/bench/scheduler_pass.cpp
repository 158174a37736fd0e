// One pass of the sending loop over a large backlog: everything it does under
// the database lock (the accounts with jobs due soon, their sending state, the
// keep-awake flag, the picks, the "running" marks in one commit, the window
// tries). 100,000 pending jobs, all due, spread over the accounts, a quarter
// of the accounts paused and some at their phone cap, 200 jobs sent today per
// account; on a database file with write-ahead logging as the app opens it.
// Prints the median of several passes and where the time goes; between passes
// the picked jobs go back to pending and their windows are released, outside
// the timing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bridge/app_state.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "sending/scheduler.h"
#include "settings/desktop.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/kv.h"
#include "store/queries_accounts.h"
#include "store/queries_jobs.h"
#include "store/schema.h"
#include "support/fake_shell.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1736062200;  // 14:30 at UTC+7
constexpr int kJobs = 100'000;
constexpr int kSentPerAccount = 200;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// CPU time of this thread: on a busy machine it shows the work apart from the
// waiting for a processor.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string account(int i) { return "acct-" + std::to_string(i); }

void fill(SQLite::Database& conn, int accounts, int paused, int phone_capped) {
  must(db::ensure_schema(conn).ok(), "schema");
  db::Tx tx(conn);
  for (int a = 0; a < accounts; ++a) {
    db::Account acc;
    acc.id = account(a);
    acc.name = acc.id;
    acc.kind = "zalo";
    acc.status = "logged_in";
    acc.createdAt = a;
    must(db::insert_account(conn, acc).ok(), "account");
    if (a < paused) must(db::kv_set(conn, db::account_key("scheduler_paused", acc.id), "1").ok(), "pause");
  }
  std::vector<db::Job> jobs;
  const int sent = kSentPerAccount * accounts;
  jobs.reserve(kJobs + sent);
  for (int i = 0; i < kJobs + sent; ++i) {
    db::Job j;
    j.id = "job-" + std::to_string(i);
    j.accountId = account(i % accounts);
    j.targetId = "u" + std::to_string(i);
    j.targetName = "Người nhận " + std::to_string(i);
    j.text = "Chào {name}, {ưu đãi|khuyến mãi} hôm nay";
    j.runAt = kNow - kJobs + i;
    j.status = "pending";
    j.createdAt = kNow - kJobs;
    j.batchId = "b" + std::to_string(i / 500);
    if (i % 10 == 3) j.phone = "09" + std::to_string(10'000'000 + i);  // every tenth to a phone number
    if (i >= kJobs) {
      // Sent today; the phone senders of today are the phone-capped accounts (cap 20).
      j.status = "done";
      j.sentAt = kNow - 600;
      j.phone.reset();
      const int a = i % accounts;
      if (a >= paused && a < paused + phone_capped) j.phone = "08" + std::to_string(10'000'000 + i);
    }
    jobs.push_back(std::move(j));
  }
  must(db::insert_jobs(conn, jobs).ok(), "jobs");
  tx.commit();
}

void bench(int accounts, int paused, int phone_capped) {
  const fs::path dir = fs::temp_directory_path() / ("vireolan-bench-pass-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto opened = db::open_file(dir / db::kFileName);
    must(opened.ok(), "open");
    fill(**opened, accounts, paused, phone_capped);
  }

  testing_support::FakeShell shell(dir);
  runtime::Runtime rt(1);
  runtime::VirtualClock clock(kNow * 1000);
  runtime::SeededRandom random(1);
  auto opened = db::open_file(dir / db::kFileName);
  must(opened.ok(), "reopen");
  AppState app(shell, rt, clock, random, std::move(**opened));

  std::vector<double> passes, pass_cpu, settings_read, states, keep_awake, picks, marks;
  size_t picked = 0;
  for (int run = 0; run < 31; ++run) {
    auto t = std::chrono::steady_clock::now();
    const double cpu = thread_cpu_ms();
    std::vector<scheduler::Picked> got = scheduler::pick_jobs(app);
    passes.push_back(ms_since(t));
    pass_cpu.push_back(thread_cpu_ms() - cpu);
    picked = got.size();
    // The same steps one by one, for the breakdown.
    auto l = app.db();
    for (const auto& p : got) db::execute(l.db, "UPDATE jobs SET status = 'pending' WHERE id = ?1", p.job.id);
    std::vector<db::Account> all = *db::list_accounts(l.db);
    t = std::chrono::steady_clock::now();
    (void)settings::load_many(l.db, all);
    settings_read.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    std::vector<std::string> blocked = scheduler::blocked_accounts(l.db, all, clock);
    states.push_back(ms_since(t));
    std::vector<std::string> phone = scheduler::phone_capped_accounts(l.db, all, clock);
    must(blocked.size() == size_t(paused) && phone.size() == size_t(phone_capped), "unexpected sending states");
    t = std::chrono::steady_clock::now();
    scheduler::update_keep_awake(l.db, blocked, clock);
    keep_awake.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    {
      db::DuePicker picker(l.db, kNow, blocked, phone);
      while (*picker.next()) {
      }
    }
    picks.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    {
      db::Tx tx(l.db);
      for (const auto& p : got) db::execute(l.db, "UPDATE jobs SET status = 'running' WHERE id = ?1", p.job.id);
      tx.commit();
    }
    marks.push_back(ms_since(t));
    for (const auto& p : got) db::execute(l.db, "UPDATE jobs SET status = 'pending' WHERE id = ?1", p.job.id);
    got.clear();  // windows back
  }
  // The same pass when commits do not wait for the disk (synchronous=NORMAL,
  // the usual setting with write-ahead logging; the app keeps SQLite's FULL).
  {
    auto l = app.db();
    l.db.exec("PRAGMA synchronous = NORMAL");
  }
  std::vector<double> normal;
  for (int run = 0; run < 31; ++run) {
    auto t = std::chrono::steady_clock::now();
    std::vector<scheduler::Picked> got = scheduler::pick_jobs(app);
    normal.push_back(ms_since(t));
    auto l = app.db();
    for (const auto& p : got) db::execute(l.db, "UPDATE jobs SET status = 'pending' WHERE id = ?1", p.job.id);
    got.clear();
  }
  rt.stop();
  fs::remove_all(dir);

  std::printf("%d pending jobs all due, %d accounts (%d paused, %d phone-capped), %d sent today each:\n", kJobs,
              accounts, paused, phone_capped, kSentPerAccount);
  std::printf("  one pass under the database lock, %2zu jobs taken  %8.3f ms   %s\n", picked, median(passes),
              accounts == 20 ? "(target <= 5 ms)" : "");
  std::printf("    of which CPU time (the rest waits for the disk or a processor) %8.3f ms\n", median(pass_cpu));
  std::printf("    sending state of every account               %8.3f ms\n", median(states));
  std::printf("      of which the settings of every account         %8.3f ms\n", median(settings_read));
  std::printf("    keep-awake flag                              %8.3f ms\n", median(keep_awake));
  std::printf("    picks (one job per open account)             %8.3f ms\n", median(picks));
  std::printf("    running marks, one commit                    %8.3f ms\n", median(marks));
  std::printf("  the same pass with synchronous=NORMAL              %8.3f ms\n", median(normal));
  must(desktop::KEEP_AWAKE.load(), "keep-awake flag should be on");
}

}  // namespace

int main() {
  std::printf("scheduler pass\n");
  bench(5, 1, 1);
  bench(20, 5, 2);
  bench(100, 25, 10);
  return 0;
}
