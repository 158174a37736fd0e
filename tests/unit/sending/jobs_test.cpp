/*
 * Drives `jobs::add_jobs` from request to stored rows: what it refuses and in which order, the
 * jobs it makes for each round and recipient, their run times, and the batch that holds them.
 * Requests are built by `req` and `people` and sent through `run` when they should succeed or
 * `failure` when they should not. Run times carry a random part, so they are checked as ranges
 * from a computed slot. Later tests make the database fail midway or repeat a request key, and
 * check that a batch is stored whole and once, or not at all. The last test covers
 * `jobs::batch_name` by itself.
 */
#include "sending/jobs.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>

#include <thread>

#include <gtest/gtest.h>

#include "jobs_fixture.h"
#include "support/pictures.h"

namespace {

using jobs::NewJobs;
using jobs::NewJobTarget;
using sending_test::kJan5At1430;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant;
// only lower-case digits match.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

NewJobTarget who(std::string id, std::string name) {
  NewJobTarget t;
  t.id = std::move(id);
  t.name = std::move(name);
  return t;
}

// Ids run from the prefix with 0 upwards, so "u2" is the third of them; the triggers below rely on
// this to fail at a chosen job.
std::vector<NewJobTarget> people(size_t n, const std::string& prefix = "u") {
  std::vector<NewJobTarget> out;
  for (size_t i = 0; i < n; ++i) out.push_back(who(prefix + std::to_string(i), "Người " + std::to_string(i)));
  return out;
}

class AddJobsTest : public sending_test::SendingFixture {
 protected:
  void SetUp() override {
    SendingFixture::SetUp();
    // The test's name is part of the folder's name, so that tests of this fixture do not meet each
    // other's pictures.
    dir_ = std::filesystem::temp_directory_path() /
           ("vireolan-jobs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    add_account("acc");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SendingFixture::TearDown();
  }

  std::string image(const std::string& name) { return test_pictures::write(dir_ / name); }

  // Fields not set here keep the defaults of `NewJobs`, so a test sets just the ones it is about.
  NewJobs req(std::vector<NewJobTarget> targets, std::string text = "Chào {name}") {
    NewJobs r;
    r.accountId = "acc";
    r.targets = std::move(targets);
    r.text = std::move(text);
    return r;
  }

  // A success comes back as "(ok)", which matches no expected message, so a request wrongly
  // accepted shows up as a plain mismatch.
  std::string failure(const NewJobs& r) {
    auto out = jobs::add_jobs(state, r);
    if (out) return "(ok)";
    return out.error();
  }

  std::vector<db::Job> run(const NewJobs& r) { return sending_test::must(jobs::add_jobs(state, r)); }

  // Each run time lies in its slot: slot to slot + gap / 2, pinned at the end of time.
  static void expect_slots(const std::vector<int64_t>& times, const std::vector<int64_t>& slots, int64_t gap) {
    // A failed `ASSERT` leaves only this function, which keeps the loop from reading past the
    // shorter list; the calling test goes on.
    ASSERT_EQ(times.size(), slots.size());
    // The widest random delay: 4 seconds for a gap of 8, 1 for a gap of 3, and 1 for 0 or a
    // negative gap, since gaps below 2 count as 2.
    const int64_t jitter = std::max<int64_t>(gap, 2) / 2;
    for (size_t i = 0; i < times.size(); ++i) {
      // The test is written as a subtraction because `slots[i] + jitter` could overflow near
      // `kMax`.
      const int64_t hi = slots[i] > kMax - jitter ? kMax : slots[i] + jitter;
      EXPECT_GE(times[i], slots[i]) << "job " << i;
      EXPECT_LE(times[i], hi) << "job " << i;
    }
  }

  std::vector<int64_t> run_times(const std::vector<db::Job>& js) {
    std::vector<int64_t> out;
    for (const auto& j : js) out.push_back(j.runAt);
    return out;
  }

  std::filesystem::path dir_;
};

// Several requests break more than one rule on purpose, so that the message returned shows which
// check comes first. All of them run against the same store, which must end without a job, a batch
// or an event.
TEST_F(AddJobsTest, RefusalsInCheckOrder) {
  const std::string missing = (dir_ / "missing.png").string();
  add_contact("acc", "x1", true);
  add_contact("acc", "x2", true);

  struct Case {
    const char* what;
    NewJobs r;
    std::string want;
  };
  std::vector<Case> cases;
  {
    // Has neither text nor recipients; the complaint is about the content, so that is checked
    // first.
    auto r = req({}, " \n\t");
    cases.push_back({"content before recipients", r, "Chưa có nội dung hoặc ảnh"});
  }
  cases.push_back({"no recipients", req({}), "Chưa chọn người nhận"});
  // An id of one space is as bad as an empty one. A single such recipient refuses the whole
  // request, and the message names them.
  for (const char* blank : {"", " "}) {
    cases.push_back({"a recipient without id", req({who("u1", "Minh"), who(blank, "Thu Hà")}),
                     "Người nhận \"Thu Hà\" không có ID Zalo nên không gửi được; hãy bỏ người này khỏi danh sách"});
  }
  {
    // Both recipients are excluded and the image is missing too: the exclusion is reported. If
    // only some were excluded they would be dropped and the rest kept.
    auto r = req({who("x1", "A"), who("x2", "B")});
    r.images = {missing};
    cases.push_back({"exclusion before images", r, "Tất cả người nhận đã chọn đều nằm trong danh sách loại trừ"});
  }
  {
    auto r = req(people(1));
    r.images = {image("a.png"), missing, (dir_ / "also-missing.png").string()};
    cases.push_back({"first missing image, path as given", r, "Không tìm thấy ảnh: " + missing});
  }
  {
    auto r = req(people(1));
    r.images = {dir_.string()};
    cases.push_back({"a folder is no image", r, "Không tìm thấy ảnh: " + dir_.string()});
  }
  {
    auto r = req(people(1));
    // The part before the NUL is a real picture, so the path must be looked at in full. The
    // message repeats it in full as well.
    r.images = {image("b.png") + std::string(1, '\0') + "x"};
    cases.push_back({"a path with NUL", r, "Không tìm thấy ảnh: " + *r.images->begin()});
  }
  {
    auto r = req(people(1));
    const std::string fake = test_pictures::write_fake(dir_);
    r.images = {image("a.png"), fake};
    cases.push_back({"a text file named .jpg", r,
                     "Tệp không dùng được làm ảnh: " + fake + " (không phải ảnh JPEG, PNG, GIF hay WebP)"});
  }
  {
    auto r = req(people(1));
    const std::string png = image("a.png");
    // The same PNG bytes under a `.gif` name: the content is a fine picture, but the name
    // disagrees with it.
    const auto renamed = dir_ / "a.gif";
    std::filesystem::copy_file(png, renamed);
    r.images = {renamed.string()};
    cases.push_back({"a name of another kind", r,
                     "Tệp không dùng được làm ảnh: " + renamed.string() +
                         " (nội dung là ảnh PNG nhưng tên tệp không có đuôi .png)"});
  }
  // An absent, a zero and a negative interval are refused alike once there is more than one round.
  for (std::optional<int64_t> every : {std::optional<int64_t>{}, std::optional<int64_t>{0},
                                       std::optional<int64_t>{-60}}) {
    auto r = req(people(2));
    r.repeat = 3;
    r.repeatEverySecs = every;
    cases.push_back({"rounds without interval", r, "Lặp nhiều lần thì phải đặt khoảng cách giữa các lần"});
  }
  {
    // 3 × 6667 is 20001, one job over the limit.
    auto r = req(people(6667));
    r.repeat = 3;
    r.repeatEverySecs = 86400;
    cases.push_back({"20001 jobs", r,
                     "Quá nhiều lệnh (3 lượt × 6667 người = 20001). Giới hạn 20000 lệnh. Hãy rút ngắn khoảng thời "
                     "gian hoặc giảm số người nhận."});
  }
  {
    // The message shows the rounds after clamping: 1000 × 21 = 21000, not 5000 × 21 = 105000.
    auto r = req(people(21));
    r.repeat = 5000;  // clamped to 1000
    r.repeatEverySecs = 60;
    cases.push_back({"rounds clamped to 1000", r,
                     "Quá nhiều lệnh (1000 lượt × 21 người = 21000). Giới hạn 20000 lệnh. Hãy rút ngắn khoảng "
                     "thời gian hoặc giảm số người nhận."});
  }
  {
    // Explicit start times are not clamped to 1000 rounds; all 6667 count, and 6667 × 3 = 20001 is
    // refused for its size.
    auto r = req(people(3));
    r.roundStarts = std::vector<int64_t>(6667, 100);
    cases.push_back({"explicit rounds count", r,
                     "Quá nhiều lệnh (6667 lượt × 3 người = 20001). Giới hạn 20000 lệnh. Hãy rút ngắn khoảng "
                     "thời gian hoặc giảm số người nhận."});
  }

  // The cases run only now, after all the files they need have been written.
  for (const auto& c : cases) EXPECT_EQ(failure(c.r), c.want) << c.what;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches"), 0);
  EXPECT_EQ(jobs_changed(), 0u);
}

// The link is accepted for what it points to, but the job keeps the path as given and not the
// resolved target.
TEST_F(AddJobsTest, ImageLinkToFilePasses) {
  const std::string target = image("real.jpg");
  const auto link = dir_ / "link.jpg";
  std::filesystem::create_symlink(target, link);
  auto r = req(people(1));
  r.images = {link.string()};
  auto js = run(r);
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0].images, std::vector<std::string>{link.string()});
}

