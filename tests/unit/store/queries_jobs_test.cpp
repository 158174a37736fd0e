/*
 * Tests the job and batch queries against a real in-memory SQLite database that the fixture makes
 * anew for each test. A test stores rows with put or the bulk insert, calls the query, then reads
 * the rows back through stored or plain SQL to see what changed. Two tests check the due pick
 * against a second way of reaching the same answer: a model of the older pick written out in the
 * test, and repeated single picks. Their random data comes from fixed seeds, so a failing trial
 * comes back on the next run. Another test traces the SQL that the pick runs and checks its query
 * plans.
 */
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "store/queries_jobs.h"
#include "unit/store/queries_fixture.h"

namespace {

using store_test::must;
using nlohmann::ordered_json;

// Adds shorthands over the fixture. They unwrap results with must, so a failing query ends the
// test with its error text and not with a wrong value.
class JobQueries : public store_test::StoreTest {
 protected:
  void put(const db::Job& j) { must(db::insert_job(conn(), j)); }

  // Reduces a pick to the job's id, with nullopt when nothing may run. An account in blocked loses
  // all its jobs for this pick, while one in phone_capped loses just those that have a phone.
  std::optional<std::string> due_id(int64_t now, const std::vector<std::string>& blocked = {},
                                    const std::vector<std::string>& phone_capped = {}) {
    auto j = must(db::next_due_job(conn(), now, blocked, phone_capped));
    if (!j) return std::nullopt;
    return j->id;
  }

