/*
 * Drives the job scheduler against a clock moved by hand, a page with scripted replies and pinned
 * randomness, and checks what ends up in the jobs table, the page calls, the logs and the
 * notifications. The usual path is to store accounts and jobs, queue a reply, run one pass, wait
 * for the stored status, then release the account's window so that its next job can go. Replies
 * must be queued before the pass that uses them, and calls and notifications add up within a test,
 * so later checks count from its start. Sends run as tasks beside the test, which is why results
 * are waited for and why the clock is moved only once the expected sleeper exists. The picture
 * tests use a fixture of their own with a temporary directory, and call the image reader directly.
 */
#include "sending/scheduler.h"
#include "sending/signed_out.h"
#include "base/config.h"
#include "bridge/windows.h"

#include "scheduler_fixture.h"
#include "support/pictures.h"

namespace {

using namespace scheduler_test;


// ---- the pass ----

TEST_F(SchedulerTest, PassTakesTheEarliestDueJobOfEachAccount) {
  add_account("A");
  add_account("B");
  put(job("a1", "A", kNow - 50));
  put(job("a2", "A", kNow - 100));  // earlier: goes first
  // Due exactly now is already due; the bound includes the current second, and b-later, one second
  // on, falls outside it.
  put(job("b1", "B", kNow));
  put(job("b-later", "B", kNow + 1));  // not due

  // One job for each of the two accounts: a2 at kNow - 100 beats a1 at kNow - 50, and b1 is B's
  // only due job.
  ASSERT_EQ(pass(), 2u);
  EXPECT_EQ(jobs_changed(), 1u);  // the pass's own
  ASSERT_TRUE(wait_status("a2", "done"));
  ASSERT_TRUE(wait_status("b1", "done"));
  EXPECT_EQ(stored("a1").status, "pending");
  EXPECT_EQ(stored("b-later").status, "pending");
  EXPECT_EQ(sent().size(), 2u);
  // Each task adds one.
  EXPECT_TRUE(eventually([&] { return jobs_changed() == 3; }));

  // Both windows are still held through the pause: the next pass takes nothing.
  EXPECT_EQ(pass(), 0u);
  // A pass that starts nothing raises no event, so the count stays at 3: one from the first pass
  // and one from each of its two tasks.
  EXPECT_EQ(jobs_changed(), 3u);
  EXPECT_EQ(stored("a1").status, "pending");
}

TEST_F(SchedulerTest, SendsTheRenderedTextAndStoresTheOutcome) {
  add_account("A");
  db::Job j = job("j1", "A", kNow);
  j.viaGroupId = "g1";
  j.viaGroupName = "Nhóm 1";
  j.phone = "0901234567";
  j.splitImages = true;
  put(j);
  // Due at the same second as j1 on the same account, so it has to wait for a later pass and
  // serves the second half of the test.
  db::Job plain = job("j2", "A", kNow);
  plain.text = "Không có biến";
  put(plain);

  send_one("j1", "A", "done");
  auto calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, "zalo-A");
  // The whole parameter object is compared, so a key added, dropped or renamed in the call to the
  // page fails here. Absent values have fixed forms: no images is an empty array, no PIN is null.
  Json want = {{"query", "Lan j1"},        {"targetId", "u-j1"}, {"text", "Chào Lan j1"},
               {"images", Json::array()}, {"splitImages", true}, {"hidden", false},
               {"hiddenPin", nullptr},     {"viaGroupId", "g1"}, {"viaGroupName", "Nhóm 1"},
               {"phone", "0901234567"}};
  EXPECT_EQ(calls[0].params, want);
  db::Job done = stored("j1");
  // Compared as text, so the order of the keys in the stored result is checked too.
  EXPECT_EQ(done.result, R"({"opened":true,"sent":true,"via":"id","images":0})");
  EXPECT_EQ(done.sentText, "Chào Lan j1");
  EXPECT_EQ(done.error, std::nullopt);
  // Attempts counts failed tries; a send that works the first time leaves it at 0.
  EXPECT_EQ(done.attempts, 0);
  EXPECT_TRUE(done.sentAt.has_value());

  // A text without braces keeps no rendered copy.
  send_one("j2", "A", "done");
  EXPECT_EQ(stored("j2").sentText, std::nullopt);
  EXPECT_EQ(sent().back().params["text"], "Không có biến");
}

