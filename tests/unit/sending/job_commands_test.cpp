/*
 * Runs each command on stored jobs and batches against an in-memory store and checks three things:
 * the count returned, the rows left behind, and how many `jobs-changed` events went out. Jobs are
 * put in with old outcome fields filled, so a command that resets them differs visibly from one
 * that leaves them alone. A running job is left as it is by every command here. A command that
 * succeeds emits one event even if it changed no row; one that fails, and the listing calls, emit
 * none.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs_fixture.h"
#include "sending/jobs.h"

namespace {

using sending_test::kJan5At1430;
using sending_test::must;

const std::vector<std::string> kStatuses = {"pending", "running", "done", "failed", "cancelled"};

// Adds two accounts to the base fixture, so that tests can show whether a command stays within one
// account or reaches the other.
class JobCommandsTest : public sending_test::SendingFixture {
 protected:
  void SetUp() override {
    SendingFixture::SetUp();
    add_account("acc");
    add_account("other", 2000);
  }

  // A job that has been tried: outcome fields set, so a reset shows.
  static db::Job tried(const std::string& id, const std::string& status, int64_t run_at = 100,
                       const std::optional<std::string>& batch = std::nullopt, const std::string& account = "acc") {
    // The result, sent text, error and sent time are set whatever the status, even for a pending
    // job. That is not a natural state, but it lets a test see exactly which fields a command
    // clears.
    db::Job j = job(id, status, run_at, batch, account);
    j.attempts = 2;
    j.result = R"({"sent":true})";
    j.sentText = "Chào Lan";
    j.error = "lỗi cũ";
    j.sentAt = 90;
    return j;
  }

  // One job in each status, ids "s-<status>", in batch "b".
  void one_of_each(const std::string& batch = "b") {
    // The batch row goes in before the jobs that name it.
    add_batch(batch);
    for (const auto& s : kStatuses) put(tried("s-" + s, s, 100, batch));
  }

  std::string status_of(const std::string& id) {
    auto j = stored(id);
    return j ? j->status : "(deleted)";
  }

  // The whole job as JSON, so that one comparison covers all the fields it carries; a missing job
  // gives a JSON null.
  db::ordered_json row(const std::string& id) {
    auto j = stored(id);
    return j ? db::ordered_json(*j) : db::ordered_json();
  }

  int64_t batches() { return scalar("SELECT COUNT(*) FROM batches"); }
};

// Tries the command on a job in each status. The expected row is the one read beforehand with at
// most its status replaced, so a cancel that also cleared the old error or result would fail here.
TEST_F(JobCommandsTest, CancelJobOnlyPending) {
  one_of_each();
  for (const auto& s : kStatuses) {
    const std::string id = "s-" + s;
    auto before = row(id);
    // Counted anew in each round because the events pile up over the test; the call must add
    // exactly one, even for the four statuses it leaves alone.
    const size_t events = jobs_changed();
    EXPECT_EQ(must(jobs::cancel_job(state, id)), s == "pending" ? 1u : 0u) << s;
    EXPECT_EQ(jobs_changed(), events + 1) << s;
    if (s == "pending") before["status"] = "cancelled";  // nothing else changes
    EXPECT_EQ(row(id), before) << s;
  }
  // An unknown id is a success with a count of 0, not an error.
  EXPECT_EQ(must(jobs::cancel_job(state, "nope")), 0u);
}

TEST_F(JobCommandsTest, CancelBatch) {
  one_of_each();
  put(tried("p2", "pending", 300, "b"));
  add_batch("b2");
  put(tried("elsewhere", "pending", 100, "b2"));
  // The two are `s-pending` and `p2`. The pending job in `b2` stays, and cancelling two jobs still
  // gives a single event.
  EXPECT_EQ(must(jobs::cancel_batch(state, "b")), 2u);
  EXPECT_EQ(status_of("s-pending"), "cancelled");
  EXPECT_EQ(status_of("p2"), "cancelled");
  EXPECT_EQ(status_of("s-running"), "running");
  EXPECT_EQ(status_of("s-done"), "done");
  EXPECT_EQ(status_of("s-failed"), "failed");
  EXPECT_EQ(status_of("elsewhere"), "pending");
  EXPECT_EQ(jobs_changed(), 1u);
}

// Jobs run now are spaced by their old run times, not by the order of the ids passed in. B and C
// were due at 50 and A at 100, so they get now, now + 8 and now + 16 although A is named first. B
// and C tie, and B is first in the list, in insertion and by id alike, so this test does not tell
// which of these decides.
TEST_F(JobCommandsTest, RunNowKeepsOldOrderFromNow) {
  put(tried("A", "pending", 100));
  put(tried("B", "failed", 50));
  put(tried("C", "done", 50));
  EXPECT_EQ(must(jobs::run_jobs_now(state, {"A", "B", "C"})), 3u);
  const int64_t now = kJan5At1430;
  EXPECT_EQ(stored("B")->runAt, now);
  EXPECT_EQ(stored("C")->runAt, now + 8);
  EXPECT_EQ(stored("A")->runAt, now + 16);
  // A done or failed job becomes a fresh pending one: attempts back to 0, and result, sent text
  // and error gone. The message template stays as it was.
  for (const char* id : {"A", "B", "C"}) {
    auto j = *stored(id);
    EXPECT_EQ(j.status, "pending") << id;
    EXPECT_EQ(j.attempts, 0) << id;
    EXPECT_FALSE(j.result || j.sentText || j.error) << id;
    EXPECT_EQ(j.sentAt, 90) << id;  // kept until sent again
    EXPECT_EQ(j.text, "Chào {name}") << id;
  }
  EXPECT_EQ(jobs_changed(), 1u);
}

TEST_F(JobCommandsTest, RunNowSkipsRunningAndCancelled) {
  one_of_each();
  auto running = row("s-running");
  auto cancelled = row("s-cancelled");
  // An empty list is a valid call that moves nothing.
  EXPECT_EQ(must(jobs::run_jobs_now(state, {})), 0u);
  EXPECT_EQ(must(jobs::run_jobs_now(state, {"s-running", "s-cancelled", "nope"})), 0u);
  EXPECT_EQ(row("s-running"), running);
  EXPECT_EQ(row("s-cancelled"), cancelled);
  EXPECT_EQ(jobs_changed(), 2u);  // also when nothing moved
}

TEST_F(JobCommandsTest, RetryBatchOnlyFailed) {
  one_of_each();
  put(tried("f2", "failed", 40, "b"));
  add_batch("b2");
  put(tried("f-elsewhere", "failed", 10, "b2"));
  // Read before the retry and compared afterwards: the batch's jobs in other statuses and a failed
  // job of another batch must keep every field.
  auto untouched = std::vector<db::ordered_json>{row("s-pending"), row("s-running"), row("s-done"),
                                                 row("s-cancelled"), row("f-elsewhere")};
  // `f2` was due at 40 and `s-failed` at 100, so they get now and now + 8.
  EXPECT_EQ(must(jobs::retry_batch(state, "b")).retried, 2u);
  EXPECT_EQ(stored("f2")->runAt, kJan5At1430);  // earlier run time goes first
  EXPECT_EQ(stored("s-failed")->runAt, kJan5At1430 + 8);
  EXPECT_EQ(stored("s-failed")->status, "pending");
  EXPECT_EQ(stored("s-failed")->attempts, 0);
  EXPECT_EQ((std::vector<db::ordered_json>{row("s-pending"), row("s-running"), row("s-done"), row("s-cancelled"),
                                          row("f-elsewhere")}),
            untouched);
  // A batch that does not exist retries 0 jobs without an error and still emits, which makes the
  // second event.
  EXPECT_EQ(must(jobs::retry_batch(state, "b2-none")).retried, 0u);
  EXPECT_EQ(jobs_changed(), 2u);
}

// A failed job whose send was pressed may be out: the batch retry leaves it
// and counts it; only the retry asked for those jobs sends them again.
TEST_F(JobCommandsTest, RetryBatchLeavesWhatMayHaveGoneOut) {
  add_batch("b");
  put(tried("never", "failed", 10, "b"));
  put(tried("pressed1", "failed", 20, "b"));
  put(tried("pressed2", "failed", 30, "b"));
  put(tried("sent", "done", 40, "b"));
  // The mark is set straight in the table. `sent` gets it too, to show that a done job is neither
  // counted as maybe sent nor touched by a retry.
  exec("UPDATE jobs SET pressed_at = 5 WHERE id IN ('pressed1', 'pressed2', 'sent')");

  auto first = must(jobs::retry_batch(state, "b"));
  EXPECT_EQ(first.retried, 1u);
  EXPECT_EQ(first.maybeSent, 2u);
  EXPECT_EQ(status_of("never"), "pending");
  EXPECT_EQ(status_of("pressed1"), "failed");
  EXPECT_EQ(status_of("pressed2"), "failed");
  EXPECT_EQ(stored("pressed1")->error, "lỗi cũ");

  // `never` is pending by now, so nothing is left to retry, while the two pressed jobs are counted
  // again: the first retry did not change them.
  auto again = must(jobs::retry_batch(state, "b"));
  EXPECT_EQ(again.retried, 0u);
  EXPECT_EQ(again.maybeSent, 2u);

  // With the third argument true the pressed jobs are retried as well, and their marks are
  // cleared. Of the three marks set above only that of `sent` remains.
  auto resent = must(jobs::retry_batch(state, "b", true));
  EXPECT_EQ(resent.retried, 2u);
  EXPECT_EQ(status_of("pressed1"), "pending");
  EXPECT_EQ(status_of("pressed2"), "pending");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE pressed_at IS NOT NULL"), 1);  // the done one keeps its mark
  EXPECT_EQ(status_of("sent"), "done");
}

TEST_F(JobCommandsTest, RenameBatch) {
  add_batch("b", "acc", "Cũ");
  must(jobs::rename_batch(state, "b", "  Mới tinh \n"));
  // This guard would otherwise last to the end of the test, so it is released by hand before the
  // next rename needs the store.
  auto lk = state.db();
  EXPECT_EQ(must(db::get_batch(lk.db, "b"))->name, "Mới tinh");
  lk.lock.unlock();
  EXPECT_EQ(jobs_changed(), 1u);

  // The bytes C2 A0 are a no-break space in UTF-8. It counts as blank along with the tab and the
  // space, so the name is refused and no event goes out.
  auto blank = jobs::rename_batch(state, "b", " \t\xC2\xA0");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Tên chiến dịch không được trống");
  EXPECT_EQ(jobs_changed(), 1u);

  // Renaming a batch that does not exist succeeds and emits.
  EXPECT_TRUE(jobs::rename_batch(state, "nope", "Tên").ok());
  EXPECT_EQ(jobs_changed(), 2u);
}

// Deleting a job also removes batches left without jobs, in any account. The running job is
// refused with a count of 0, and since it stays, its batch is not empty and stays as well.
TEST_F(JobCommandsTest, DeleteJobLeavesRunningAndPrunes) {
  add_batch("b");
  put(job("r", "running", 100, "b"));
  EXPECT_EQ(must(jobs::delete_job(state, "r")), 0u);
  EXPECT_EQ(status_of("r"), "running");
  EXPECT_EQ(batches(), 1);  // its batch stays with it

  add_batch("b1");
  put(job("d", "done", 100, "b1"));
  add_batch("empty-other", "other");
  EXPECT_EQ(must(jobs::delete_job(state, "d")), 1u);
  EXPECT_EQ(status_of("d"), "(deleted)");
  // b1 lost its last job, and the other account's empty batch goes too.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches WHERE id IN ('b1', 'empty-other')"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches WHERE id = 'b'"), 1);
  EXPECT_EQ(jobs_changed(), 2u);
}

TEST_F(JobCommandsTest, DeleteJobsSkipsRunning) {
  one_of_each();
  // Six ids give 4 deletions: the running job and the unknown id are passed over without failing
  // the rest. The running job keeps the batch from being pruned.
  EXPECT_EQ(must(jobs::delete_jobs(state, {"s-pending", "s-running", "s-done", "s-failed", "s-cancelled", "nope"})),
            4u);
  EXPECT_EQ(status_of("s-running"), "running");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(batches(), 1);
  EXPECT_EQ(jobs_changed(), 1u);
}

// The two optional arguments narrow by account and by status, and an absent one means no limit on
// it. Of the seven jobs here two are running, and those outlast even a call with neither argument.
TEST_F(JobCommandsTest, ClearJobs) {
  one_of_each("b");
  add_batch("ob", "other");
  put(tried("o-done", "done", 100, "ob", "other"));
  put(tried("o-run", "running", 100, "ob", "other"));

  // Asking for the running status outright deletes nothing either.
  EXPECT_EQ(must(jobs::clear_jobs(state, std::nullopt, std::string("running"))), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 7);
  EXPECT_EQ(must(jobs::clear_jobs(state, std::string("acc"), std::string("done"))), 1u);
  EXPECT_EQ(status_of("s-done"), "(deleted)");
  EXPECT_EQ(status_of("o-done"), "done");
  EXPECT_EQ(must(jobs::clear_jobs(state, std::string("other"), std::nullopt)), 1u);
  EXPECT_EQ(status_of("o-run"), "running");

  add_batch("gone");
  put(job("g", "failed", 1, "gone"));
  // Five jobs were left before `g` was added. Of the six, the two running ones stay, so 4 go: the
  // pending, failed and cancelled ones of `b`, and `g`.
  EXPECT_EQ(must(jobs::clear_jobs(state, std::nullopt, std::nullopt)), 4u);  // every account
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status <> 'running'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches WHERE id = 'gone'"), 0);
  EXPECT_EQ(batches(), 2);  // b and ob keep their running jobs
  EXPECT_EQ(jobs_changed(), 4u);
}

TEST_F(JobCommandsTest, DeleteBatchKeepsRunningJobAndBatch) {
  one_of_each("b");
  // The batch cannot go while a job of it runs. It stays listed with totals for that one job, and
  // has no next run time because none of its jobs is pending.
  EXPECT_EQ(must(jobs::delete_batch(state, "b")), 4u);
  auto listed = must(jobs::list_batches(state, std::string("acc"), std::nullopt));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].total, 1);
  EXPECT_EQ(listed[0].running, 1);
  EXPECT_EQ(listed[0].pending, 0);
  EXPECT_EQ(listed[0].nextRunAt, std::nullopt);

  add_batch("b2");
  put(job("x", "pending", 1, "b2"));
  add_batch("unrelated-empty");
  // With no running job the batch goes together with its jobs. Unlike the job deletions, this does
  // not sweep up other empty batches.
  EXPECT_EQ(must(jobs::delete_batch(state, "b2")), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches WHERE id = 'b2'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches WHERE id = 'unrelated-empty'"), 1);  // not pruned here
  EXPECT_EQ(jobs_changed(), 2u);
}

// An absent limit means 200 jobs or 100 batches, 0 means none, and -1 lifts the limit. There are
// 106 batches: `b` and the 105 from the loop.
TEST_F(JobCommandsTest, ListLimits) {
  add_batch("b");
  for (int i = 0; i < 205; ++i) put(job("j" + std::to_string(i), "pending", i, "b"));
  for (int i = 0; i < 105; ++i) add_batch("batch" + std::to_string(i));

  auto js = must(jobs::list_jobs(state, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(js.size(), 200u);
  EXPECT_EQ(js.front().id, "j204");  // latest run time first
  EXPECT_EQ(must(jobs::list_jobs(state, std::nullopt, std::nullopt, 0)).size(), 0u);
  EXPECT_EQ(must(jobs::list_jobs(state, std::string("acc"), std::string("b"), -1)).size(), 205u);
  EXPECT_EQ(must(jobs::list_jobs(state, std::string("other"), std::nullopt, std::nullopt)).size(), 0u);
  EXPECT_EQ(must(jobs::list_batches(state, std::nullopt, std::nullopt)).size(), 100u);
  EXPECT_EQ(must(jobs::list_batches(state, std::nullopt, -1)).size(), 106u);
  EXPECT_EQ(jobs_changed(), 0u);
}

TEST_F(JobCommandsTest, DatabaseFailuresEmitNothing) {
  one_of_each();
  // Renaming the table away makes each command's SQL fail with the same message, without having to
  // fake an error.
  exec("ALTER TABLE jobs RENAME TO jobs_away");
  std::vector<std::pair<const char*, Result<uint64_t>>> outs;
  outs.emplace_back("cancel_job", jobs::cancel_job(state, "s-pending"));
  outs.emplace_back("cancel_batch", jobs::cancel_batch(state, "b"));
  outs.emplace_back("run_jobs_now", jobs::run_jobs_now(state, {"s-pending"}));
  auto retried = jobs::retry_batch(state, "b");
  // `retry_batch` returns a struct with two counts, so it is reduced to one of them, or to its
  // error, to fit the list.
  outs.emplace_back("retry_batch", retried ? Result<uint64_t>(retried->retried) : err(retried.error()));
  outs.emplace_back("delete_job", jobs::delete_job(state, "s-pending"));
  outs.emplace_back("delete_jobs", jobs::delete_jobs(state, {"s-pending"}));
  outs.emplace_back("clear_jobs", jobs::clear_jobs(state, std::nullopt, std::nullopt));
  outs.emplace_back("delete_batch", jobs::delete_batch(state, "b"));
  for (const auto& [name, out] : outs) {
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), "db: no such table: jobs") << name;
  }
  auto listed = jobs::list_jobs(state, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "db: no such table: jobs");
  EXPECT_EQ(jobs_changed(), 0u);
}

// The trigger lets the job be deleted but makes the removal of its empty batch fail. The deletion
// must stand, be counted and be announced all the same; the batch merely stays behind empty.
TEST_F(JobCommandsTest, PruneFailureKeepsTheDeletion) {
  add_batch("b");
  put(job("d", "done", 1, "b"));
  exec("CREATE TRIGGER keep BEFORE DELETE ON batches BEGIN SELECT RAISE(ABORT, 'giữ lại'); END;");
  EXPECT_EQ(must(jobs::delete_job(state, "d")), 1u);
  EXPECT_EQ(status_of("d"), "(deleted)");
  EXPECT_EQ(batches(), 1);
  EXPECT_EQ(jobs_changed(), 1u);
}

}  // namespace