// If the exclusion list cannot be read, the request is refused rather than carried out without it.
TEST_F(AddJobsTest, ExcludedIdsUnreadable) {
  exec("DROP TABLE contacts");
  EXPECT_EQ(failure(req(people(1))), "db: no such table: contacts");
}

TEST_F(AddJobsTest, StoresOnePendingJobPerRecipient) {
  add_contact("acc", "gone", true);
  add_contact("acc", "kept", false);
  add_account("other");
  add_contact("other", "u1", true);  // another account's exclusion does not count

  // Six recipients make five jobs. `gone` is excluded, while `GONE` stays because ids are compared
  // with their case. `u1` appears twice and gets two jobs, so recipients are not merged.
  auto r = req({{"u1", "Lan", "g1", "Nhóm A", std::nullopt},
                who("gone", "Bị loại"),
                who("GONE", "Khác chữ hoa"),
                who("kept", "Giữ"),
                {"u1", "Lan lần hai", "", "", ""},
                {"p:0901234567", "Số", std::nullopt, std::nullopt, "0901234567"}},
               "  Chào {name}\n");
  // Set far from the clock's time, so that the batch name checked below can be seen to use the
  // time of the call and not the run time.
  r.runAt = 5000;
  auto js = run(r);

  ASSERT_EQ(js.size(), 5u);
  const std::vector<std::string> ids = {"u1", "GONE", "kept", "u1", "p:0901234567"};
  std::set<std::string> job_ids;
  for (size_t i = 0; i < js.size(); ++i) {
    const auto& j = js[i];
    EXPECT_EQ(j.targetId, ids[i]);
    EXPECT_EQ(j.accountId, "acc");
    EXPECT_EQ(j.text, "  Chào {name}\n");
    EXPECT_EQ(j.status, "pending");
    EXPECT_EQ(j.attempts, 0);
    EXPECT_EQ(j.createdAt, kJan5At1430);
    EXPECT_FALSE(j.result || j.sentText || j.error || j.sentAt);
    EXPECT_EQ(j.batchId, js[0].batchId);
    EXPECT_TRUE(std::regex_match(j.id, kUuidV4)) << j.id;
    job_ids.insert(j.id);
    // What is returned is what is stored.
    auto s = stored(j.id);
    ASSERT_TRUE(s);
    EXPECT_EQ(db::ordered_json(*s), db::ordered_json(j));
  }
  EXPECT_EQ(job_ids.size(), 5u);
  EXPECT_EQ(js[0].viaGroupId, "g1");
  EXPECT_EQ(js[0].viaGroupName, "Nhóm A");
  EXPECT_EQ(js[3].targetName, "Lan lần hai");
  EXPECT_EQ(js[3].viaGroupId, std::nullopt);  // empty text stored as none
  EXPECT_EQ(js[3].viaGroupName, std::nullopt);
  EXPECT_EQ(js[3].phone, std::nullopt);
  EXPECT_EQ(js[4].phone, "0901234567");

  ASSERT_TRUE(js[0].batchId);
  // A batch id has 32 characters, unlike the 36 of a job id with its dashes.
  EXPECT_EQ(js[0].batchId->size(), 32u);
  // Taken only after the loop, because `stored` takes the guard itself for each job.
  auto lk = state.db();
  auto batch = sending_test::must(db::get_batch(lk.db, *js[0].batchId));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->accountId, "acc");
  EXPECT_EQ(batch->name, "Chào {name} · 05/01 14:30");
  EXPECT_EQ(batch->total, 5);
  EXPECT_EQ(batch->pending, 5);
  EXPECT_EQ(jobs_changed(), 1u);
}