TEST_F(SchedulerTest, BlockedAccountsNeverHoldBackOthers) {
  // Each case blocks one account in its own way and leaves a second one open. The quiet case
  // depends on kNow falling between 14:00 and 15:00.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
  } cases[] = {
      {"paused", {{"scheduler_paused", "1"}}},
      {"quiet", {{"quiet_enabled", "1"}, {"quiet_from", "14:00"}, {"quiet_to", "15:00"}}},
      {"capped", {{"daily_cap", "1"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string blocked = std::string("X") + c.name, open = std::string("Y") + c.name;
    add_account(blocked);
    add_account(open);
    for (const auto& [k, v] : c.settings) setting(k, blocked, v);
    // A cap of 1 blocks only once a send has been counted today, so this case stores one finished
    // job at the earliest moment of the day.
    if (std::string(c.name) == "capped") {
      db::Job d = job("done-" + blocked, blocked, kMidnight);
      d.status = "done";
      d.sentAt = kMidnight;  // the first second of the day counts
      put(d);
    }
    // The 60 blocked jobs are due from kNow - 1000 to kNow - 941, all ahead of the open account's
    // single job. A pass that took a limited number of the earliest rows and dropped the blocked
    // ones afterwards could come back empty.
    for (int i = 0; i < 60; ++i) put(job(blocked + "-" + std::to_string(i), blocked, kNow - 1000 + i));
    put(job(open + "-1", open, kNow));

    ASSERT_EQ(pass(), 1u);
    ASSERT_TRUE(wait_status(open + "-1", "done"));
    release(open);
    // None of the 60 may have been touched; one taken and put back with another status would show
    // here.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(stored(blocked + "-" + std::to_string(i)).status, "pending");
    ++n;
    // Out of the way for the next case.
    setting("scheduler_paused", blocked, "1");
  }
  EXPECT_EQ(n, 3);
  // One send per case, each from the open account.
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(SchedulerTest, BusyWindowKeepsItsJobUntouched) {
  add_account("A");
  add_account("B");
  put(job("a1", "A", kNow - 10));
  put(job("a2", "A", kNow - 5));
  put(job("b1", "B", kNow));
  const db::Job before = stored("a1");
  // Another piece of work takes A's window first, so the pass finds the account busy although two
  // of its jobs are due.
  auto export_hold = state.queue.try_acquire("A", "Đang xuất hội thoại");
  ASSERT_TRUE(export_hold);

  ASSERT_EQ(pass(), 1u);  // B only; A's second job is not taken instead
  ASSERT_TRUE(wait_status("b1", "done"));
  release("B");
  db::Job after = stored("a1");
  EXPECT_EQ(after.status, "pending");
  // Skipping a busy account is no failed try: the run time, the attempts and the error keep their
  // values, so a1 stays first in line.
  EXPECT_EQ(after.runAt, before.runAt);
  EXPECT_EQ(after.attempts, 0);
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(stored("a2").status, "pending");

  // Nothing to start: no event.
  const size_t events = jobs_changed();
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(jobs_changed(), events);

  // Giving the window back is enough; the next pass takes a1, still the earliest of A's jobs.
  export_hold.reset();
  send_one("a1", "A", "done");
}

TEST_F(SchedulerTest, WindowIsKeptAfterTheSendThenHandedOn) {
  // Pins each random draw to the bottom of its range, which makes the pause after a send exactly
  // 1500 ms.
  random.mode = PinRandom::Mode::Low;
  add_account("A");
  put(job("a1", "A", kNow - 2));
  put(job("a2", "A", kNow - 1));
  ASSERT_EQ(pass(), 1u);
  ASSERT_TRUE(wait_status("a1", "done"));
  // The pause has to be under way before the clock moves. Advancing earlier would let the task
  // count its 1500 ms from the later time, and the checks below would be off.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(clock.next_deadline(), clock.now_ms() + 1500);
  // One millisecond short of the pause: the window must still be held.
  clock.advance(1499ms);
  EXPECT_TRUE(state.queue.is_busy("A"));
  EXPECT_EQ(pass(), 0u);  // the second job waits for the window
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return !state.queue.is_busy("A"); }));
  auto history = state.queue.snapshot().history;
  // The send and the pause after it are one hold of the window, so they leave a single history
  // entry.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].note, scheduler::kBusyNote);
  send_one("a2", "A", "done");

  random.mode = PinRandom::Mode::High;
  put(job("a3", "A", kNow));
  ASSERT_EQ(pass(), 1u);
  ASSERT_TRUE(wait_status("a3", "done"));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // The top draw is 3999 and not 4000: the pause is 1500 ms or more and less than 4000 ms.
  EXPECT_EQ(clock.next_deadline(), clock.now_ms() + 3999);
  release("A");
}

TEST_F(SchedulerTest, PhoneCapHoldsBackPhoneJobsOnly) {
  add_account("A");
  setting("phone_daily_cap", "A", "2");
  // Two phone sends a minute ago use up the cap of 2 for today.
  for (int i = 0; i < 2; ++i) {
    db::Job d = job("sent" + std::to_string(i), "A", 1);
    d.status = "done";
    d.sentAt = kNow - 60;
    d.phone = "090000000" + std::to_string(i);
    put(d);
  }
  db::Job phone = job("phone", "A", kNow - 100);  // due first
  phone.phone = "0912345678";
  phone.targetId = "p:0912345678";
  put(phone);
  put(job("chat", "A", kNow - 10));

  // The phone job is due 90 seconds before the chat job, yet the chat job goes. The cap must drop
  // phone jobs before the earliest one is chosen, or the capped job would block its account.
  send_one("chat", "A", "done");
  EXPECT_EQ(stored("phone").status, "pending");
  EXPECT_EQ(pass(), 0u);

  // Without a cap the phone job goes.
  setting("phone_daily_cap", "A", "0");
  send_one("phone", "A", "done");
  EXPECT_EQ(sent().back().params["phone"], "0912345678");
}

TEST_F(SchedulerTest, LoopRunsItsFirstPassOnePeriodAfterStart) {
  // The longest pause, 3999 ms, outlasts one period of 3 seconds, so the loop's second pass meets
  // a held window.
  random.mode = PinRandom::Mode::High;
  add_account("A");
  put(job("a1", "A", kNow));
  runtime::spawn(rt.executor(), scheduler::scheduler_loop(state), "scheduler");
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // One millisecond before the first period ends nothing has been taken: the loop waits first and
  // passes afterwards.
  clock.advance(2999ms);
  EXPECT_EQ(stored("a1").status, "pending");
  clock.advance(1ms);
  ASSERT_TRUE(wait_status("a1", "done"));
  // The loop's next wait and the task's pause.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  // Counted from the loop's start, a1 goes at 3000 ms and its pause ends at 6999 ms. The pass at
  // 6000 ms therefore finds A busy, and the one at 9000 ms finds it free.
  put(job("a2", "A", kNow));
  clock.advance(scheduler::kPassPeriod);  // the pause (3999 ms) has not ended yet at 3 s...
  // Two sleepers again means the second pass is over and the loop is waiting for its third, with
  // the pause still running; only then does reading a2 prove anything.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  EXPECT_EQ(stored("a2").status, "pending");
  clock.advance(scheduler::kPassPeriod);  // ...at 6 s it has, and that pass takes a2
  ASSERT_TRUE(wait_status("a2", "done"));
}

// ---- outcomes ----

