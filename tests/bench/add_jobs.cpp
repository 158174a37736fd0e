// Bulk job creation as the send screen does it: 20,000 recipients (200 of them
// excluded contacts) in one call, from the arguments to the answer's JSON text,
// on a database file with write-ahead logging. Prints the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/app_state.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "sending/jobs.h"
#include "store/db.h"
#include "store/queries_accounts.h"
#include "store/schema.h"
#include "support/fake_shell.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRecipients = 20000;
constexpr int kExcluded = 200;
constexpr int kRuns = 7;

void must(const Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "failed: %s\n", r.error().c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vireolan-bench-add-jobs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  double best = 0, med = 0;
  size_t answer_bytes = 0;
  {
    auto conn = db::open((dir / db::kFileName).string());
    must(db::ensure_schema(*conn));
    testing_support::FakeShell shell;
    runtime::Runtime rt(1);
    runtime::RealClock clock;
    runtime::SystemRandom random;
    AppState state(shell, rt, clock, random, std::move(*conn));
    {
      auto lk = state.db();
      db::Account a;
      a.id = "acc";
      a.name = "Bench";
      a.kind = "zalo";
      a.status = "logged_in";
      a.createdAt = 1;
      must(db::insert_account(lk.db, a));
      for (int i = 0; i < kExcluded; ++i)
        db::execute(lk.db,
                    "INSERT INTO contacts(account_id, id, kind, name, updated_at, excluded) "
                    "VALUES('acc', ?1, 'friend', 'x', 0, 1)",
                    "x" + std::to_string(i));
    }

    jobs::NewJobs req;
    req.accountId = "acc";
    req.text = "{Chào|Xin chào} {name}, cửa hàng có ưu đãi mới tuần này!";
    for (int i = 0; i < kRecipients - kExcluded; ++i) {
      jobs::NewJobTarget t;
      t.id = "u" + std::to_string(i);
      t.name = "Người nhận " + std::to_string(i);
      req.targets.push_back(std::move(t));
    }
    for (int i = 0; i < kExcluded; ++i) {
      jobs::NewJobTarget t;
      t.id = "x" + std::to_string(i);
      t.name = "Loại trừ";
      req.targets.push_back(std::move(t));
    }
    req.repeat = 1;

    std::vector<double> ms;
    for (int run = 0; run < kRuns; ++run) {
      {
        auto lk = state.db();
        lk.db.exec("DELETE FROM jobs; DELETE FROM batches;");
      }
      auto start = std::chrono::steady_clock::now();
      auto out = jobs::add_jobs(state, req);
      if (!out) {
        std::fprintf(stderr, "add_jobs failed: %s\n", out.error().c_str());
        return 1;
      }
      // What the command answers: the jobs as JSON text.
      const std::string answer =
          db::ordered_json(*out).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      answer_bytes = answer.size();
    }
    med = median(ms);
    best = *std::min_element(ms.begin(), ms.end());
    rt.stop();
  }
  fs::remove_all(dir);
  std::printf("add_jobs, %d recipients (%d excluded), stored and answered as JSON (%zu bytes):\n", kRecipients,
              kExcluded, answer_bytes);
  std::printf("  median %.1f ms, best %.1f ms over %d runs (target <= 300 ms)\n", med, best, kRuns);
  return 0;
}