// The flag is stored as true only if it was asked for and there is both text that is not blank and
// at least one image. Otherwise it is stored as false without an error.
TEST_F(AddJobsTest, SplitFlagNeedsTextAndImages) {
  const std::string img = image("a.png");
  struct Case {
    std::string text;
    std::vector<std::string> images;
    std::optional<bool> split;
    bool want;
  } cases[] = {
      {"Xin chào", {img}, true, true},
      {" \n ", {img}, true, false},     // image-only send
      {"Xin chào", {}, true, false},    // text-only send
      {"Xin chào", {img}, false, false},
      {"Xin chào", {img}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = req(people(2), c.text);
    r.images = c.images;
    r.splitImages = c.split;
    for (const auto& j : run(r)) {
      EXPECT_EQ(j.splitImages, c.want) << "[" << c.text << "] " << c.images.size();
      EXPECT_EQ(j.images, c.images);
    }
  }
}

// Blank text is enough when there is an image. It is stored untouched, yet counts as blank for the
// split flag and for the batch name, which falls back to the number of images.
TEST_F(AddJobsTest, BlankTextWithImageKeepsTextAndNamesByImages) {
  auto r = req(people(1), " \r\n \n");
  r.images = {image("a.png")};
  auto js = run(r);
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0].text, " \r\n \n");
  EXPECT_FALSE(js[0].splitImages);
  auto lk = state.db();
  EXPECT_EQ(sending_test::must(db::get_batch(lk.db, *js[0].batchId))->name, "1 ảnh · 05/01 14:30");
}