TEST_F(SchedulerTest, PassingFailuresAreTriedThreeTimes) {
  testing_support::LogCapture logs;
  add_account("A");
  batch("bt", "A", "Khuyến mãi");
  db::Job j = job("j", "A", kNow);
  j.batchId = "bt";
  put(j);
  // A second member that is already done makes this a batch of two, so the end of j completes it
  // and the summary has one success to count.
  db::Job other = job("other", "A", kNow + 100000);
  other.batchId = "bt";
  other.status = "done";
  put(other);

  // The two ends of the random range give the shortest and the longest retry delay, 60 and 120
  // seconds. The difference comes from the draw, not from the number of the attempt.
  const PinRandom::Mode modes[] = {PinRandom::Mode::Low, PinRandom::Mode::High};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    random.mode = modes[attempt - 1];
    reply_next({SendReply::Kind::Fail, "mạng chập chờn"});
    // Taken before the send, because the retry time counts from the moment of the failure and the
    // clock moves on when the window is released.
    const int64_t at = clock.now();
    send_one("j", "A", "pending");
    db::Job back = stored("j");
    EXPECT_EQ(back.attempts, attempt);
    EXPECT_EQ(back.runAt, at + (attempt == 1 ? 60 : 120));
    EXPECT_EQ(back.error, "mạng chập chờn");
    EXPECT_EQ(back.result, std::nullopt);
    EXPECT_EQ(pass(), 0u);  // not due before its retry time
    // Run times are in seconds and the clock is set in milliseconds. This lands exactly on the
    // retry time, where the job is due again.
    clock.set(back.runAt * 1000);
  }
  EXPECT_EQ(logged(logs, "warning", "job j (A) failed (attempt 1), retry in 60s: mạng chập chờn"), 1u);
  EXPECT_EQ(logged(logs, "warning", "job j (A) failed (attempt 2), retry in 120s: mạng chập chờn"), 1u);
  EXPECT_TRUE(notifications().empty());  // a retry does not finish the batch

  reply_next({SendReply::Kind::Fail, "mạng chập chờn"});
  send_one("j", "A", "failed");
  EXPECT_EQ(stored("j").attempts, 3);
  EXPECT_EQ(logged(logs, "warning", "job j (A) failed for good: mạng chập chờn"), 1u);
  auto n = notifications();
  // The job's own failure is announced first and the batch summary second. The batch check has to
  // run after the failed status is stored, or j would still count as open.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0], std::make_pair(std::string(scheduler::kFailedTitle), std::string("Lan j: mạng chập chờn")));
  EXPECT_EQ(n[1], std::make_pair(std::string(scheduler::kBatchDoneTitle), std::string("Khuyến mãi: 1 đã gửi, 1 lỗi")));
  EXPECT_EQ(sent().size(), 3u);
}

TEST(SchedulerRetry, FinalPhrasesAndTries) {
  // A fixed seed makes the drawn delays repeat from run to run; the checks below accept the whole
  // range, so they don't depend on the seed.
  runtime::SeededRandom rng(1);
  db::Job j;
  // Several of these carry names, paths, numbers or a PIN hint around the telling words, so a
  // final failure must be recognised inside a longer text, not by comparing whole messages.
  const char* finals[] = {
      "Tài khoản của lệnh này đã bị xoá",
      "không có kết quả tìm kiếm cho: Lan",
      "không thấy chat ẩn: Lan",
      "chat ẩn cần mã ẩn (đặt ở tab Tài khoản)",
      "không thấy Lan trong nhóm Bạn học",
      "Trang của Lan không có nút Nhắn tin",
      "nội dung trống",
      "Không tìm thấy ảnh: /tmp/a.png",
      "Tài khoản chưa đăng nhập (đang ở trang QR)",
      "Tổng dung lượng ảnh vượt 40MB",
      "không tìm thấy tài khoản Zalo cho số 0901234567",
      "số điện thoại không hợp lệ: 12",
      "Bridge không trả lời sau 120s (method sendMessage). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập.",
  };
  for (const char* f : finals) {
    EXPECT_TRUE(scheduler::is_final(f)) << f;
    // Zero attempts so far and still no retry time: a final text overrides the tries that are
    // left.
    EXPECT_EQ(scheduler::retry_at(j, f, 1000, rng), std::nullopt) << f;
  }
  // Case matters: the phrases are matched as written.
  for (const char* f : {"Không có kết quả tìm kiếm", "NỘI DUNG TRỐNG", "eval failed: page gone", "db: disk I/O error",
                        "đọc ảnh /a.png: No such file or directory"}) {
    EXPECT_FALSE(scheduler::is_final(f)) << f;
    auto at = scheduler::retry_at(j, f, 1000, rng);
    ASSERT_TRUE(at) << f;
    // The delay is 60 to 120 seconds with both ends allowed, so from 1000 the retry falls between
    // 1060 and 1120.
    EXPECT_GE(*at, 1060);
    EXPECT_LE(*at, 1120);
  }
  // Three tries in all: after two failed ones nothing is retried.
  j.attempts = 1;
  // Attempts holds the failures before the present one. With 1 stored this is the second failure
  // and a third try follows; with 2 stored this is the third and the job ends.
  EXPECT_TRUE(scheduler::retry_at(j, "tạm", 1000, rng));
  j.attempts = 2;
  EXPECT_EQ(scheduler::retry_at(j, "tạm", 1000, rng), std::nullopt);
  // Saturates at the end of time.
  j.attempts = 0;
  // Adding even the shortest delay of 60 to INT64_MAX - 5 would overflow, which is undefined for
  // signed numbers; the sum must stop at the largest value.
  EXPECT_EQ(scheduler::retry_at(j, "tạm", INT64_MAX - 5, rng), INT64_MAX);
}

TEST_F(SchedulerTest, FinalFailuresFailAtOnce) {
  add_account("A");
  db::Job j = job("hid", "A", kNow);
  j.targetId = "h:Lan";
  put(j);
  // This text is one of the final phrases, so a single failure ends the job with tries to spare.
  reply_next({SendReply::Kind::Fail, "chat ẩn cần mã ẩn (đặt ở tab Tài khoản)"});
  send_one("hid", "A", "failed");
  EXPECT_EQ(stored("hid").attempts, 1);
  EXPECT_EQ(stored("hid").error, "chat ẩn cần mã ẩn (đặt ở tab Tài khoản)");
  auto n = notifications();
  // Only the failure notice: the job belongs to no batch, so no summary follows.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].second, "Lan hid: chat ẩn cần mã ẩn (đặt ở tab Tài khoản)");
}

