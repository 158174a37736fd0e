// The update check's timing, texts, log lines and events, and the install
// command's progress and outcome, over a fake updater service on virtual time.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/config.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "update/updater.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Drives the update check and the install command against a scripted fake service, with time moved
// by hand on a virtual clock. A test stores a Plan in FakeService; the code under test obtains a
// FakeUpdater from it, whose check turns the plan into a failure, no update or a FakeUpdate that
// replays download pieces. Coroutines run on the runtime's threads while the test thread asserts,
// so the service's counters sit behind a mutex and results are polled in real time with
// eventually. A test waits until a coroutine is sleeping before it advances the clock, since a
// sleep begun after the advance would get a later deadline.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The limit is tested only after the predicate has failed, so the predicate runs at least
    // once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct FakeRelease {
  std::string version = "9.1.0";
  std::optional<std::string> notes;
  std::optional<updater::PubDate> date;
  // Each pair is a piece's length and the total length, or nullopt when the download gives no
  // length.
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> pieces;
  // The default value stands for success, so a test sets this only to make the install fail.
  Result<void> install_result;
};

// What the next check answers: a release, none, or a failure text.
struct Plan {
  // Tests fill Plan by position, so the field order matters. The fields are also consulted in this
  // order: a failure to obtain the updater wins over a check failure, which wins over a release.
  std::optional<std::string> obtain_failure;
  std::optional<std::string> check_failure;
  std::optional<FakeRelease> release;
  // Zero skips the sleep altogether, so the check adds no sleeper to the virtual clock.
  std::chrono::milliseconds check_takes{0};
};

// FakeUpdate and FakeService refer to each other, so bodies that touch the service's members come
// after both classes are complete.
class FakeService;

class FakeUpdate final : public updater::Update {
 public:
  FakeUpdate(FakeService& s, FakeRelease r) : svc_(s), r_(std::move(r)) {}
  std::string version() const override { return r_.version; }
  std::optional<std::string> notes() const override { return r_.notes; }
  std::optional<updater::PubDate> date() const override { return r_.date; }
  runtime::Task<Result<void>> download_and_install(updater::Chunk on_chunk) override;

 private:
  FakeService& svc_;
  FakeRelease r_;
};

class FakeService final : public updater::Service {
 public:
  explicit FakeService(runtime::Clock& clock) : clock_(clock) {}
  Result<std::unique_ptr<updater::Updater>> updater() override;

  // Guards the plan, the counters and check_ends, which runtime threads change during a check or
  // install.
  std::mutex mu;
  Plan plan;
  int checks = 0;
  int installs = 0;
  std::vector<int64_t> check_ends;  // virtual ms at the end of each check

  runtime::Clock& clock_;
};

class FakeUpdater final : public updater::Updater {
 public:
  explicit FakeUpdater(FakeService& s) : svc_(s) {}
  runtime::Task<updater::Found> check() override {
    // The plan is copied so that the mutex is not held across the co_await below. A plan set while
    // this check sleeps therefore affects only the next one.
    Plan p;
    {
      std::lock_guard<std::mutex> l(svc_.mu);
      p = svc_.plan;
    }
    if (p.check_takes.count() > 0) co_await svc_.clock_.sleep(p.check_takes);
    std::lock_guard<std::mutex> l(svc_.mu);
    // Counted after the sleep, so a check still in progress does not show in checks().
    ++svc_.checks;
    svc_.check_ends.push_back(svc_.clock_.now_ms());
    if (p.check_failure) co_return updater::Found(err(*p.check_failure));
    // A null pointer inside a successful result means that there is no update, as distinct from an
    // error.
    if (!p.release) co_return updater::Found(std::unique_ptr<updater::Update>());
    co_return updater::Found(std::unique_ptr<updater::Update>(std::make_unique<FakeUpdate>(svc_, *p.release)));
  }

 private:
  FakeService& svc_;
};

Result<std::unique_ptr<updater::Updater>> FakeService::updater() {
  std::lock_guard<std::mutex> l(mu);
  // This failure comes before any updater exists, so it does not raise the check count.
  if (plan.obtain_failure) return err(*plan.obtain_failure);
  return std::unique_ptr<updater::Updater>(std::make_unique<FakeUpdater>(*this));
}

runtime::Task<Result<void>> FakeUpdate::download_and_install(updater::Chunk on_chunk) {
  {
    std::lock_guard<std::mutex> l(svc_.mu);
    ++svc_.installs;
  }
  // The pieces are reported even when install_result is an error, which lets a test see progress
  // followed by a failure.
  for (auto [len, total] : r_.pieces) on_chunk(len, total);
  co_return r_.install_result;
}