TEST_F(AddJobsTest, GapsAndJitter) {
  struct Case {
    // Gaps of 0, 1 and below zero become 2, and an absent one becomes 8.
    std::optional<int64_t> gap;
    int64_t want;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {-5, 2}, {3, 3}, {std::nullopt, 8}, {10, 10}};
  for (const auto& c : cases) {
    std::set<int64_t> jitters;
    // Ten requests of 12 jobs give 120 draws for each gap. The widest case, a gap of 10, has just
    // six possible delays, 0 to 5, so each should turn up; the fixture's fixed seed keeps the
    // outcome from varying between runs.
    for (int round = 0; round < 10; ++round) {
      auto r = req(people(12));
      r.runAt = 1000;
      r.gapSecs = c.gap;
      auto times = run_times(run(r));
      std::vector<int64_t> slots;
      for (int64_t i = 0; i < 12; ++i) slots.push_back(1000 + i * c.want);
      expect_slots(times, slots, c.want);
      for (size_t i = 0; i < times.size(); ++i) jitters.insert(times[i] - slots[i]);
    }
    // Every value from 0 to gap / 2 turns up.
    EXPECT_EQ(jitters.size(), static_cast<size_t>(c.want / 2 + 1))
        << "gap " << (c.gap ? std::to_string(*c.gap) : "absent");
  }
}