TEST_F(SchedulerTest, PageThatNeverAnswersFailsWithoutRetry) {
  add_account("A");
  put(job("plain", "A", kNow));
  // Due one second later than plain, so the order of the two sends is fixed.
  db::Job via = job("via", "A", kNow + 1);
  via.viaGroupId = "g";
  put(via);

  // The send's own time limit, not some other sleeper that happens to exist.
  const int64_t t0 = clock.now_ms();
  reply_next({SendReply::Kind::Silent, ""});
  ASSERT_EQ(pass(), 1u);
  // The call must have reached the page before its time limit is looked for; only then is the
  // limit known to belong to this send.
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return clock.sleeps_until(t0 + 120'000); }));
  clock.advance(119s);
  // That something does not happen cannot be waited for. The short real pause gives a task woken
  // too early time to store its outcome before the status is read.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stored("plain").status, "running");
  clock.advance(1s);
  ASSERT_TRUE(wait_status("plain", "failed"));
  EXPECT_EQ(stored("plain").error,
            "Bridge không trả lời sau 120s (method sendMessage). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập.");
  release("A");

  // Through a group the page gets twice as long.
  clock.advance(1s);
  const int64_t t1 = clock.now_ms();
  reply_next({SendReply::Kind::Silent, ""});
  ASSERT_EQ(pass(), 1u);
  ASSERT_TRUE(eventually([&] { return sent().size() == 2; }));
  // 240 seconds from t1, twice the plain limit, because the job names a group to go through.
  ASSERT_TRUE(eventually([&] { return clock.sleeps_until(t1 + 240'000); }));
  clock.advance(239s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stored("via").status, "running");
  clock.advance(1s);
  ASSERT_TRUE(wait_status("via", "failed"));
  // A time-out is final on the first try in both cases, so no second send follows.
  EXPECT_EQ(stored("via").attempts, 1);
  release("A");
}

TEST_F(SchedulerTest, ReadinessAndAccountFailures) {
  // Deleted after the job was stored: fails at once.
  put(job("orphan", "gone", kNow));
  // No account called "gone" was ever added, which looks to the scheduler like one deleted after
  // its job was stored.
  send_one("orphan", "gone", "failed");
  EXPECT_EQ(stored("orphan").error, scheduler::kDeletedAccountText);
  EXPECT_EQ(stored("orphan").attempts, 1);

  // On the login site: not tried, the job waits for the sign-in (the
  // account's notice, not a failure's).
  add_account("A");
  {
    std::lock_guard lk(mu);
    status_answer = {{"loggedIn", false}, {"host", "id.zalo.me"}};
  }
  put(job("qr", "A", kNow));
  send_one("qr", "A", "pending");
  // The job is pending again but carries the reason it waits; attempts stays 0, so waiting for a
  // sign-in uses up none of its tries.
  EXPECT_EQ(stored("qr").error, accounts::kNotLoggedInText);
  EXPECT_EQ(stored("qr").attempts, 0);
  EXPECT_TRUE(sent().empty());
  auto n = notifications();
  // The first notice is the orphan's failure from above, the second the sign-in notice; the qr job
  // adds no failure notice of its own.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].first, signed_out::kTitle);
}

TEST_F(SchedulerTest, HiddenRecipientsGetThePin) {
  add_account("A");
  set_pin("A", "1234");
  {
    // Marks the contact hidden in the table itself, so a plain id can lead to a hidden recipient.
    // The block lets go of the database handle before the jobs are stored.
    auto l = state.db();
    db::execute(l.db,
                "INSERT INTO contacts(account_id, id, kind, name, hidden, updated_at, excluded) "
                "VALUES('A', 'u-stored', 'friend', 'Mai', 1, 0, 0)");
  }
  db::Job by_name = job("by-name", "A", kNow - 3);
  // Hidden by the form of the target alone; no contact row is needed. The by-flag job below takes
  // the other route, through the hidden column.
  by_name.targetId = "h:Lan";
  put(by_name);
  db::Job by_flag = job("by-flag", "A", kNow - 2);
  by_flag.targetId = "u-stored";
  put(by_flag);
  put(job("open", "A", kNow - 1));

  send_one("by-name", "A", "done");
  send_one("by-flag", "A", "done");
  {
    std::lock_guard lk(shell.mu);
    // With the secrets gone, the ordinary job must still go out, which it could not do if its send
    // depended on the PIN.
    shell.secrets.clear();
  }
  send_one("open", "A", "done");
  auto calls = sent();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params["hidden"], true);
  EXPECT_EQ(calls[0].params["hiddenPin"], "1234");
  EXPECT_EQ(calls[1].params["hidden"], true);
  EXPECT_EQ(calls[1].params["hiddenPin"], "1234");
  // An ordinary recipient still gets both keys, as false and null, so the page sees the same set
  // of parameters for each kind.
  EXPECT_EQ(calls[2].params["hidden"], false);
  EXPECT_EQ(calls[2].params["hiddenPin"], nullptr);
  std::lock_guard lk(mu);
  EXPECT_EQ(pin_reads(), 2u);  // never read for an ordinary recipient
}

// A locked keyring used to read as "no PIN", and the page then failed the send
// for good; then it was retried every minute for ever. Now each try counts
// and the job ends failed with the keyring's text, like any other failure.
TEST_F(SchedulerTest, LockedKeyringCountsItsTriesAndEndsFailed) {
  add_account("A");
  set_pin("A", "1234");
  db::Job hidden = job("h", "A", kNow - 1);
  hidden.targetId = "h:Lan";
  put(hidden);
  {
    std::lock_guard lk(shell.mu);
    shell.secret_failure = "org.freedesktop.Secret.Error.IsLocked";
  }
  for (int64_t tried = 1; tried <= 3; ++tried) {
    ASSERT_EQ(pass(), 1u) << "try " << tried;
    // Both conditions are needed: pending alone also describes the job before its try, and the
    // attempt count shows that this try, not an earlier one, has been stored.
    ASSERT_TRUE(eventually([&] {
      db::Job j = stored("h");
      return j.status != "running" && j.attempts == tried;
    })) << "try " << tried;
    release("A");
    if (tried < 3) {
      EXPECT_EQ(stored("h").status, "pending");
      // The longest retry delay covers any draw, so the job is due again whatever the random
      // source gave.
      clock.advance(std::chrono::seconds(scheduler::kRetryMaxSecs));
    }
  }
  db::Job j = stored("h");
  EXPECT_EQ(j.status, "failed");
  // The stored error is a fixed lead-in followed by the keyring's own text, unchanged.
  EXPECT_EQ(*j.error, std::string(scheduler::kPinUnreadableText) + "org.freedesktop.Secret.Error.IsLocked");
  // The PIN is read before the page is called, so none of the three tries got as far as a send.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(pass(), 0u);
}

// A page on its sign-in screen: the job goes back untried, the account waits
// (one notice, however many jobs), and sending resumes by itself once the
// page shows the account signed in again.
TEST_F(SchedulerTest, ASignedOutAccountKeepsItsJobsUntilTheSignIn) {
  add_account("A");
  // Due at kNow - 10, - 9 and - 8, so j0 is the one taken and the other two show what happens to
  // jobs that merely wait.
  for (int i = 0; i < 3; ++i) put(job("j" + std::to_string(i), "A", kNow - 10 + i));
  {
    std::lock_guard lk(mu);
    status_answer = {{"loggedIn", false}, {"host", bridge::url_host(config::zalo_login_url())}};
  }
  ASSERT_EQ(pass(), 1u);
  ASSERT_TRUE(wait_status("j0", "pending"));
  // Pending is also the status from before the pass. The stored error is what shows that the try
  // is over.
  ASSERT_TRUE(eventually([&] { return stored("j0").error.has_value(); }));
  release("A");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pass(), 0u);  // its jobs are not taken while it is signed out
  for (int i = 0; i < 3; ++i) {
    db::Job j = stored("j" + std::to_string(i));
    EXPECT_EQ(j.status, "pending");
    EXPECT_EQ(j.attempts, 0);
    // Run times are not pushed back, so the jobs resume in their old order after the sign-in.
    EXPECT_EQ(j.runAt, kNow - 10 + i);
  }
  EXPECT_TRUE(sent().empty());
  auto told = notifications();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, signed_out::kTitle);
  // The one notice counts all three waiting jobs, not just the one that met the sign-in screen.
  EXPECT_NE(told[0].second.find("3 tin nhắn"), std::string::npos) << told[0].second;

  // The page's own event stores the sign-in; the jobs go on.
  {
    std::lock_guard lk(mu);
    // The page must answer as signed in before the stored status changes. Otherwise the next try
    // would meet the sign-in screen again and put j0 back.
    status_answer = {{"loggedIn", true}, {"host", "chat.zalo.me"}};
  }
  exec("UPDATE accounts SET status = 'logged_in' WHERE id = 'A'");
  send_one("j0", "A", "done");
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(stored("j0").attempts, 0);
  EXPECT_EQ(notifications().size(), 1u);
}

// The credential store may block for long (a keyring prompt): the read runs
// on a thread of its own, and the runtime's one worker goes on serving others.
TEST_F(SchedulerTest, BlockingCredentialStoreHoldsNoWorker) {
  add_account("A");
  add_account("B");
  set_pin("A", "1234");
  db::Job hidden = job("h", "A", kNow - 2);
  hidden.targetId = "h:Lan";
  put(hidden);
  put(job("b", "B", kNow - 1));
  // Holds the credential read inside the store until the test lets it go, so the slow keyring is
  // reproduced without real waiting.
  std::promise<void> unblock;
  // A shared_future can be copied into the hook and waited on by more than one call, which a plain
  // future does not allow.
  std::shared_future<void> unblocked = unblock.get_future().share();
  std::atomic<int> inside{0};
  {
    std::lock_guard lk(shell.mu);
    shell.secret_hook = [&inside, unblocked] {
      ++inside;
      unblocked.wait();
    };
  }
  ASSERT_EQ(pass(), 2u);
  // Only once the read is known to be blocked does B's finished send prove that the worker was
  // free.
  ASSERT_TRUE(eventually([&] { return inside.load() == 1; }));
  EXPECT_TRUE(wait_status("b", "done"));  // sent while A's PIN read waits
  EXPECT_EQ(stored("h").status, "running");
  unblock.set_value();
  EXPECT_TRUE(wait_status("h", "done"));
  // Both sends are over and both tasks are in their pause. Advancing by the longest hold then ends
  // the two pauses together, whatever was drawn.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(std::chrono::milliseconds(scheduler::kHoldMaxMs));
  ASSERT_TRUE(eventually([&] { return !state.queue.is_busy("A") && !state.queue.is_busy("B"); }));
  {
    std::lock_guard lk(shell.mu);
    // The hook refers to a local counter, so it is taken out before that counter goes out of
    // scope.
    shell.secret_hook = nullptr;
  }
}

TEST_F(SchedulerTest, FailedOutcomeWriteIsRetried) {
  testing_support::LogCapture logs;
  add_account("A");
  put(job("a1", "A", kNow));
  // Rejects only the change to done. Taking the job, which sets it to running, still works, so the
  // failure hits the outcome write alone.
  exec("CREATE TRIGGER no_done BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'done' "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  ASSERT_EQ(pass(), 1u);
  ASSERT_TRUE(eventually([&] { return logged(logs, "error", "outcome not stored (try 1 of 5)") == 1; }))
      << logs.text();
  // The message has gone out by now, so the job is left running while the write is repeated; as
  // pending it could be taken and sent a second time.
  EXPECT_EQ(stored("a1").status, "running");
  exec("DROP TRIGGER no_done");
  // This sleeper is the pause between two write tries, not the window's pause, which comes after
  // the outcome.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(scheduler::kOutcomePause);
  ASSERT_TRUE(wait_status("a1", "done"));
  release("A");
  // Still one failure line: the second write went through, and the send itself was not repeated.
  EXPECT_EQ(logged(logs, "error", "outcome not stored"), 1u);
  EXPECT_EQ(logged(logs, "info", "job a1 (A) -> ok"), 1u);

  // A write that keeps failing is given up after the last try, loudly.
  put(job("a2", "A", kNow));
  exec("CREATE TRIGGER no_done BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'done' "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  ASSERT_EQ(pass(), 1u);
  // Runs for tries 1 to 4, each followed by a pause. The fifth failure gives up without sleeping,
  // so it is checked after the loop.
  for (int i = 1; i < scheduler::kOutcomeTries; ++i) {
    ASSERT_TRUE(eventually([&] { return logged(logs, "error", "job a2 (A): outcome not stored (try") == size_t(i); }));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(scheduler::kOutcomePause);
  }
  ASSERT_TRUE(eventually([&] { return logged(logs, "error", "not stored after 5 tries") == 1; }));
  EXPECT_EQ(stored("a2").status, "running");
  // Giving up on the write still leads to the usual pause and release, so the account is not
  // blocked by a job stuck in running.
  release("A");
}


// ---- sends that may have gone out ----

TEST_F(SchedulerTest, AFailureAfterThePressIsFinalAndSentOnce) {
  add_account("A");
  put(job("j", "A", kNow));
  // The page pressed send and then saw no new message of its own.
  const std::string page_text = "đã soạn xong nhưng không thấy tin mới trong hội thoại (có thể chưa gửi được)";
  // Filled from the press callback, so it holds what the table said at that moment; reading it
  // after the send would not show which came first.
  std::optional<int64_t> mark_at_press;
  on_press = [&](const PageCall&) { mark_at_press = pressed_at("j"); };
  reply_next({SendReply::Kind::PressFail, page_text});
  // Five seconds past the due time, so a mark equal to kNow + 5 must come from the clock and not
  // from the job's run time.
  clock.set((kNow + 5) * 1000);
  // The same kind of page error without a press would be retried. After a press the message may be
  // out, so the first failure is the last.
  send_one("j", "A", "failed");
  // The mark was stored before the page pressed.
  EXPECT_EQ(mark_at_press, kNow + 5);
  db::Job back = stored("j");
  EXPECT_EQ(back.error, page_text + ". " + scheduler::kCheckConversationText);
  EXPECT_EQ(back.attempts, 1);
  // With no text from the page the advice stands alone, without the ". " that joins the two parts
  // otherwise.
  EXPECT_EQ(scheduler::pressed_failure(""), scheduler::kCheckConversationText);
  auto n = notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].first, scheduler::kFailedTitle);
  EXPECT_EQ(n[0].second, "Lan j: " + *back.error);
  // Later passes never send it again.
  for (int i = 0; i < 3; ++i) {
    // As long as the longest retry delay, so a retry stored by mistake would come due and be seen.
    clock.advance(std::chrono::seconds(scheduler::kRetryMaxSecs));
    EXPECT_EQ(pass(), 0u);
  }
  EXPECT_EQ(sent().size(), 1u);
  // The page heard the verdict on its press.
  auto call = sent().at(0);
  size_t verdicts = 0;
  // Counts the scripts run in the window that grant this call its press; exactly one may do so.
  for (const auto& s : scripts_in(call.label)) verdicts += testing_support::press_verdict(s, call.id) == true;
  EXPECT_EQ(verdicts, 1u);
}

TEST_F(SchedulerTest, ATimeOutAfterThePressIsFinalAndStopsThatCall) {
  add_account("A");
  put(job("late", "A", kNow));
  reply_next({SendReply::Kind::PressSilent, ""});
  ASSERT_EQ(pass(), 1u);
  // The press must come before the time-out. A send that times out before pressing would store the
  // plain time-out text, without the advice to check the conversation.
  ASSERT_TRUE(eventually([&] { return pressed().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(scheduler::kSendLimit);
  ASSERT_TRUE(wait_status("late", "failed"));
  // The usual time-out text, wrapped like any other failure after a press.
  EXPECT_EQ(stored("late").error, scheduler::pressed_failure(bridge::timeout_text(scheduler::kSendLimit, "sendMessage")));
  auto call = sent().at(0);
  // The page is told to stop that call, by its id.
  auto scripts = scripts_in(call.label);
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), bridge::stop_call_expression(call.id)), scripts.end());
  release("A");

  // The late page asks to press again: refused, the call is over.
  auto late = testing_support::press_call(shell, call);
  // The answer is a plain no rather than an error, and the send count stays at 1: a finished call
  // can't be revived by a slow page.
  EXPECT_EQ(late.value, false);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SchedulerTest, NoPressWithoutTheMarkAndARefusedPressIsTriedAgain) {
  add_account("A");
  put(job("m", "A", kNow));
  // The mark cannot be stored: the page is not let press, the job stays retryable.
  exec("CREATE TRIGGER no_mark BEFORE UPDATE OF pressed_at ON jobs WHEN NEW.pressed_at IS NOT NULL "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  // The page is ready to press and succeed, so only the missing mark can hold it back. The trigger
  // leaves writes of NULL alone, so clearing a mark still works.
  reply_next({SendReply::Kind::PressOk, ""});
  send_one("m", "A", "pending");
  EXPECT_TRUE(pressed().empty());
  EXPECT_EQ(stored("m").error, kRefusedText);
  // A refused press counts as a try like other failures, so a mark that can never be stored cannot
  // keep the job going for ever.
  EXPECT_EQ(stored("m").attempts, 1);
  exec("DROP TRIGGER no_mark");

  // Tried again, it goes out; the mark of this run is set.
  clock.set(stored("m").runAt * 1000);
  reply_next({SendReply::Kind::PressOk, ""});
  send_one("m", "A", "done");
  // One press over both tries: the refused one never happened on the page.
  EXPECT_EQ(pressed().size(), 1u);
  EXPECT_TRUE(pressed_at("m").has_value());

  // Run again by the user, the mark goes: a new run starts unmarked.
  ASSERT_TRUE(jobs::run_jobs_now(state, {"m"}).ok());
  EXPECT_FALSE(pressed_at("m").has_value());
}

TEST_F(SchedulerTest, AnOutcomeNeverStoredAfterThePressIsNotSentAtTheNextStart) {
  testing_support::LogCapture logs;
  add_account("A");
  put(job("w", "A", kNow));
  // Rejects each status change except the one to running, so the job can be taken and pressed but
  // no outcome of any kind can be stored.
  exec("CREATE TRIGGER no_done BEFORE UPDATE OF status ON jobs WHEN NEW.status <> 'running' "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  reply_next({SendReply::Kind::PressOk, ""});
  ASSERT_EQ(pass(), 1u);
  // Tries 1 to 4 each log and pause; the loop follows them one by one because a pause must exist
  // before the clock can end it.
  for (int i = 1; i < scheduler::kOutcomeTries; ++i) {
    ASSERT_TRUE(eventually([&] { return logged(logs, "error", "job w (A): outcome not stored (try") == size_t(i); }));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(scheduler::kOutcomePause);
  }
  ASSERT_TRUE(eventually([&] { return logged(logs, "error", "not stored after 5 tries") == 1; }));
  release("A");
  // Left running with its press mark: the next start fails it instead of
  // putting it back (see the start-up tests), and no pass takes it meanwhile.
  EXPECT_EQ(stored("w").status, "running");
  EXPECT_TRUE(pressed_at("w").has_value());
  exec("DROP TRIGGER no_done");
  clock.advance(std::chrono::seconds(scheduler::kRetryMaxSecs));
  // Tested after the trigger is gone and the longest retry delay has passed, so it is the running
  // status that keeps the job from being taken, not the failing write.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(sent().size(), 1u);
}

// ---- notifications ----

TEST_F(SchedulerTest, BatchNotifiesOnceWhenNothingIsLeft) {
  add_account("A");
  // In each batch the first jobs are done and the last one has the status under test. A cancelled
  // job closes the batch without counting as an error: 4 done and 1 cancelled reads as 4 sent.
  struct Case {
    const char* last_status;  // of the fifth job
    int64_t total;
    const char* body;  // empty: no notification
  } cases[] = {
      {"cancelled", 5, "Đợt 1: đã gửi xong 4 tin"},
      {"failed", 5, "Đợt 1: 4 đã gửi, 1 lỗi"},
      {"pending", 5, ""},
      {"running", 5, ""},
      {"done", 1, ""},  // a batch of one never notifies
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_status);
    const std::string b = "b" + std::to_string(n++);
    batch(b, "A", "Đợt 1");
    // Kept after the loop because the check is called with the job that has just ended and finds
    // the batch through it.
    db::Job last;
    for (int i = 0; i < c.total; ++i) {
      db::Job j = job(b + "-" + std::to_string(i), "A", 1);
      j.batchId = b;
      j.status = i == c.total - 1 ? c.last_status : "done";
      put(j);
      last = j;
    }
    {
      std::lock_guard lk(shell.mu);
      // Emptied before each case, so an earlier batch's notice cannot pass for this one's.
      shell.notifications.clear();
    }
    // Called directly, without a pass or a send, so that statuses can be combined freely,
    // including ones a finished send would not leave.
    scheduler::notify_batch_done(state, last);
    auto got = notifications();
    if (*c.body) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], std::make_pair(std::string("Vireolan: chiến dịch xong"), std::string(c.body)));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // A job of no batch, or of a batch that is gone, does nothing.
  db::Job loose = job("loose", "A", 1);
  scheduler::notify_batch_done(state, loose);
  loose.batchId = "nope";
  scheduler::notify_batch_done(state, loose);
  EXPECT_TRUE(notifications().empty());
}

TEST_F(SchedulerTest, BatchSentByTheLoopNotifiesAfterItsLastJob) {
  add_account("A");
  batch("bt", "A", "Tết");
  for (const char* id : {"x1", "x2"}) {
    db::Job j = job(id, "A", kNow);
    j.batchId = "bt";
    put(j);
  }
  send_one("x1", "A", "done");
  // x2 is still pending, so the batch stays open and nothing is announced.
  EXPECT_TRUE(notifications().empty());
  send_one("x2", "A", "done");
  auto n = notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].second, "Tết: đã gửi xong 2 tin");
}

