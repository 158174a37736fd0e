// Bulk job creation as the send screen asks for it: one `add_jobs` call with
// 20,000 recipients (200 of them excluded contacts) through the command table,
// from the call's JSON arguments to its JSON answer, on a database file with
// write-ahead logging. Also prints what serialising that answer costs (the
// shell does it to hand the answer to the front end). Medians of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bridge/app_state.h"
#include "app/commands.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/queries_accounts.h"
#include "store/schema.h"
#include "support/fake_shell.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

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

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU time of the process: on a busy machine it shows the work apart from the
// waiting for a processor (nothing else runs meanwhile).
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vireolan-bench-add-jobs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<double> command_ms, command_cpu_ms, dump_ms;
  size_t answer_bytes = 0, jobs = 0;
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

    // Recipients as the front end sends them: objects from contacts, arrays
    // from member lists.
    Json targets = Json::array();
    for (int i = 0; i < kRecipients - kExcluded; ++i) {
      if (i % 4 == 0)
        targets.push_back(Json::array({"m" + std::to_string(i), "Thành viên " + std::to_string(i), "g1", "Nhóm"}));
      else
        targets.push_back(Json{{"id", "u" + std::to_string(i)}, {"name", "Người nhận " + std::to_string(i)}});
    }
    for (int i = 0; i < kExcluded; ++i) targets.push_back(Json{{"id", "x" + std::to_string(i)}, {"name", "Loại"}});
    const Json args{{"accountId", "acc"},
                    {"targets", targets},
                    {"text", "{Chào|Xin chào} {name}, cửa hàng có ưu đãi mới tuần này!"},
                    {"gapSecs", 8},
                    {"batchName", "Ưu đãi"}};
    const shell::Caller caller{"ui", "vireolan://app/index.html"};

    for (int run = 0; run < kRuns; ++run) {
      {
        auto lk = state.db();
        lk.db.exec("DELETE FROM jobs; DELETE FROM batches;");
      }
      // The command runs as a task on the runtime: the time is from the call
      // to its answer, whichever thread gives it.
      bool ok = false;
      Json answer;
      std::promise<void> answered_p;
      Json call_args = args;  // the shell hands the table its own copy
      const double cpu_start = process_cpu_ms();
      auto start = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point answered;
      app::dispatch(state, caller, "add_jobs", std::move(call_args), [&](bool good, Json value) {
        answered = std::chrono::steady_clock::now();
        ok = good;
        answer = std::move(value);
        answered_p.set_value();
      });
      answered_p.get_future().wait();
      command_cpu_ms.push_back(process_cpu_ms() - cpu_start);
      if (!ok || !answer.is_array()) {
        std::fprintf(stderr, "add_jobs failed: %s\n", answer.dump().c_str());
        return 1;
      }
      const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      auto dumped = std::chrono::steady_clock::now();
      command_ms.push_back(ms_between(start, answered));
      dump_ms.push_back(ms_between(answered, dumped));
      answer_bytes = text.size();
      jobs = answer.size();
    }
    rt.stop();
  }
  fs::remove_all(dir);
  std::printf("add_jobs through the command table, %d recipients (%d excluded), %zu jobs:\n", kRecipients, kExcluded,
              jobs);
  std::printf("  call to JSON answer     median %.1f ms, best %.1f ms over %d runs (target <= 150 ms)\n",
              median(command_ms), *std::min_element(command_ms.begin(), command_ms.end()), kRuns);
  std::printf("  call to JSON answer, CPU time of the process  median %.1f ms\n", median(command_cpu_ms));
  std::printf("  answer as text (%zu bytes)  median %.1f ms\n", answer_bytes, median(dump_ms));
  return 0;
}