// Run times before jitter ("slots"), round by round and recipient by recipient;
// sums past the end of time pin there instead of wrapping.
TEST_F(AddJobsTest, RoundsRepeatsAndFarTimes) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::optional<int64_t> none;
  // `slots` lists the expected times for all recipients of the first round, then the second, and
  // so on. Jobs stay in that order even when rounds overlap, as in 500, 508, 504, 512. Explicit
  // starts replace the repeat and interval, and are neither sorted nor freed of duplicates; an
  // empty list counts as absent. In "interval times rounds" the interval is 2^62, so round two
  // starts there, while round three would start at 2^63, one past `kMax`, and is pinned.
  struct Case {
    const char* what;
    size_t recipients;
    std::optional<int64_t> run_at, gap, repeat, every;
    std::optional<std::vector<int64_t>> starts;
    std::vector<int64_t> slots;
  } cases[] = {
      {"one round at the start", 2, 500, none, none, none, {}, {500, 508}},
      {"start defaults to now", 2, none, none, none, none, {}, {kJan5At1430, kJan5At1430 + 8}},
      {"past start kept", 2, 3, none, 1, 0, {}, {3, 11}},
      {"repeat 0 is one round", 2, 500, none, 0, none, {}, {500, 508}},
      {"repeat -3 is one round", 2, 500, none, -3, 60, {}, {500, 508}},
      {"three rounds", 2, 500, none, 3, 3600, {}, {500, 508, 4100, 4108, 7700, 7708}},
      {"overlapping rounds", 2, 500, none, 2, 4, {}, {500, 508, 504, 512}},
      {"explicit starts verbatim", 2, 500, none, 7, 60, std::vector<int64_t>{300, 100, 100},
       {300, 308, 100, 108, 100, 108}},
      {"empty starts are absent", 2, 500, none, 2, 100, std::vector<int64_t>{}, {500, 508, 600, 608}},
      {"huge gap", 3, 10, kMax, none, none, {}, {10, kMax, kMax}},
      {"start at the end", 3, kMax - 1, 8, none, none, {}, {kMax - 1, kMax, kMax}},
      {"huge interval", 3, 10, 2, 3, kMax, {}, {10, 12, 14, kMax, kMax, kMax, kMax, kMax, kMax}},
      {"interval times rounds", 3, 0, 2, 3, kMax / 2 + 1, {},
       {0, 2, 4, kMax / 2 + 1, kMax / 2 + 3, kMax / 2 + 5, kMax, kMax, kMax}},
      {"explicit far start", 3, none, 8, none, none, std::vector<int64_t>{kMax - 5}, {kMax - 5, kMax, kMax}},
      {"far past", 3, kMin, 2, 2, 1, {}, {kMin, kMin + 2, kMin + 4, kMin + 1, kMin + 3, kMin + 5}},
  };
  for (const auto& c : cases) {
    // Names the case in failures reported from inside `expect_slots`, which would otherwise show
    // only that helper's own line.
    SCOPED_TRACE(c.what);
    auto r = req(people(c.recipients));
    r.runAt = c.run_at;
    r.gapSecs = c.gap;
    r.repeat = c.repeat;
    r.repeatEverySecs = c.every;
    r.roundStarts = c.starts;
    auto js = run(r);
    // 8 is the gap used when none is given. Negative gaps need no care here, as `expect_slots`
    // raises small ones to 2.
    expect_slots(run_times(js), c.slots, c.gap.value_or(8));
    // Recipients come in the same order in each round, so the index wraps at their number.
    for (size_t i = 0; i < js.size(); ++i) EXPECT_EQ(js[i].targetId, "u" + std::to_string(i % c.recipients));
  }
}