// ---- keep-awake ----

TEST_F(SchedulerTest, KeepAwakeFollowsDueJobsOfOpenAccounts) {
  add_account("P");
  add_account("A");
  setting("scheduler_paused", "P", "1");
  // The look-ahead ends somewhere between 540 and 660 seconds: 9 minutes keeps the machine awake
  // and 11 do not. Overdue jobs count as well, however old.
  struct Case {
    const char* name;
    std::string account;
    int64_t due_in;
    bool prevent;
    bool want;
  } cases[] = {
      {"paused account due in 5 min", "P", 300, true, false},
      {"open account due in 9 min", "A", 540, true, true},
      {"open account due in 11 min", "A", 660, true, false},
      {"setting off", "A", 540, false, false},
      {"overdue", "A", -5000, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One job per case; a leftover from the case before could turn the flag on by itself.
    exec("DELETE FROM jobs");
    put(job("k" + std::to_string(n++), c.account, kNow + c.due_in));
    prevent_sleep(c.prevent);
    // Starts from the opposite of the wanted value, so a pass that forgets to write the flag fails
    // the case, also when the answer is false.
    desktop::KEEP_AWAKE = !c.want;
    std::vector<scheduler::Picked> picked = scheduler::pick_jobs(state);
    EXPECT_EQ(desktop::KEEP_AWAKE.load(), c.want);
    // The picked entries own their windows. Dropping them here returns the overdue job's window,
    // which would otherwise stay held.
    picked.clear();  // windows back
  }
  // Phone caps play no part.
  exec("DELETE FROM jobs");
  setting("phone_daily_cap", "A", "1");
  db::Job d = job("phone-done", "A", 1);
  d.status = "done";
  d.sentAt = kNow - 1;
  d.phone = "0900000000";
  put(d);
  db::Job p = job("phone-due", "A", kNow + 60);
  p.phone = "0911111111";
  put(p);
  prevent_sleep(true);
  desktop::KEEP_AWAKE = false;
  auto none = scheduler::pick_jobs(state);
  // The one counted send fills the cap of 1 and the phone job is not due for a minute, so nothing
  // is taken, yet the machine is kept awake for it.
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(desktop::KEEP_AWAKE.load());
}

// ---- images ----

class ImagesTest : public ::testing::Test {
 protected:
  // The process id and the test's name go into the directory name, so tests running at the same
  // time don't share files.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("vireolan-images-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // A picture of the kind the extension names, `size` bytes in all.
  std::string file(const std::string& name, size_t size, char fill = 'x') {
    auto p = dir / name;
    std::string ext = p.extension().string();
    // The path library returns the extension with its dot, while the byte samples are looked up
    // without it.
    if (!ext.empty()) ext.erase(0, 1);
    std::string bytes = test_pictures::bytes_for(ext);
    // Pads up to the wanted size but never cuts the sample bytes, so asking for 1 byte still gives
    // a file of the right kind, only longer than asked.
    bytes.resize(std::max(size, bytes.size()), fill);
    // The stream is a temporary, closed at the end of the statement, so the bytes are on file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir;
};

TEST_F(ImagesTest, ObjectsInPathOrderTypedByTheirBytes) {
  // A capital extension and a name with accents and a space: the name must reach the page
  // unchanged, while the type comes out in its usual lower-case form.
  auto a = (dir / "Ảnh đẹp.JPG").string();
  std::ofstream(a, std::ios::binary) << test_pictures::bytes_for("jpg", "abc");
  // The sizes exercise base64 padding: 12 bytes divide by three and need none, while 10 bytes
  // leave one over and end in ==.
  auto b = file("b.webp", 12);
  auto c = file("c.gif", 10);
  auto r = scheduler::read_images({a, b, c});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (scheduler::Image{"Ảnh đẹp.JPG", "image/jpeg", "/9j/4GFiYw=="}));
  EXPECT_EQ((*r)[1], (scheduler::Image{"b.webp", "image/webp", "UklGRgQAAABXRUJQ"}));
  EXPECT_EQ((*r)[2], (scheduler::Image{"c.gif", "image/gif", "R0lGODlheHh4eA=="}));
  // The text form fixes the key names and their order as the page receives them.
  EXPECT_EQ(Json((*r)[2]).dump(), R"({"name":"c.gif","mime":"image/gif","b64":"R0lGODlheHh4eA=="})");
  EXPECT_TRUE(scheduler::read_images({})->empty());
  // A name that is not UTF-8 goes to the page as "photo".
  auto odd = file("\xff\xfe.png", 16);
  EXPECT_EQ(scheduler::read_images({odd})->at(0).name, "photo");
}

TEST_F(ImagesTest, FilesThatAreNoPictureAreRefusedAtSendTime) {
  auto fake = test_pictures::write_fake(dir);
  auto png_as_jpg = (dir / "anh.jpg").string();
  std::ofstream(png_as_jpg, std::ios::binary) << test_pictures::bytes_for("png", "....");
  auto heic = (dir / "b.heic").string();
  std::ofstream(heic, std::ios::binary) << test_pictures::bytes_for("jpg", "....");
  auto bmp = (dir / "b.bmp").string();
  std::ofstream(bmp, std::ios::binary) << "BM\x36\0\0\0\0\0\0\0";
  const std::pair<std::string, std::string> cases[] = {
      {fake, "không phải ảnh JPEG, PNG, GIF hay WebP"},
      {png_as_jpg, "nội dung là ảnh PNG nhưng tên tệp không có đuôi .png"},
      {heic, "nội dung là ảnh JPEG nhưng tên tệp không có đuôi .jpg"},
      {bmp, "không phải ảnh JPEG, PNG, GIF hay WebP"},
  };
  for (const auto& [path, reason] : cases) {
    // A good picture comes first, so this also shows that one bad file refuses the whole list
    // instead of being left out.
    auto r = scheduler::read_images({file("ok.png", 16), path});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "đọc ảnh " + path + ": " + reason);
  }
}