  // Finds one job by listing them all, so the limit has to stay above the number of rows a test
  // stores (400 at most here). One unreadable row fails the whole listing, so a test that leaves
  // such a row behind must read its columns with plain SQL. A missing id throws, which ends the
  // test.
  db::Job stored(const std::string& id) {
    auto all = must(db::list_jobs(conn(), std::nullopt, std::nullopt, 100'000));
    auto it = std::find_if(all.begin(), all.end(), [&](const db::Job& j) { return j.id == id; });
    if (it == all.end()) throw std::runtime_error("no job " + id);
    return *it;
  }
};

// The two unreadable rows are due before the good one, and belong to an account that has a
// readable job left and to one that has nothing else. A single pick has to get past both.
TEST_F(JobQueries, AnUnreadableDueRowFailsAndThePickGoesOn) {
  put(job("bad", "a", 10));
  put(job("bad2", "b", 11));
  put(job("good", "a", 20));
  // SQLite keeps a text that is no number as text even in an integer column, so the row is stored
  // but cannot be read as a job.
  conn().exec("UPDATE jobs SET attempts = 'many' WHERE id = 'bad'");
  // A blob is not converted to text on storing, which makes a second kind of unreadable value,
  // this time in a text column.
  conn().exec("UPDATE jobs SET target_name = x'00ff' WHERE id = 'bad2'");
  EXPECT_EQ(due_id(100), "good");
  SQLite::Statement st(conn(), "SELECT id, status, error FROM jobs WHERE id IN ('bad', 'bad2') ORDER BY id");
  int n = 0;
  while (st.executeStep()) {
    ++n;
    EXPECT_EQ(st.getColumn(1).getString(), "failed") << st.getColumn(0).getString();
    // rfind with start 0 can match just at the beginning, so this checks the prefix and leaves the
    // detail after the colon free.
    EXPECT_EQ(st.getColumn(2).getString().rfind(std::string(db::kUnreadableJobText) + ": ", 0), 0u)
        << st.getColumn(2).getString();
  }
  // Without this count the loop above would pass on an empty result.
  EXPECT_EQ(n, 2);
  // Picking a job does not claim it: the row stays pending after the pick has returned it.
  SQLite::Statement good(conn(), "SELECT status FROM jobs WHERE id = 'good'");
  ASSERT_TRUE(good.executeStep());
  EXPECT_EQ(good.getColumn(0).getString(), "pending");
}

TEST_F(JobQueries, InsertedJobReadsBackWhole) {
  auto j = job("j1", "a", 100);
  j.images = {"/tmp/a.png", "/tmp/b.png"};
  j.splitImages = true;
  j.batchId = "b1";
  j.viaGroupId = "g1";
  j.viaGroupName = "Nhóm";
  j.phone = "0901234567";
  put(j);
  auto got = stored("j1");
  EXPECT_EQ(got.images, j.images);
  EXPECT_TRUE(got.splitImages);
  EXPECT_EQ(got.batchId, "b1");
  EXPECT_EQ(got.viaGroupName, "Nhóm");
  EXPECT_EQ(got.phone, "0901234567");
  EXPECT_FALSE(got.sentAt.has_value());
  // The second insert must report an error, not replace the stored row.
  EXPECT_FALSE(db::insert_job(conn(), j).ok()) << "an existing id fails";
}

// Many jobs at once: each row holds its own fields, whether they change from
// one job to the next or not, set or absent; and its JSON form is the same
// whether made from a kept or a given-up job.
TEST_F(JobQueries, BulkInsertKeepsEachJobsOwnFields) {
  std::vector<db::Job> jobs;
  // Neighbours that are equal, then different, then empty, then equal to the first again: a value
  // carried over from the row before would show up in at least one of them.
  const std::vector<std::vector<std::string>> images = {{"/a.png"}, {"/a.png"}, {"/b.png", "/c.png"}, {}, {"/a.png"}};
  for (size_t i = 0; i < images.size(); ++i) {
    auto j = job("j" + std::to_string(i), i % 2 ? "a" : "b", 100 + static_cast<int64_t>(i));
    j.images = images[i];
    j.splitImages = i % 2 == 0;
    // Odd jobs set the optional fields and even jobs leave them out. Job 2 follows job 1, for
    // example, so it must not inherit batch b1 or the sent time 7.
    if (i % 2) {
      j.batchId = "b" + std::to_string(i);
      j.viaGroupId = "g";
      j.viaGroupName = "Nhóm " + std::to_string(i);
      j.result = "{}";
      j.error = "lỗi";
      j.sentText = "đã gửi";
      j.sentAt = 7;
      j.attempts = 2;
    } else {
      j.phone = "09" + std::to_string(i);
    }
    jobs.push_back(j);
  }
  must(db::insert_jobs(conn(), jobs));
  for (const auto& want : jobs) {
    const db::Job got = stored(want.id);
    // Comparing the JSON text covers all the keys a job writes at once, absent ones included,
    // since those are written as null.
    EXPECT_EQ(db::json_text(ordered_json(got)), db::json_text(ordered_json(want))) << want.id;
    EXPECT_EQ(db::json_text(db::job_json(got)), db::json_text(ordered_json(want))) << want.id;
  }
}

// The old pick looked only at the 50 earliest due jobs, so 60 jobs of a paused
// account stalled everyone else. Now the other account's job is found.
TEST_F(JobQueries, BlockedAccountNeverStallsOthers) {
  for (int i = 0; i < 60; ++i) put(job("paused-" + std::to_string(i), "paused", 100 + i));
  put(job("other", "b", 1'000));

  EXPECT_EQ(due_id(2'000, {"paused"}), "other");
  EXPECT_EQ(due_id(2'000), "paused-0") << "unblocked, the earliest due job comes first";
  // With both accounts blocked the answer is an empty pick, not an error.
  EXPECT_EQ(due_id(2'000, {"paused", "b"}), std::nullopt);
}

// Account a has a phone job at 100 and a chat job at 200, and account b has a phone job at 300.
// The order of due times makes each call below give a different job.
TEST_F(JobQueries, PhoneCapSkipsOnlyPhoneJobs) {
  auto phone = job("phone", "a", 100);
  phone.phone = "0901234567";
  put(phone);
  put(job("chat", "a", 200));
  auto other_phone = job("other-phone", "b", 300);
  other_phone.phone = "0907654321";
  put(other_phone);

  // The cap on a passes over its job at 100 but leaves its chat job at 200, which still comes
  // before b's job at 300.
  EXPECT_EQ(due_id(1'000, {}, {"a"}), "chat");
  EXPECT_EQ(due_id(1'000, {"a"}, {"a"}), "other-phone") << "another account's phone jobs are not capped";
  EXPECT_EQ(due_id(1'000), "phone");
}

TEST_F(JobQueries, OnlyDuePendingJobs) {
  // These four are long due at 500, so their status alone keeps them from being picked.
  for (const char* status : {"running", "done", "failed", "cancelled"}) put(job(status, "a", 100, status));
  // Pending but one millisecond-sized step past the asked time: 501 against 500, so the time alone
  // keeps it out.
  put(job("later", "a", 501));
  EXPECT_EQ(due_id(500), std::nullopt);
  put(job("now", "a", 500));
  EXPECT_EQ(due_id(500), "now") << "run_at equal to now is due";
}

// Whenever the old pick (first unskipped among the 50 earliest due jobs, equal
// due times in the status index's order, which is insertion order) found a
// job, the new one finds the same.
TEST_F(JobQueries, AgreesWithTheOldPickWheneverItFoundOne) {
  // A fixed seed gives the same jobs and trials on each run.
  runtime::SeededRandom rnd(7);
  const std::vector<std::string> accounts = {"a", "b", "c", "d"};
  std::vector<db::Job> inserted;
  for (int i = 0; i < 400; ++i) {
    // Coarse due times, so that many jobs share one.
    auto j = job("j" + std::to_string(i), accounts[rnd.uniform(0, 3)], rnd.uniform(0, 120) * 30);
    if (rnd.uniform(0, 2) == 0) j.phone = "09" + std::to_string(i);
    if (rnd.uniform(0, 5) == 0) j.status = "done";
    inserted.push_back(j);
  }
  must(db::insert_jobs(conn(), inserted));

  // Sorts positions and not jobs. The position is the insertion order, so using it as the second
  // key settles equal due times the way the index does.
  std::vector<size_t> by_due(inserted.size());
  for (size_t i = 0; i < by_due.size(); ++i) by_due[i] = i;
  std::sort(by_due.begin(), by_due.end(), [&](size_t x, size_t y) {
    return std::tie(inserted[x].runAt, x) < std::tie(inserted[y].runAt, y);
  });
  int compared = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // Reaches past 3600, the latest due time made above, so that late trials can have all the
    // pending jobs due.
    const int64_t now = rnd.uniform(0, 3'700);
    std::vector<std::string> blocked, capped;
    for (const auto& a : accounts) {
      if (rnd.uniform(0, 2) == 0) blocked.push_back(a);
      if (rnd.uniform(0, 1) == 0) capped.push_back(a);
    }
    auto in = [](const std::vector<std::string>& v, const std::string& s) {
      return std::find(v.begin(), v.end(), s) != v.end();
    };
    // A model of the old pick. Blocked and capped jobs are skipped only after they were counted,
    // so they use up the 50 looks: with 50 skipped jobs in front, the 51st ends the search with
    // nothing found.
    std::optional<std::string> old;
    int looked = 0;
    for (size_t i : by_due) {
      const auto& j = inserted[i];
      if (j.status != "pending" || j.runAt > now) continue;
      if (++looked > 50) break;
      if (in(blocked, j.accountId) || (j.phone && in(capped, j.accountId))) continue;
      old = j.id;
      break;
    }
    auto got = due_id(now, blocked, capped);
    // When the old pick found nothing, the new one may rightly find a job beyond the first 50, so
    // such a trial has nothing to compare.
    if (old) {
      EXPECT_EQ(got, old) << "now " << now;
      ++compared;
    }
  }
  // Keeps the test from passing on trials that compared nothing: more than 100 of the 300 must
  // have had an old answer.
  EXPECT_GT(compared, 100);
}

// The pass's picker gives what one next_due_job call after another gives when
// each picked account is blocked for the next call, an unreadable row included.
TEST_F(JobQueries, PickerGivesWhatRepeatedPicksGive) {
  runtime::SeededRandom rnd(11);
  const std::vector<std::string> accounts = {"a", "b", "c", "d", "e", "f"};
  for (int trial = 0; trial < 40; ++trial) {
    // All trials share this test's one database, so each starts by emptying the table.
    conn().exec("DELETE FROM jobs");
    std::vector<db::Job> inserted;
    for (int i = 0; i < 60; ++i) {
      auto j = job("j" + std::to_string(i), accounts[rnd.uniform(0, 5)], rnd.uniform(0, 20) * 10);
      if (rnd.uniform(0, 2) == 0) j.phone = "09" + std::to_string(i);
      if (rnd.uniform(0, 6) == 0) j.status = "done";
      inserted.push_back(j);
    }
    must(db::insert_jobs(conn(), inserted));
    // The two random numbers can be equal, so one or two rows become unreadable. Such a row may
    // also be done or not yet due, and then the pick has no reason to fail it.
    conn().exec("UPDATE jobs SET attempts = 'many' WHERE id IN ('j" + std::to_string(rnd.uniform(0, 59)) + "', 'j" +
                std::to_string(rnd.uniform(0, 59)) + "')");
    std::vector<std::string> blocked, capped;
    for (const auto& a : accounts) {
      if (rnd.uniform(0, 3) == 0) blocked.push_back(a);
      if (rnd.uniform(0, 2) == 0) capped.push_back(a);
    }
    const int64_t now = rnd.uniform(0, 200);

    // Both ways on the same rows: the repeated picks inside a transaction
    // rolled back afterwards, so that the rows they fail are there again.
    std::vector<std::string> one_by_one;
    std::vector<std::string> failed_one_by_one;
    {
      db::Tx tx(conn());
      // Each picked account joins the skip list, so it gives at most one job and the loop ends
      // after six picks at the latest.
      auto skip = blocked;
      while (auto j = must(db::next_due_job(conn(), now, skip, capped))) {
        one_by_one.push_back(j->id);
        skip.push_back(j->accountId);
      }
      // The failed ids must be read before the block ends, because the rollback also takes back
      // their status. The statement is declared after the transaction, so it is destroyed first
      // and is no longer open when the rollback runs.
      SQLite::Statement st(conn(), "SELECT id FROM jobs WHERE status = 'failed' ORDER BY id");
      while (st.executeStep()) failed_one_by_one.push_back(st.getColumn(0).getString());
    }
    std::vector<std::string> picked;
    // The picker gets the original blocked list and has to keep track of the accounts it has
    // already given by itself.
    db::DuePicker picker(conn(), now, blocked, capped);
    while (auto j = must(picker.next())) picked.push_back(j->id);
    // Compares the order as well as the ids.
    EXPECT_EQ(picked, one_by_one) << "trial " << trial;
    std::vector<std::string> failed;
    // The rollback undid the failures of the first way, so the failed rows found here are the
    // picker's own.
    SQLite::Statement st(conn(), "SELECT id FROM jobs WHERE status = 'failed' ORDER BY id");
    while (st.executeStep()) failed.push_back(st.getColumn(0).getString());
    EXPECT_EQ(failed, failed_one_by_one) << "trial " << trial;
  }
}

// Every statement of the pick goes through an index: no scan of jobs, no sort.
TEST_F(JobQueries, DuePickUsesIndexes) {
  // One open account, one blocked, and one capped account that holds both a phone job and a later
  // chat job, so that the pick meets each kind of account while it is traced.
  auto phone = job("p", "capped", 1);
  phone.phone = "0901234567";
  for (const auto& j : {job("a", "open", 1), job("b", "blocked", 1), phone, job("c", "capped", 2)}) put(j);
  // Jobs a, b and p are all due at 1. With b blocked and p behind the phone cap, a comes before c,
  // which is due at 2.
  auto run = statements_of([&] { EXPECT_EQ(must(db::next_due_job(conn(), 5, {"blocked"}, {"capped"}))->id, "a"); });
  // The pick may run the same statement for several accounts. The set reduces the trace to its
  // different texts, each of which is then planned once.
  const std::set<std::string> distinct(run.begin(), run.end());
  ASSERT_EQ(distinct.size(), 3u);  // the accounts, an account's first due job, the row
  int via_due_index = 0;
  for (const auto& sql : distinct) {
    SCOPED_TRACE(sql);
    for (const auto& d : plan_of(sql)) {
      EXPECT_EQ(d.find("SCAN jobs"), std::string::npos) << d;
      EXPECT_EQ(d.find("TEMP B-TREE"), std::string::npos) << d;
      // The plan must use the index down to its last column: equality on status, account and an
      // expression, then a range on run_at. With the first three fixed, the index gives entries in
      // due order, so the first one is the answer and no sort is needed.
      if (d.find("INDEX jobs_due (status=? AND account_id=? AND <expr>=? AND run_at<?)") != std::string::npos) {
        ++via_due_index;
      }
    }
  }
  // Just one of the three statements looks up the first due job. If it stopped using the index
  // this way, the count would fall to 0 even if the plan showed neither a scan nor a sort.
  EXPECT_EQ(via_due_index, 1);
}

// Takes one job through four outcomes, starting with 2 attempts. The success leaves 2 and the
// three failures that follow bring it to 5.
TEST_F(JobQueries, FinishStoresOutcomeAndCountsFailures) {
  auto j = job("j", "a", 100);
  j.attempts = 2;
  j.error = "cũ";
  put(j);

  // The old error must be gone after a success. The returned number is the count of rows changed.
  EXPECT_EQ(must(db::finish_job(conn(), "j", db::JobSent{"{\"ok\":true}", "Chào Lan"}, std::nullopt, 4321)), 1u);
  auto done = stored("j");
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.result, "{\"ok\":true}");
  EXPECT_EQ(done.sentText, "Chào Lan");
  EXPECT_FALSE(done.error.has_value());
  EXPECT_EQ(done.sentAt, 4321) << "stamped with the caller's clock";
  EXPECT_EQ(done.attempts, 2) << "a success counts no attempt";

  // A failure with a retry time puts the job back to pending at that time, and clears the result
  // and sent text that the success had left. It works on a job already marked done.
  must(db::finish_job(conn(), "j", db::JobFailed{"mạng lỗi"}, 5'000, 1000));
  auto retried = stored("j");
  EXPECT_EQ(retried.status, "pending");
  EXPECT_EQ(retried.runAt, 5'000);
  EXPECT_FALSE(retried.result.has_value());
  EXPECT_FALSE(retried.sentText.has_value());
  EXPECT_EQ(retried.error, "mạng lỗi");

  must(db::finish_job(conn(), "j", db::JobFailed{"lỗi"}, 6'000, 1000));
  // Without a retry time the failure is final: the status becomes failed and the due time keeps
  // the 6000 set by the last retry.
  must(db::finish_job(conn(), "j", db::JobFailed{"hết lượt"}, std::nullopt, 1000));
  auto failed = stored("j");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.runAt, 6'000);
  EXPECT_EQ(failed.attempts, 5);
  EXPECT_EQ(failed.error, "hết lượt");

  // An unknown id changes 0 rows and is not an error.
  EXPECT_EQ(must(db::finish_job(conn(), "missing", db::JobFailed{"x"}, std::nullopt, 1000)), 0u);
}

// Jobs are spaced by their old due times, not by the order of the ids given. a and b were due at
// 100 and c at 300, so with start 1000 and step 8 they get 1000, 1008 and 1016.
TEST_F(JobQueries, RunNowSpacesJobsInStoredOrder) {
  for (auto [id, at, status] : std::vector<std::tuple<const char*, int64_t, const char*>>{
           {"c", 300, "failed"}, {"a", 100, "done"}, {"b", 100, "pending"}, {"r", 50, "running"}, {"x", 10, "cancelled"}}) {
    auto j = job(id, "acc", at, status);
    j.attempts = 3;
    j.result = "{}";
    j.sentText = "đã gửi";
    j.error = "lỗi";
    j.sentAt = 77;
    put(j);
  }

  // The running job, the cancelled one and the unknown id are left out of the count. They take no
  // slot either, or the times below would have gaps.
  EXPECT_EQ(must(db::run_jobs_now(conn(), {"c", "r", "a", "b", "x", "missing"}, 1'000, 8)), 3u);
  EXPECT_EQ(stored("a").runAt, 1'000);
  EXPECT_EQ(stored("b").runAt, 1'008);
  EXPECT_EQ(stored("c").runAt, 1'016);
  for (const char* id : {"a", "b", "c"}) {
    auto j = stored(id);
    EXPECT_EQ(j.status, "pending") << id;
    EXPECT_EQ(j.attempts, 0) << id;
    // The old outcome is cleared for the new run, but the time of the last sending stays.
    EXPECT_FALSE(j.result || j.sentText || j.error) << id;
    EXPECT_EQ(j.sentAt, 77) << id;
  }
  EXPECT_EQ(stored("r").status, "running");
  EXPECT_EQ(stored("r").runAt, 50);
  EXPECT_EQ(stored("x").status, "cancelled");
}

// All three are due at 100. Both insertion order and id order would give p, q, r, so the times 0,
// 5 and 10 for r, p, q can only follow the order of the call.
TEST_F(JobQueries, RunNowTiesKeepTheGivenOrder) {
  for (const char* id : {"p", "q", "r"}) put(job(id, "acc", 100));
  must(db::run_jobs_now(conn(), {"r", "p", "q"}, 0, 5));
  EXPECT_EQ(stored("r").runAt, 0);
  EXPECT_EQ(stored("p").runAt, 5);
  EXPECT_EQ(stored("q").runAt, 10);
}

TEST_F(JobQueries, DeleteByIdsSparesRunningJobs) {
  put(job("p", "a", 1));
  put(job("r", "a", 1, "running"));
  put(job("d", "a", 1, "done"));
  // The pending and the done job go. The running job and the unknown id do not count and cause no
  // error.
  EXPECT_EQ(must(db::delete_jobs_by_ids(conn(), {"p", "r", "d", "missing"})), 2u);
  EXPECT_EQ(must(db::list_jobs(conn(), std::nullopt, std::nullopt, 10)).size(), 1u);
}

// Accounts a and b count, with a pending and a running job due before 600. c has just a finished
// job, and d's job at 900 is too late.
TEST_F(JobQueries, AccountsWithJobsBefore) {
  put(job("1", "a", 100));
  put(job("2", "b", 100, "running"));
  put(job("3", "c", 100, "done"));
  put(job("4", "d", 900));
  auto ids = must(db::accounts_with_jobs_before(conn(), 600));
  // The order of the ids is not part of what is checked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobQueries, ListLatestDueFirstWithFilters) {
  std::vector<db::Job> jobs;
  for (int i = 0; i < 250; ++i) {
    auto j = job("j" + std::to_string(i), i % 2 ? "a" : "b", 1'000 + i);
    // Multiples of 5 go to batch b2, which makes 50 of the 250 jobs, 25 of them with an odd number
    // and so of account a.
    j.batchId = i % 5 ? "b1" : "b2";
    jobs.push_back(j);
  }
  auto tie = job("tie-new", "a", 1'249);
  // Shares due time 1249 with j249, which was created at 500, so creation time alone decides which
  // comes first.
  tie.createdAt = 900;
  jobs.push_back(tie);
  must(db::insert_jobs(conn(), jobs));

  auto latest = must(db::list_jobs(conn(), std::nullopt, std::nullopt, 200));
  ASSERT_EQ(latest.size(), 200u);
  EXPECT_EQ(latest[0].id, "tie-new") << "equal due times: the latest created first";
  EXPECT_EQ(latest[1].id, "j249");
  // Two jobs share 1249, so from index 1 on the due time is 1250 minus the index, which gives 1051
  // at index 199.
  EXPECT_EQ(latest[199].runAt, 1'051);
  // The strict comparison lets equal due times stand next to each other.
  EXPECT_TRUE(std::is_sorted(latest.begin(), latest.end(),
                             [](const db::Job& x, const db::Job& y) { return x.runAt > y.runAt; }));

  auto of_a = must(db::list_jobs(conn(), "a", std::nullopt, 1'000));
  // 125 jobs with an odd number, and the tie job.
  EXPECT_EQ(of_a.size(), 126u);
  auto of_a_b2 = must(db::list_jobs(conn(), "a", "b2", 1'000));
  EXPECT_EQ(of_a_b2.size(), 25u);
  for (const auto& j : of_a_b2) EXPECT_TRUE(j.accountId == "a" && j.batchId == "b2");
}

// A listing reports an unreadable row as an error for the whole call, where the due pick marks
// that row failed and goes on.
TEST_F(JobQueries, ListFailsOnUnreadableRow) {
  put(job("ok", "a", 1));
  db::exec_batch(conn(),
                 "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, created_at) "
                 "VALUES('bad', 'a', 't', 'n', 'x', 'soon', 'pending', 1);");
  EXPECT_FALSE(db::list_jobs(conn(), std::nullopt, std::nullopt, 10).ok());
}

// Bulk creation opens one transaction around the batch and its jobs: a job
// that fails takes the batch and every earlier job with it.
TEST_F(JobQueries, BatchAndJobsInsideCallerTransaction) {
  // The insert functions return their errors. Each one is thrown here so that control leaves
  // before the commit and the transaction is rolled back; attempt then turns the exception into a
  // failed result.
  auto create = [&](const std::string& batch, const std::vector<db::Job>& jobs) -> Result<void> {
    return db::attempt([&] {
      db::Tx tx(conn());
      if (auto r = db::insert_batch(conn(), batch, "a", "Đợt 1", 1000); !r) throw std::runtime_error(r.error());
      for (const auto& j : jobs) {
        if (auto r = db::insert_job(conn(), j); !r) throw std::runtime_error(r.error());
      }
      tx.commit();
    });
  };
  // Its id makes the third job of the first batch fail, after the batch row and two jobs have
  // already been written.
  put(job("taken", "a", 1));

  auto failed = create("b-bad", {job("n1", "a", 10), job("n2", "a", 20), job("taken", "a", 30)});
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(must(db::get_batch(conn(), "b-bad")).has_value());
  // Just the job stored beforehand is left, so n1 and n2 were undone too.
  EXPECT_EQ(must(db::list_jobs(conn(), std::nullopt, std::nullopt, 10)).size(), 1u);

  std::vector<db::Job> jobs;
  for (int i = 0; i < 3; ++i) {
    auto j = job("ok" + std::to_string(i), "a", 10 + i);
    j.batchId = "b-ok";
    jobs.push_back(j);
  }
  must(create("b-ok", jobs));
  auto b = must(db::get_batch(conn(), "b-ok"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->total, 3);
  EXPECT_EQ(b->name, "Đợt 1");
}

TEST_F(JobQueries, BatchCountsAndNextRun) {
  must(db::insert_batch(conn(), "empty", "a", "Rỗng", 1000));
  must(db::insert_batch(conn(), "full", "a", "Đầy", 1000));
  must(db::insert_batch(conn(), "other", "b", "Khác", 1000));
  // The batches were all inserted with 1000. Different times give the listing an order that can be
  // checked.
  db::execute(conn(), "UPDATE batches SET created_at = 1 WHERE id = 'empty'");
  db::execute(conn(), "UPDATE batches SET created_at = 2 WHERE id = 'full'");
  int n = 0;
  // The running, done, failed and cancelled jobs are all earlier than the pending ones, so a next
  // run of 300 shows that pending jobs alone are considered.
  for (auto [status, at] : std::vector<std::pair<const char*, int64_t>>{
           {"pending", 500}, {"pending", 300}, {"running", 100}, {"done", 50}, {"failed", 60}, {"cancelled", 70}}) {
    auto j = job("j" + std::to_string(n++), "a", at, status);
    j.batchId = "full";
    put(j);
  }

  auto list = must(db::list_batches(conn(), "a", 10));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "full") << "newest first";
  EXPECT_EQ(list[0].total, 6);
  EXPECT_EQ(list[0].pending, 2);
  EXPECT_EQ(list[0].running, 1);
  EXPECT_EQ(list[0].done, 1);
  EXPECT_EQ(list[0].failed, 1);
  EXPECT_EQ(list[0].cancelled, 1);
  EXPECT_EQ(list[0].nextRunAt, 300);
  // A batch without jobs is still listed, with zero counts and no next run.
  const auto& empty = list[1];
  EXPECT_EQ(empty.total + empty.pending + empty.running + empty.done + empty.failed + empty.cancelled, 0);
  EXPECT_FALSE(empty.nextRunAt.has_value());

  EXPECT_EQ(must(db::list_batches(conn(), std::nullopt, 10)).size(), 3u);
  EXPECT_EQ(must(db::list_batches(conn(), std::nullopt, 1)).size(), 1u);
  EXPECT_FALSE(must(db::get_batch(conn(), "missing")).has_value());
  // Earliest due first: j1 at 300 comes before j0 at 500, the reverse of insertion.
  EXPECT_EQ(must(db::batch_job_ids(conn(), "full", "pending")), (std::vector<std::string>{"j1", "j0"}));
}

TEST_F(JobQueries, DeleteBatchKeepsRunningJobAndItsBatch) {
  must(db::insert_batch(conn(), "b", "a", "Đợt", 1000));
  for (auto [id, status] : std::vector<std::pair<const char*, const char*>>{
           {"r", "running"}, {"p1", "pending"}, {"p2", "pending"}, {"p3", "pending"}}) {
    auto j = job(id, "a", 1, status);
    j.batchId = "b";
    put(j);
  }

  // The three pending jobs go. The running job stays, and since it still belongs to the batch, the
  // batch must stay as well and the prune finds nothing to remove.
  EXPECT_EQ(must(db::delete_batch(conn(), "b")), 3u);
  ASSERT_TRUE(must(db::get_batch(conn(), "b")).has_value());
  EXPECT_EQ(must(db::prune_empty_batches(conn())), 0u);

  // The job has to finish before it can be deleted. Deleting it by id leaves the batch row behind,
  // now empty, for the prune to take.
  must(db::finish_job(conn(), "r", db::JobSent{"{}", std::nullopt}, std::nullopt, 1000));
  EXPECT_EQ(must(db::delete_jobs_by_ids(conn(), {"r"})), 1u);
  EXPECT_EQ(must(db::prune_empty_batches(conn())), 1u);
  EXPECT_FALSE(must(db::get_batch(conn(), "b")).has_value());

  must(db::insert_batch(conn(), "b2", "a", "Đợt 2", 1000));
  // The returned number counts deleted jobs, so it is 0 here even though the batch itself is
  // removed.
  EXPECT_EQ(must(db::delete_batch(conn(), "b2")), 0u);
  EXPECT_FALSE(must(db::get_batch(conn(), "b2")).has_value()) << "an empty batch goes at once";
}

}  // namespace