TEST_F(AddJobsTest, ExactlyTheLimit) {
  // 200 × 100 is exactly 20000 and passes; the refusals above start at 20001.
  auto r = req(people(200));
  r.repeat = 100;
  r.repeatEverySecs = 86400;
  auto js = run(r);
  EXPECT_EQ(js.size(), 20000u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 20000);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT id) FROM jobs"), 20000);
  for (const auto& j : js) ASSERT_TRUE(std::regex_match(j.id, kUuidV4)) << j.id;
  EXPECT_EQ(js[199].targetId, "u199");
  EXPECT_EQ(js[200].targetId, "u0");
}

TEST_F(AddJobsTest, FailureMidwayLeavesNothing) {
  put(job("before", "pending"));
  // Fails on the third recipient, when the batch and two jobs have already been inserted. These
  // must be undone as well, so the inserts share one transaction.
  exec(
      "CREATE TRIGGER boom BEFORE INSERT ON jobs WHEN new.target_id = 'u2' "
      "BEGIN SELECT RAISE(ABORT, 'ổ đĩa đầy'); END;");
  auto out = jobs::add_jobs(state, req(people(5)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "db: ổ đĩa đầy");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 1);  // only the job that was there before
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches"), 0);
  EXPECT_EQ(jobs_changed(), 0u);

  exec("DROP TRIGGER boom");
  // Works only if the failed call left no transaction open. Together with `before` this makes six
  // jobs.
  EXPECT_EQ(run(req(people(5))).size(), 5u);  // the connection is usable again
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 6);
}

// A big batch widens the page cache for its transaction only: the
// connection's own size comes back whether the batch is stored or refused.
TEST_F(AddJobsTest, ABigBatchGivesTheWiderCacheBack) {
  // A negative size is in KiB to SQLite. This value is set by the test, so reading it back shows
  // that the earlier size was restored and not some fixed one.
  exec("PRAGMA cache_size = -1500");
  EXPECT_EQ(run(req(people(3000))).size(), 3000u);
  EXPECT_EQ(scalar("PRAGMA cache_size"), -1500);

  // Fails on the very last job, so the wider cache has been in use for the whole batch when the
  // rollback comes.
  exec(
      "CREATE TRIGGER boom BEFORE INSERT ON jobs WHEN new.target_id = 'u2999' "
      "BEGIN SELECT RAISE(ABORT, 'ổ đĩa đầy'); END;");
  EXPECT_EQ(failure(req(people(3000))), "db: ổ đĩa đầy");
  EXPECT_EQ(scalar("PRAGMA cache_size"), -1500);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 3000);
}

TEST_F(AddJobsTest, BatchInsertFailure) {
  // Without its batch no job may be stored, or the jobs would belong to none.
  exec("CREATE TRIGGER boom BEFORE INSERT ON batches BEGIN SELECT RAISE(ABORT, 'no batches'); END;");
  EXPECT_EQ(failure(req(people(2))), "db: no batches");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
}

// A press's key makes one batch however often its call arrives: a repeat
// answers the first call's jobs, writes nothing and emits nothing.
TEST_F(AddJobsTest, ARequestKeyMakesOneBatch) {
  NewJobs r = req(people(3));
  r.requestKey = "press-1";
  const auto first = run(r);
  ASSERT_EQ(first.size(), 3u);
  const size_t events = jobs_changed();

  // The same request again: the ids must equal the first ones, since new ids would mean that new
  // jobs had been made.
  const auto again = run(r);
  ASSERT_EQ(again.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again[i].id, first[i].id);
    EXPECT_EQ(again[i].targetId, first[i].targetId);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches"), 1);
  EXPECT_EQ(jobs_changed(), events);

  // Another press, or a call without a key, is a batch of its own.
  r.requestKey = "press-2";
  run(r);
  r.requestKey.reset();
  run(r);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches"), 3);
}