TEST_F(ImagesTest, FortyMebibytesInAllAndNotAByteMore) {
  // Together with the 10 bytes of b.gif this makes exactly the limit, which is still allowed.
  auto a = file("a.png", scheduler::kMaxImageBytes - 10);
  auto b = file("b.gif", 10);
  // The smallest PNG the helper writes; any addition takes the total past the limit.
  auto c = file("c.png", 1);
  auto ok = scheduler::read_images({a, b});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->at(1).b64, "R0lGODlheHh4eA==");
  auto over = scheduler::read_images({a, b, c});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Tổng dung lượng ảnh vượt 40MB");
  // The files won't shrink by waiting, so the job must not be retried.
  EXPECT_TRUE(scheduler::is_final(over.error()));
}

TEST_F(ImagesTest, SizeIsCheckedBeforeReading) {
  // A sparse 64 GiB file: reading it first would take minutes and all memory.
  auto huge = (dir / "huge.png").string();
  {
    int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file takes up next to no disk space while
    // reporting 64 GiB.
    ASSERT_EQ(::ftruncate(fd, int64_t(64) << 30), 0);
    ::close(fd);
  }
  auto start = std::chrono::steady_clock::now();
  auto r = scheduler::read_images({file("small.png", 5), huge});
  // Real time, not the test clock: only refusing by the reported size can finish this fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Tổng dung lượng ảnh vượt 40MB");
}