struct UpdaterTest : ::testing::Test {
  UpdaterTest() { updater::set_service(svc); }
  // The startup check loops without end, so the runtime is stopped before the service is withdrawn
  // and before the members its coroutines use are destroyed.
  ~UpdaterTest() override {
    rt.stop();
    updater::set_service(nullptr);
  }

  // The result boxed: the completion wants a default-constructible value.
  template <class T>
  static runtime::Task<std::optional<T>> boxed(runtime::Task<T> t) {
    co_return co_await std::move(t);
  }

  // Runs a task on the runtime and blocks the test thread for its result; an exception is rethrown
  // from get(). It suits only tasks that finish without the clock being advanced, because a task
  // sleeping on virtual time would never complete here.
  template <class T>
  T run(runtime::Task<T> t) {
    std::promise<T> p;
    auto fut = p.get_future();
    asio::co_spawn(rt.executor(), boxed(std::move(t)), [&p](std::exception_ptr e, std::optional<T> v) {
      if (e)
        p.set_exception(e);
      else
        p.set_value(std::move(*v));
    });
    return fut.get();
  }

  void set(Plan p) {
    std::lock_guard<std::mutex> l(svc->mu);
    svc->plan = std::move(p);
  }
  int checks() {
    std::lock_guard<std::mutex> l(svc->mu);
    return svc->checks;
  }

  // The declaration order matters: state is built from the shell, runtime, clock and random
  // source, and svc takes the clock.
  testing_support::FakeShell shell;
  runtime::Runtime rt{2};
  runtime::VirtualClock clock;
  runtime::SeededRandom random{7};
  AppState state{shell, rt, clock, random, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)};
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>(clock);
};

// Expected both in the log and as a command's error, for failures starting "Could not fetch a
// valid release JSON" whatever tail follows.
const std::string kManifestMissing =
    "Máy chủ chưa đăng thông tin bản mới (latest.json). Bạn đang dùng bản mới nhất hiện có.";

