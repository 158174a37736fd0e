// Power cuts during the sending road: the store on a disk that keeps only what
// was synced. At every sync point of three sends (just before and just after
// it) and at random torn points in between, the file left behind is opened as
// the next start would: it must be intact, and after start-up's recovery every
// job is done, pending or failed as interrupted, none lost, and none that the
// page had already pressed send for back to pending (it would go out twice).
#include <random>
#include <set>

#include "app/startup.h"
#include "next_start.h"
#include "sending/jobs.h"
#include "support/powercut_cuts.h"
#include "unit/sending/scheduler_fixture.h"

namespace {

using namespace scheduler_test;
using power_test::kFile;
using testing_support::Cut;
using testing_support::CutRecorder;
using testing_support::DiskImage;
using testing_support::first_text;
using testing_support::PowercutVfs;

PowercutVfs& run_disk() {
  static PowercutVfs v("powercut-run");
  return v;
}

struct Row {
  std::string status, error;
};

class PowerLoss : power_test::OnDisk<run_disk>, public SchedulerTest {
 protected:
  std::set<std::string> pressed_jobs() {
    std::set<std::string> out;
    for (const auto& c : pressed()) out.insert(c.params.value("targetId", std::string()).substr(2));  // "u-<job>"
    return out;
  }

  std::map<std::string, Row> after_restart(const DiskImage& image, std::string& integrity) {
    static PowercutVfs check("powercut-check");
    auto started = power_test::next_start(check, image);
    integrity = started.integrity;
    std::map<std::string, Row> out;
    SQLite::Statement st(*started.db, "SELECT id, status, COALESCE(error, '') FROM jobs");
    while (st.executeStep()) out[st.getColumn(0).getString()] = {st.getColumn(1).getString(), st.getColumn(2).getString()};
    return out;
  }
};

TEST_F(PowerLoss, EveryCutOfThreeSendsLeavesEachJobSentAtMostOnce) {
  add_account("A");
  const std::vector<std::string> ids = {"j1", "j2", "j3"};
  for (size_t i = 0; i < ids.size(); ++i) put(job(ids[i], "A", kNow - 10 + static_cast<int64_t>(i)));

  CutRecorder recorder(run_disk(), [this] { return pressed_jobs(); });
  for (const auto& id : ids) {
    reply_next({SendReply::Kind::PressOk, ""});
    send_one(id, "A", "done");
  }
  recorder.stop();
  ASSERT_EQ(pressed().size(), 3u);

  const std::vector<Cut> cuts = recorder.cuts();
  ASSERT_GE(cuts.size(), 18u) << "at least the commits of three sends";
  size_t interrupted_after_press = 0, done = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.where);
    std::string integrity;
    auto rows = after_restart(cut.image, integrity);
    EXPECT_EQ(integrity, "ok");
    ASSERT_EQ(rows.size(), ids.size()) << "a job was lost";
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      const Row& r = rows[id];
      const bool was_pressed = cut.acted.count(id) > 0;
      if (r.status == "pending") {
        EXPECT_FALSE(was_pressed) << "pressed, yet it would be sent again";
      } else if (r.status == "done") {
        EXPECT_TRUE(was_pressed);
        ++done;
      } else if (r.status == "failed") {
        EXPECT_EQ(r.error, app::kInterruptedPressedError);
        ++interrupted_after_press;
      } else {
        ADD_FAILURE() << "status " << r.status;
      }
    }
  }
  // The sweep reached the windows that matter: between a press and its outcome, and after.
  EXPECT_GT(interrupted_after_press, 0u);
  EXPECT_GT(done, 0u);
}

// A full or failing disk: a command answers "db: …" and leaves nothing half
// written; the sending loop goes on, and once there is room again it sends.
PowercutVfs& full_disk() {
  static PowercutVfs v("powercut-full");
  return v;
}

class DiskFull : power_test::OnDisk<full_disk>, public SchedulerTest {
 protected:
  int64_t count(const std::string& sql) {
    auto l = state.db();
    return std::stoll(first_text(l.db, sql));
  }
};

TEST_F(DiskFull, CommandsFailWholeAndTheLoopRecoversWhenThereIsRoom) {
  add_account("A");
  put(job("j1", "A", kNow - 5));
  jobs::NewJobs req;
  req.accountId = "A";
  req.text = "Chào {name}";
  for (int i = 0; i < 300; ++i) {
    jobs::NewJobTarget t;
    t.id = "u" + std::to_string(i);
    t.name = "Người " + std::to_string(i);
    req.targets.push_back(std::move(t));
  }

  for (int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
    SCOPED_TRACE(code);
    full_disk().fail_writes(code);
    auto added = jobs::add_jobs(state, req);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().rfind("db: ", 0), 0u) << added.error();
    full_disk().fail_writes(0);
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1) << "nothing half written";
    EXPECT_EQ(count("SELECT count(*) FROM batches"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status <> 'pending'"), 0);
  }

  // A pass while the disk is full: its running mark cannot be stored, so the
  // press mark cannot either, and the page is never let press.
  full_disk().fail_writes(SQLITE_FULL);
  reply_next({SendReply::Kind::PressOk, ""});
  pass();
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  full_disk().fail_writes(0);
  // The refused try, stored: at its first write, or at the retry after a
  // write the full disk refused (the retry waits on the virtual clock).
  ASSERT_TRUE(eventually([&] {
    if (stored("j1").attempts == 1) return true;
    if (clock.sleeps_until(clock.now_ms() + scheduler::kOutcomePause.count())) clock.advance(scheduler::kOutcomePause);
    return false;
  }));
  release("A");
  EXPECT_TRUE(pressed().empty());
  {
    auto l = state.db();
    EXPECT_EQ(first_text(l.db, "PRAGMA integrity_check"), "ok");
  }

  // Room again: the same job goes out, once.
  reply_next({SendReply::Kind::PressOk, ""});
  bool started = false;
  for (int i = 0; i < 60 && !started; ++i) {
    clock.advance(60s);
    started = pass() == 1;
  }
  ASSERT_TRUE(started) << stored("j1").status << " " << stored("j1").error.value_or("");
  ASSERT_TRUE(wait_status("j1", "done"));
  release("A");
  EXPECT_EQ(pressed().size(), 1u);
  ASSERT_TRUE(jobs::add_jobs(state, req).ok());
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 301);
}

}  // namespace