TEST_F(ImagesTest, UnreadableFilesNameThePathAndTheReason) {
  auto missing = (dir / "missing.png").string();
  auto r = scheduler::read_images({file("a.png", 16), missing});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "đọc ảnh " + missing + ": No such file or directory");
  EXPECT_FALSE(scheduler::is_final(r.error()));  // the file may come back
  // A directory exists and has a path like a file, so it must be turned down with the system's
  // reason and not read as an empty picture.
  auto folder = scheduler::read_images({dir.string()});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "đọc ảnh " + dir.string() + ": Is a directory");
}

TEST_F(SchedulerTest, ImagesAreReadAtSendTime) {
  add_account("A");
  auto dir = std::filesystem::temp_directory_path() / ("vireolan-send-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "p.gif").string();
  db::Job j = job("img", "A", kNow);
  // Only the path is stored with the job; no file exists there yet.
  j.images = {path};
  put(j);
  // Written after the job was stored: what counts is the file at send time.
  std::ofstream(path, std::ios::binary) << "GIF89a";
  send_one("img", "A", "done");
  std::filesystem::remove_all(dir);
  Json want = Json::array({{{"name", "p.gif"}, {"mime", "image/gif"}, {"b64", "R0lGODlh"}}});
  EXPECT_EQ(sent().at(0).params["images"], want);

  // Gone at the next try: a passing failure, with the path in the text.
  db::Job j2 = job("img2", "A", kNow);
  j2.images = {path};
  put(j2);
  // The directory was removed above, so the read fails before the page is called. The reason isn't
  // final, so the job goes back to pending, and the count of sends below stays at 1.
  send_one("img2", "A", "pending");
  EXPECT_EQ(stored("img2").error, "đọc ảnh " + path + ": No such file or directory");
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SchedulerTest, AFakePictureNeverReachesThePage) {
  add_account("A");
  auto dir = std::filesystem::temp_directory_path() / ("vireolan-fake-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fake = test_pictures::write_fake(dir);
  db::Job j = job("fake", "A", kNow);
  j.images = {fake};
  put(j);
  // The refusal is not one of the final texts, so the first try leaves the job pending for a retry
  // instead of failed.
  send_one("fake", "A", "pending");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(stored("fake").error, "đọc ảnh " + fake + ": không phải ảnh JPEG, PNG, GIF hay WebP");
  // The check runs before the page is called, so not even the text of the message has gone out.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