TEST_F(UpdaterTest, FirstCheckAfterTwentySecondsThenADayAfterEachCheckEnds) {
  testing_support::LogCapture logs;
  set(Plan{std::nullopt, std::nullopt, std::nullopt, 3s});  // none; each check takes 3 s
  int64_t start = clock.now_ms();
  updater::spawn_startup_check(state);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(clock.next_deadline(), start + 20'000);
  clock.advance(19'999ms);
  clock.advance(1ms);
  // The check itself sleeps 3 s on the clock.
  ASSERT_TRUE(eventually([&] { return clock.next_deadline() == start + 23'000; }));
  // The check began at 20,000 ms and sleeps until 23,000, and the fake counts it only after that
  // sleep.
  EXPECT_EQ(checks(), 0);
  clock.advance(3s);
  ASSERT_TRUE(eventually([&] { return checks() == 1; }));
  // The day runs from the end of the check at 23,000 ms, not from its start at 20,000.
  ASSERT_TRUE(eventually([&] { return clock.next_deadline() == start + 23'000 + 86'400'000; }));
  EXPECT_NE(logs.text().find("no update"), std::string::npos);
  clock.advance(86'399'999ms);
  // An event that must not happen cannot be polled for, so the threads get a short real pause in
  // which a premature check would show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(checks(), 1);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return clock.next_deadline() == start + 23'000 + 86'400'000 + 3'000; }));
  clock.advance(3s);
  ASSERT_TRUE(eventually([&] { return checks() == 2; }));
  std::lock_guard<std::mutex> l(svc->mu);
  // The ends lie a day plus 3 s apart, because the wait starts at the first end and the second
  // check takes its own 3 s.
  EXPECT_EQ(svc->check_ends[1] - svc->check_ends[0], 86'400'000 + 3'000);
}

TEST_F(UpdaterTest, BackgroundCheckLogsEachOutcomeAndRetriesOnlyADayLater) {
  testing_support::LogCapture logs;
  set(Plan{std::nullopt, "Could not fetch a valid release JSON from the update server (HTTP 404)", std::nullopt, 0ms});
  updater::spawn_startup_check(state);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(20s);
  ASSERT_TRUE(eventually([&] { return checks() == 1; }));
  ASSERT_TRUE(eventually([&] { return logs.text().find(kManifestMissing) != std::string::npos; }));
  std::string text = logs.text();
  EXPECT_NE(text.find("[vireolan_lib::updater] [warning] " + kManifestMissing), std::string::npos) << text;
  EXPECT_TRUE(shell.events_named("update-available").empty());

  // A failure is not retried early.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // One second short of a day; the 1 s advance further down completes the 86,400 and triggers the
  // next check with the new plan.
  clock.advance(86'399s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(checks(), 1);

  // An update: logged and announced with the four keys.
  FakeRelease rel;
  rel.version = "9.1.0";
  set(Plan{std::nullopt, std::nullopt, rel, 0ms});
  clock.advance(1s);
  // The fake's counter rises before its caller handles the result, so the event itself is awaited
  // rather than the count.
  ASSERT_TRUE(eventually([&] { return shell.events_named("update-available").size() == 1; }));
  auto ev = shell.events_named("update-available")[0].payload;
  // Json keeps insertion order, so comparing dumps also fixes the order of the keys. Missing notes
  // and date appear as null instead of being left out.
  EXPECT_EQ(ev.dump(), Json({{"version", "9.1.0"}, {"current", updater::current_version()}, {"notes", nullptr},
                             {"date", nullptr}})
                           .dump());
  ASSERT_TRUE(eventually([&] { return logs.text().find("update available: 9.1.0") != std::string::npos; }));

  // The updater cannot be obtained: its own text, alone.
  set(Plan{"địa chỉ máy chủ cập nhật: hỏng", std::nullopt, std::nullopt, 0ms});
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(86'400s);
  // The level tag directly before the text shows that no prefix was added to it.
  ASSERT_TRUE(eventually(
      [&] { return logs.text().find("[warning] địa chỉ máy chủ cập nhật: hỏng") != std::string::npos; }));
}

TEST_F(UpdaterTest, CheckUpdateTexts) {
  struct Case {
    Plan plan;
    // The error expected from both check_update and install_update under this plan.
    std::string text;
  } cases[] = {
      {{std::nullopt, "Could not fetch a valid release JSON (HTTP 404)", std::nullopt, 0ms}, kManifestMissing},
      {{std::nullopt, "không kết nối được máy chủ cập nhật: Could not resolve host: capnhat.vireolan.org", std::nullopt,
        0ms},
       "Kiểm tra bản mới thất bại: không kết nối được máy chủ cập nhật, hãy kiểm tra mạng rồi thử lại "
       "(Could not resolve host: capnhat.vireolan.org)"},
      {{std::nullopt, "thông tin phát hành có số phiên bản không hợp lệ", std::nullopt, 0ms},
       "Kiểm tra bản mới thất bại: thông tin phát hành có số phiên bản không hợp lệ"},
      // Case matters: only the exact text means a missing manifest.
      {{std::nullopt, "could not fetch a valid release json", std::nullopt, 0ms},
       "Kiểm tra bản mới thất bại: could not fetch a valid release json"},
      {{"the updater is not available", std::nullopt, std::nullopt, 0ms}, "the updater is not available"},
  };
  testing_support::LogCapture logs;
  for (auto& c : cases) {
    set(c.plan);
    auto r = run(updater::check_update(state));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // Installing performs its own check, so the same plan gives the same text.
    r = run(updater::install_update(state));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_TRUE(shell.events_named("update-available").empty());
  // The command logs nothing of its own.
  EXPECT_EQ(logs.text().find(kManifestMissing), std::string::npos);
}

TEST_F(UpdaterTest, CheckUpdateAnswersNullOrTheRecordItAnnounces) {
  set(Plan{});
  auto none = run(updater::check_update(state));
  ASSERT_TRUE(none.ok());
  // Finding no update is a success with a null value here, whereas install_update reports it as an
  // error.
  EXPECT_TRUE(none->is_null());
  EXPECT_TRUE(shell.events_named("update-available").empty());

  FakeRelease rel;
  rel.version = "9.1.0-beta.2";
  rel.notes = "Sửa lỗi gửi tin";
  // The written form drops the hour's leading zero and keeps at least one fraction digit:
  // 09:05:00Z becomes 9:05:00.0 +00:00:00.
  rel.date = updater::parse_pub_date("2025-03-07T09:05:00Z");
  set(Plan{std::nullopt, std::nullopt, rel, 0ms});
  auto found = run(updater::check_update(state));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->dump(), Json({{"version", "9.1.0-beta.2"},
                                 {"current", updater::current_version()},
                                 {"notes", "Sửa lỗi gửi tin"},
                                 {"date", "2025-03-07 9:05:00.0 +00:00:00"}})
                               .dump());
  auto events = shell.events_named("update-available");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), found->dump());
}

TEST_F(UpdaterTest, InstallWithoutUpdateSaysSoAndInstallsNothing) {
  set(Plan{});
  auto r = run(updater::install_update(state));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Không có bản mới");
  EXPECT_EQ(svc->installs, 0);
  EXPECT_EQ(shell.restart_calls.load(), 0);
}

TEST_F(UpdaterTest, InstallProgressCountsPiecesWithAndWithoutALength) {
  for (std::optional<uint64_t> total : {std::optional<uint64_t>(30), std::optional<uint64_t>()}) {
    // Events from the previous round are dropped so that the indexes below start at zero again.
    shell.events.clear();
    FakeRelease rel;
    rel.pieces = {{10, total}, {15, total}, {5, total}};
    // A failing install also ends the command before the sleeps that follow a successful one, so
    // run() can return.
    rel.install_result = err("chữ ký gói không khớp");
    set(Plan{std::nullopt, std::nullopt, rel, 0ms});
    auto r = run(updater::install_update(state));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cài bản mới: chữ ký gói không khớp");
    auto ev = shell.events_named("update-progress");
    ASSERT_EQ(ev.size(), 3u);
    Json t = total ? Json(*total) : Json(nullptr);
    // Each event carries the running sum, not the piece's size: 10, then 10 + 15 = 25, then 25 + 5
    // = 30.
    EXPECT_EQ(ev[0].payload.dump(), Json({{"downloaded", 10}, {"total", t}}).dump());
    EXPECT_EQ(ev[1].payload.dump(), Json({{"downloaded", 25}, {"total", t}}).dump());
    EXPECT_EQ(ev[2].payload.dump(), Json({{"downloaded", 30}, {"total", t}}).dump());
  }
  // A failed install restarts nothing; each install found its update afresh.
  EXPECT_EQ(shell.restart_calls.load(), 0);
  EXPECT_EQ(checks(), 2);
}

TEST_F(UpdaterTest, SuccessfulInstallRestartsAndOnlyAnswersWhenTheRestartNeverCame) {
  FakeRelease rel;
  rel.pieces = {{4, 4}};
  set(Plan{std::nullopt, std::nullopt, rel, 0ms});
  // The command sleeps on the virtual clock after installing, so it is spawned by hand and leaves
  // this thread free to advance time.
  std::promise<Result<Json>> p;
  auto fut = p.get_future();
  asio::co_spawn(rt.executor(), boxed(updater::install_update(state)),
                 [&p](std::exception_ptr, std::optional<Result<Json>> v) { p.set_value(std::move(*v)); });
  // The finished download is shown for a moment first.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(shell.restart_calls.load(), 0);
  // Read while the command is in its first sleep, so both later deadlines can be measured from it.
  const int64_t installed_at = clock.now_ms();
  clock.advance(updater::kShownBeforeRestart);
  ASSERT_TRUE(eventually([&] { return shell.restart_calls.load() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return clock.sleeps_until(installed_at + std::chrono::milliseconds(updater::kShownBeforeRestart + updater::kRestartWait).count());
  }));
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);  // no answer
  // The fake shell records the restart but the process lives on, so once this wait runs out the
  // command answers with an error.
  clock.advance(updater::kRestartWait);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Đã cài bản mới nhưng không tự khởi động lại được; hãy đóng và mở lại ứng dụng");
}

TEST(PubDate, ParsesRfc3339AndWritesTheRecordForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-03-07T09:05:00Z", "2025-03-07 9:05:00.0 +00:00:00"},
      {"2025-03-07T19:05:09.250Z", "2025-03-07 19:05:09.25 +00:00:00"},
      {"2024-02-29T00:00:00.000000001+07:00", "2024-02-29 0:00:00.000000001 +07:00:00"},
      {"2025-12-31t23:59:59.5-05:30", "2025-12-31 23:59:59.5 -05:30:00"},
  };
  // Trailing zeros of the fraction are trimmed (.250 becomes .25), nanoseconds survive, the given
  // offset is kept rather than converted to UTC, and a lowercase t is accepted.
  for (auto& c : cases) {
    auto d = updater::parse_pub_date(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(updater::format_date(*d), c.out);
  }
  // Rejected in turn: empty text, a date alone, 29 February in a non-leap year, hour 24, no
  // offset, an offset without a colon, trailing text, and a point without digits.
  for (const char* bad : {"", "2025-03-07", "2025-02-29T00:00:00Z", "2025-03-07T24:00:00Z", "2025-03-07T09:05:00",
                          "2025-03-07T09:05:00+0700", "2025-03-07T09:05:00Zjunk", "2025-03-07T09:05:00.Z"})
    EXPECT_FALSE(updater::parse_pub_date(bad)) << bad;
}

}  // namespace