// A refused call wrote nothing: its key stays free for the same press.
TEST_F(AddJobsTest, ARefusedKeyedCallLeavesTheKeyFree) {
  exec("CREATE TRIGGER boom BEFORE INSERT ON batches BEGIN SELECT RAISE(ABORT, 'no batches'); END;");
  NewJobs r = req(people(2));
  r.requestKey = "press";
  EXPECT_EQ(failure(r), "db: no batches");
  exec("DROP TRIGGER boom");
  // The first call after the failure stores the batch under the key, and the second only answers
  // with it, so two jobs remain and not four.
  EXPECT_EQ(run(r).size(), 2u);
  EXPECT_EQ(run(r).size(), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 2);
}

// Calls with one key arriving at once still make one batch.
TEST_F(AddJobsTest, OneKeyAtOnceMakesOneBatch) {
  NewJobs r = req(people(500));
  r.requestKey = "double-click";
  std::vector<std::thread> calls;
  // Sized before the threads start, so each writes its own element and the vector never moves
  // under them.
  std::vector<size_t> sizes(4);
  for (size_t i = 0; i < sizes.size(); ++i)
    calls.emplace_back([&, i] {
      auto out = jobs::add_jobs(state, r);
      sizes[i] = out ? out->size() : 0;
    });
  // The threads refer to `r` and `sizes` on this stack, so they must end before the results are
  // read.
  for (auto& t : calls) t.join();
  for (size_t n : sizes) EXPECT_EQ(n, 500u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batches"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 500);
}

// Needs no fixture, since the time is passed in. A given name is trimmed and used alone, without a
// date; a blank one counts as absent. Then the first line of the text that is not blank is trimmed
// and used, cut to 40 characters with an ellipsis if longer, and a text without such a line gives
// way to the image count. The limit counts characters, not bytes: `forty` is longer than 40 bytes
// in UTF-8 and is kept whole.
TEST(BatchName, Forms) {
  const std::string forty = "Xin chào các bạn thân mến của tôi ơi!!!!";  // 40 characters with diacritics
  struct Case {
    std::optional<std::string> given;
    std::string text;
    size_t images;
    std::string want;
  } cases[] = {
      {"  Khuyến mãi  ", "x", 0, "Khuyến mãi"},
      {"\xC2\xA0\t ", "Dòng đầu", 0, "Dòng đầu · 05/01 14:30"},
      {std::nullopt, forty, 0, forty + " · 05/01 14:30"},
      {std::nullopt, forty + "à", 0, forty + "… · 05/01 14:30"},
      {std::nullopt, "\n  \r\n\t\n  Dòng thật  \r\nsau", 0, "Dòng thật · 05/01 14:30"},
      {std::nullopt, "   " + forty + "   ", 0, forty + " · 05/01 14:30"},
      {std::nullopt, "", 3, "3 ảnh · 05/01 14:30"},
      {std::nullopt, " \r\n\n ", 1, "1 ảnh · 05/01 14:30"},
      {std::nullopt, "cuối không xuống dòng", 0, "cuối không xuống dòng · 05/01 14:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::batch_name(c.given, c.text, c.images, kJan5At1430), c.want) << c.text;
  // Hours and days with two digits, at UTC+7 whatever the machine's zone.
  EXPECT_EQ(jobs::batch_name(std::nullopt, "a", 0, 1735664400 + 3 * 3600 + 5 * 60), "a · 01/01 03:05");
}

}  // namespace
