/*
 * Tests the bridge that runs method calls inside an account's web view and pairs each page answer
 * with the call that waits for it. A test starts a call on the worker; the fake shell's
 * `on_evaluate` turns the script into a `PageCall`, records it and lets `page` answer, and the
 * `bridge_result` command carries that answer back until the call's future is ready. In the
 * fixture tests time moves only through `clock.advance`, so a test must first see the call asleep
 * in `clock.sleepers()` and only then advance. The shell calls back on other threads, so recorded
 * calls, evaluations and log lines are read under their locks. The last test leaves the fixture
 * and races a real clock against answering threads.
 */
#include "bridge/bridge.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"
#include "base/origin.h"
#include "support/fake_page.h"
#include "support/fake_shell.h"

using namespace std::chrono_literals;
using bridge::Json;
using testing_support::FakeShell;
using testing_support::PageCall;

namespace {

// The seconds in the text are whole and rounded down, so limits of 1000 ms and 1500 ms both end
// with this same string.
const std::string kTimeout1s =
    "Bridge không trả lời sau 1s (method status). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập.";

// Both parameters are taken by value so that they live in the coroutine frame after `start` has
// returned. If the frame is destroyed unfinished, the promise goes with it and the future throws
// `broken_promise` instead of blocking forever.
template <class T>
runtime::Task<void> fulfil(runtime::Task<T> t, std::shared_ptr<std::promise<T>> p) {
  try {
    p->set_value(co_await std::move(t));
  } catch (...) {
    // Carries an exception over to the test thread, where `f.get()` throws it again; uncaught
    // here, it would end in the worker.
    p->set_exception(std::current_exception());
  }
}

// Gives back a future without waiting for the task. The call may not have reached the page yet
// when this returns, which is why tests poll with `eventually` before they answer it or move the
// clock.
template <class T>
std::future<T> start(runtime::Runtime& rt, runtime::Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  runtime::spawn(rt.executor(), fulfil(std::move(t), p));
  return f;
}

// Polls every millisecond of real time, not of the virtual clock. The condition is tested before
// the deadline, so one that already holds costs no sleep. Running out of time only returns false,
// so the caller has to check the result. The predicate runs on the test thread and must take the
// locks its data needs.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Bounds the wait in real time, so a call that never ends becomes an exception and a failed test,
// not a hung run. Reading consumes the future: each one can go through here once.
template <class T>
T get(std::future<T>& f) {
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("call did not finish");
  return f.get();
}

// Captures log lines as "level target: text".
class Lines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the sink's own mutex, because workers may still be logging while the
  // test looks through the lines.
  std::vector<std::string> all() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  // Counts lines, not occurrences, over all that was captured since the sink was added. Expected
  // counts in a test are therefore running totals: 1 after the first matching event, 2 after the
  // second.
  size_t count_containing(const std::string& s) {
    size_t n = 0;
    for (const auto& l : all()) n += l.find(s) != std::string::npos;
    return n;
  }

 protected:
  // `base_sink` calls this with `mutex_` held, so locking it here again would deadlock. The
  // message only refers to the logger name and payload, hence the copies into strings.
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(m.level).data()) + " " +
                     std::string(m.logger_name.data(), m.logger_name.size()) + ": " +
                     std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Ties the sink to a scope: the destructor removes it even when an `ASSERT_` leaves the test
// early, so later tests do not write into it.
struct LogCapture {
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  LogCapture() { logging::add_sink(lines); }
  ~LogCapture() { logging::remove_sink(lines); }
};

// A shell that holds the evaluation verdict until the test gives it.
class DeferredShell : public FakeShell {
 public:
  // Records the script and returns without a verdict. `on_evaluate` is not run here, so no page
  // ever sees or answers these calls. One verdict is held at a time; a newer evaluation replaces
  // it.
  void evaluate(const std::string& label, const std::string& script,
                std::function<void(Result<void>)> done) override {
    std::lock_guard lk(mu);
    evals.push_back({label, script});
    pending_done = std::move(done);
  }
  // The verdict callback of the evaluation under way (waits for it to arrive).
  std::function<void(Result<void>)> take_verdict() {
    // The lock is taken anew for each poll, so that `evaluate` on the worker can get in between.
    // If nothing arrives within the limit, the function handed back is empty and must be tested
    // before it is called.
    eventually([&] {
      std::lock_guard lk(mu);
      return bool(pending_done);
    });
    std::lock_guard lk(mu);
    return std::move(pending_done);
  }
  // Guarded by `mu`. Destroying the taken callback without calling it is itself a case: the bridge
  // must notice the dropped verdict.
  std::function<void(Result<void>)> pending_done;
};

// Every test gets a fresh shell, clock, bridge and worker, with a window for account A already
// open. A test that declares a shell and a bridge of its own has them destroyed before the
// fixture's `rt`, so calls on them must be over before the test body ends.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { wire(sh); }

  // Plays the page side for the shell given. Commands go to the fixture's `br` whichever shell is
  // wired, so a test with its own `Bridge` cannot answer its calls through this handler.
  void wire(FakeShell& s) {
    // `br` is dereferenced at each command, so no page command may arrive once a test has reset
    // it.
    s.set_command_handler([this](const shell::Caller& c, const std::string& cmd, Json args, shell::Reply reply) {
      // The caller comes from the shell and not from the arguments, so a page cannot name another
      // view as the sender. For a press, a missing token or id turns into an empty string.
      if (cmd == "bridge_result")
        reply(true, bridge::bridge_result(*br, c, args));
      else if (cmd == "bridge_pressing")
        reply(true, bridge::bridge_pressing(*br, c.label, args.value("token", std::string()),
                                            args.value("id", std::string())));
      else
        reply(false, "unknown command");
    });
    s.on_evaluate = [this](const std::string& label, const std::string& script) {
      auto call = testing_support::parse_call(label, script);
      // A script that does not parse as a call is neither recorded nor answered, which keeps
      // `calls` to bridge calls.
      if (!call) return;
      std::function<void(const PageCall&)> p;
      {
        // `page` is copied under the lock and run after it is released: the callback leads back
        // into the bridge, and `mu` is not recursive. With no `page` set the call is only recorded
        // and stays open for the test to answer by hand.
        std::lock_guard lk(mu);
        calls.push_back(*call);
        p = page;
      }
      if (p) p(*call);
    };
    open(s, "A");
  }

  // The address matters as much as the label: the bridge refuses to send a call into a view whose
  // page is not on a configured site.
  static void open(FakeShell& s, const std::string& account) {
    shell::ViewSpec v;
    v.label = bridge::window_label(account);
    v.url = "https://chat.zalo.me/";
    ASSERT_TRUE(s.create_view(v).ok());
  }

  // Sets the answer for calls evaluated from now on, so it has to come before the call is started.
  // The answer is sent from inside `on_evaluate` and through `sh`, not through a shell the test
  // made itself.
  void answer_with(bool ok, Json data) {
    std::lock_guard lk(mu);
    page = [this, ok, data](const PageCall& c) { testing_support::answer_call(sh, c, ok, data); };
  }

  // With `page` unset the future stays open until the test answers the recorded call, advances the
  // clock past the limit, fails the view or drops the bridge.
  std::future<Result<Json>> call(const std::string& account, const std::string& method, Json params,
                                 std::chrono::milliseconds limit) {
    return start(rt, br->call(account, method, std::move(params), limit));
  }

  // A copy in order of evaluation, so a test can loop over it and answer calls while new ones are
  // being recorded.
  std::vector<PageCall> seen() {
    std::lock_guard lk(mu);
    return calls;
  }

  FakeShell sh;
  runtime::VirtualClock clock;
  // Held by pointer so that a test can destroy the bridge while a call is waiting. It is built
  // from `sh` and `clock`, which are therefore declared before it.
  std::unique_ptr<bridge::Bridge> br = std::make_unique<bridge::Bridge>(sh, clock);
  // Guards `calls` and `page`, which the worker and the test thread both use. The shell's own
  // `sh.mu` guards `evals`, `urls` and `eval_failure`.
  std::mutex mu;
  std::vector<PageCall> calls;
  std::function<void(const PageCall&)> page;
  // One worker: the virtual clock can lose a wake-up when the sleeper and the
  // thread advancing it race on two workers. Last: its tasks go before what they use.
  runtime::Runtime rt{1};
};

TEST_F(BridgeTest, CallIsAnsweredThroughTheExpression) {
  answer_with(true, Json{{"sent", true}});
  // Quotes, a script end tag and a line separator must reach the page as data, not code.
  Json params = {{"text", "a\"); alert(1); (\"</script>\u2028"}, {"n", 3}};
  auto f = call("A", "send\"Message", params, 120s);
  auto r = get(f);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"sent":true})");
  EXPECT_EQ(br->pending(), 0u);

  auto c = seen();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].label, "zalo-A");
  EXPECT_EQ(c[0].method, "send\"Message");
  EXPECT_EQ(c[0].params, params);
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(c[0].id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::lock_guard lk(sh.mu);
  // Method and parameters both go in as JSON literals, so the quote in the method name arrives as
  // `\"` and cannot close the string. A page without `window.__za` returns silently, which the
  // caller sees only as a time-out.
  EXPECT_EQ(sh.evals.back().script,
            "(function(){ if(!window.__za){ return; } window.__za.__handle(\"" + c[0].id +
                "\", \"send\\\"Message\", {\"text\":\"a\\\"); alert(1); (\\\"</script>\u2028\",\"n\":3}); })();");
}

// A string failure is passed on bare, other failure data as compact JSON. The text is held to 4096
// bytes without splitting a character: 4095 y's plus the two-byte é make 4097 bytes, so the cut
// falls at 4095 and the full size is appended. In the object case `{"big":"` takes 8 bytes, which
// leaves 4088 z's, and the total is 8 + 5000 + 2 = 5010. Tabs and carriage returns become spaces,
// line feeds stay.
TEST_F(BridgeTest, AnswersBecomeResultsOrFailureTexts) {
  struct Case {
    bool ok;
    Json data;
    bool want_ok;
    std::string want;  // result as compact JSON, or the failure text
  } cases[] = {
      {true, nullptr, true, "null"},
      {true, "pong", true, "\"pong\""},
      {true, Json::array({1, 2}), true, "[1,2]"},
      {false, "Không tìm thấy cuộc trò chuyện", false, "Không tìm thấy cuộc trò chuyện"},
      {false, Json{{"code", 7}, {"why", "x"}}, false, R"({"code":7,"why":"x"})"},
      {false, nullptr, false, "null"},
      {false, 42, false, "42"},
      // A page's failure text becomes a stored error and log lines: kept to
      // a sane length, its lines kept.
      {false, "dòng một\n• bước: hai\tba\r", false, "dòng một\n• bước: hai ba "},
      {false, std::string(1 << 20, 'x'), false, std::string(4096, 'x') + "… (1048576 bytes)"},
      {false, std::string(4095, 'y') + "é", false, std::string(4095, 'y') + "… (4097 bytes)"},
      {false, Json{{"big", std::string(5000, 'z')}}, false, R"({"big":")" + std::string(4088, 'z') + "… (5010 bytes)"},
  };
  // The clock is not moved in this loop, so the 3 s limit cannot run out and every result comes
  // from the page's answer.
  for (const auto& c : cases) {
    answer_with(c.ok, c.data);
    auto f = call("A", "status", nullptr, 3s);
    SCOPED_TRACE(c.data.dump());
    auto r = get(f);
    ASSERT_EQ(r.ok(), c.want_ok) << c.data.dump();
    EXPECT_EQ(r.ok() ? r->dump() : r.error(), c.want) << c.data.dump();
    if (!r.ok()) EXPECT_EQ(r.kind(), Fail::PageError);
  }
  EXPECT_EQ(br->pending(), 0u);
}

TEST_F(BridgeTest, TimeOutNamesWholeSecondsAndMethodAndDropsTheLateAnswer) {
  LogCapture log;
  auto f = call("A", "status", nullptr, 1500ms);
  // The deadline is counted from the moment the call goes to sleep. Advancing earlier would put it
  // 1500 ms after the new time, and the steps below would miss it.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // One millisecond short of the limit the call must still be asleep and registered; the next
  // single millisecond ends it.
  clock.advance(1499ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(br->pending(), 1u);
  clock.advance(1ms);
  auto r = get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kTimeout1s);
  EXPECT_EQ(r.kind(), Fail::TimedOut);
  EXPECT_EQ(br->pending(), 0u);

  auto late = seen().at(0);
  // The time-out has already removed the id, so the answer finds no call and only leaves a warning
  // in the log.
  EXPECT_TRUE(testing_support::answer_call(sh, late, true, "pong").ok);  // the command still answers (null)
  EXPECT_EQ(log.lines->count_containing("warning vireolan_lib::accounts: bridge_result for unknown id " + late.id), 1u);
}

TEST_F(BridgeTest, TheLimitCoversTheEnginesAcceptanceToo) {
  // An engine that never takes the script (a stuck web process) still ends the call.
  DeferredShell slow;
  wire(slow);
  // A bridge of its own on the deferring shell; the fixture's `br` takes no part in these calls.
  bridge::Bridge b(slow, clock);
  auto f = start(rt, b.call("A", "status", nullptr, 1s));
  auto done = slow.take_verdict();
  ASSERT_TRUE(done);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // At 999 ms nothing may have ended, at 1000 ms the call fails although the engine has not given
  // its verdict.
  clock.advance(999ms);
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  clock.advance(1ms);
  auto r = get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kTimeout1s);
  EXPECT_EQ(r.kind(), Fail::TimedOut);
  EXPECT_EQ(b.pending(), 0u);
  done(Result<void>());  // taken at last: changes nothing

  // Accepted late, the answer has what is left of the same limit.
  auto g = start(rt, b.call("A", "status", nullptr, 1s));
  auto later = slow.take_verdict();
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // 600 ms are used up before acceptance, so 400 ms remain: 399 ms more leave the call waiting and
  // one more ends it. A limit restarted at acceptance would run to 1600 ms and fail this check.
  clock.advance(600ms);
  later(Result<void>());
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(399ms);
  EXPECT_EQ(g.wait_for(0ms), std::future_status::timeout);
  clock.advance(1ms);
  auto rg = get(g);
  ASSERT_FALSE(rg.ok());
  EXPECT_EQ(rg.error(), kTimeout1s);
}

TEST_F(BridgeTest, PressIsAllowedOnlyForALiveCallOfItsViewOnceTheMarkIsStored) {
  open(sh, "B");
  // Atomic because the bridge may run `mark` on another thread than the one that reads the
  // counter. The bridge asks `mark` before it grants a press, and its false result means no.
  std::atomic<int> marks{0};
  std::atomic<bool> store_ok{true};
  auto mark = [&] {
    marks.fetch_add(1);
    return store_ok.load();
  };
  // `page` is unset, so the call stays live while the presses below are tried against it.
  auto f = start(rt, br->call_pressing("A", "sendMessage", nullptr, 5s, mark));
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  const PageCall c = seen().at(0);
  // Another view, or no token: refused, nothing marked.
  PageCall other = c;
  other.label = bridge::window_label("B");
  EXPECT_EQ(testing_support::press_call(sh, other).value, false);
  // Calls the function directly, since the wired handler would turn a missing token into an empty
  // string and never pass `nullopt`.
  EXPECT_EQ(bridge::bridge_pressing(*br, c.label, std::nullopt, c.id), false);
  EXPECT_EQ(marks.load(), 0);
  // A mark that cannot be stored: no press.
  store_ok = false;
  EXPECT_EQ(testing_support::press_call(sh, c).value, false);
  store_ok = true;
  EXPECT_EQ(testing_support::press_call(sh, c).value, true);
  // One run of `mark` for the store that failed and one for the store that worked; the two refused
  // requests before them never reached it.
  EXPECT_EQ(marks.load(), 2);
  {
    std::lock_guard lk(sh.mu);
    std::vector<std::optional<bool>> verdicts;
    for (const auto& e : sh.evals)
      if (auto v = testing_support::press_verdict(e.script, c.id); v && e.label == c.label) verdicts.push_back(v);
    // Only verdicts sent to A's own view are collected, so the refusal given to B does not appear
    // here.
    EXPECT_EQ(verdicts, (std::vector<std::optional<bool>>{false, true}));
  }
  testing_support::answer_call(sh, c, false, "không thấy tin mới");
  auto r = get(f);
  EXPECT_EQ(r.result.error(), "không thấy tin mới");
  // `pressed` stays true beside a failed result, which lets a caller tell a failure after the
  // press from one before it.
  EXPECT_TRUE(r.pressed);
  // The call is over: a late request is refused.
  EXPECT_EQ(testing_support::press_call(sh, c).value, false);
  EXPECT_EQ(marks.load(), 2);

  // The page's own word that it pressed counts too; before any press, nothing.
  auto g = start(rt, br->call_pressing("A", "sendMessage", nullptr, 5s, mark));
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  // No press was requested in this call; the last argument is the page's own report, and that
  // alone sets `pressed`.
  testing_support::answer_call(sh, seen().at(1), false, "x", true);
  EXPECT_TRUE(get(g).pressed);
  auto h = start(rt, br->call_pressing("A", "sendMessage", nullptr, 5s, mark));
  ASSERT_TRUE(eventually([&] { return seen().size() == 3; }));
  testing_support::answer_call(sh, seen().at(2), false, "nội dung trống");
  EXPECT_FALSE(get(h).pressed);
}

TEST_F(BridgeTest, ATimedOutCallIsStoppedInThePageByItsIdOnly) {
  auto f = call("A", "contacts", nullptr, 2s);
  auto other = call("A", "status", nullptr, 10s);
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  // Both calls must be asleep before the clock moves, so that the 2 s step reaches the first
  // deadline and leaves the 10 s one alone.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(2s);
  EXPECT_FALSE(get(f).ok());
  std::vector<std::string> stops;
  {
    std::lock_guard lk(sh.mu);
    for (const auto& e : sh.evals)
      if (e.script.find("__stop(") != std::string::npos) stops.push_back(e.script);
  }
  // Comparing the whole list checks two things: the timed-out call was stopped, and no stop was
  // sent for the call still running.
  EXPECT_EQ(stops, std::vector<std::string>{bridge::stop_call_expression(seen().at(0).id)});
  EXPECT_EQ(br->pending(), 1u);
  testing_support::answer_call(sh, seen().at(1), true, "ok");
  EXPECT_TRUE(get(other).ok());
}

TEST_F(BridgeTest, CallsOfAViewThatGoesFailAtOnce) {
  open(sh, "B");
  auto a1 = call("A", "contacts", nullptr, 60s);
  auto a2 = call("A", "status", nullptr, 60s);
  auto b1 = call("B", "status", nullptr, 60s);
  ASSERT_TRUE(eventually([&] { return br->pending() == 3; }));
  // The return value is the number of calls ended: A's two out of three pending. The clock stands
  // still, so the failures cannot be time-outs.
  EXPECT_EQ(br->fail_view(bridge::window_label("A"), bridge::kViewGoneText), 2u);
  for (auto* f : {&a1, &a2}) {
    auto r = get(*f);
    EXPECT_EQ(r.error(), bridge::kViewGoneText);
    EXPECT_EQ(r.kind(), Fail::ViewGone);
  }
  EXPECT_EQ(b1.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(br->pending(), 1u);
  // Waited for separately, because a call can count as pending before its script has been
  // evaluated, and B's can be answered only once it was recorded.
  ASSERT_TRUE(eventually([&] { return seen().size() == 3; }));
  for (const auto& c : seen())
    if (c.label == bridge::window_label("B")) testing_support::answer_call(sh, c, true, "ok");
  EXPECT_TRUE(get(b1).ok());
}

TEST_F(BridgeTest, EvaluationFailuresAndMissingWindow) {
  {
    std::lock_guard lk(sh.mu);
    // Makes the shell report a failed evaluation. The call ends at once with that text behind
    // `eval failed: `, without waiting for its limit.
    sh.eval_failure = "WebKit: script rejected";
  }
  auto f = call("A", "status", nullptr, 3s);
  auto r = get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "eval failed: WebKit: script rejected");
  EXPECT_EQ(r.kind(), Fail::PageError);
  EXPECT_EQ(br->pending(), 0u);

  auto g = call("B", "status", nullptr, 3s);  // no window for B
  auto rb = get(g);
  ASSERT_FALSE(rb.ok());
  EXPECT_EQ(rb.error(), "Cửa sổ Zalo của tài khoản này chưa mở. Bấm 'Mở cửa sổ Zalo' trước.");
  EXPECT_EQ(rb.kind(), Fail::NoWindow);
  std::lock_guard lk(sh.mu);
  // The one entry is A's rejected script.
  EXPECT_EQ(sh.evals.size(), 1u);  // nothing evaluated for B
}

// A window that wandered off the configured sites gets neither calls (whose
// parameters may hold a PIN or a message) nor hooks.
TEST_F(BridgeTest, CallsAndHooksOnlyReachBridgeSites) {
  answer_with(true, "pong");
  // Near misses as well as plain strangers: the right host over plain http, the right name as a
  // prefix of another host, and pages with no usable origin.
  for (const char* url : {"https://evil.example/", "http://chat.zalo.me/", "https://chat.zalo.me.evil.example/",
                          "about:blank", ""}) {
    {
      std::lock_guard lk(sh.mu);
      sh.urls["zalo-A"] = url;
    }
    auto f = call("A", "sendMessage", Json{{"hiddenPin", "1234"}}, 3s);
    auto r = get(f);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_NE(r.error().find("không phải trang Zalo/Facebook"), std::string::npos) << r.error();
    bridge::hook(sh, "A", bridge::Hook::Toast, Json("x"));
  }
  // The address is still the empty one from the last round of the loop, so the message has no
  // origin to show and prints `?`.
  auto blank = call("A", "sendMessage", nullptr, 3s);
  EXPECT_EQ(get(blank).error(),
            "Cửa sổ đang mở trang ? chứ không phải trang Zalo/Facebook: lệnh không được gửi vào trang này.");
  {
    std::lock_guard lk(sh.mu);
    EXPECT_TRUE(sh.evals.empty());
    sh.urls["zalo-A"] = "https://evil.example/x?y";
  }
  auto evil = call("A", "status", nullptr, 3s);
  EXPECT_EQ(get(evil).error(),
            std::string("Cửa sổ đang mở trang https://evil.example chứ không phải trang Zalo/Facebook: lệnh không được gửi "
                "vào trang này."));
  {
    std::lock_guard lk(sh.mu);
    // A query string does not matter on a configured site, since the check looks at the origin.
    sh.urls["zalo-A"] = "https://chat.zalo.me/?tab=1";
  }
  auto good = call("A", "status", nullptr, 3s);
  auto ok = get(good);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "pong");
}

// The hidden-conversation PIN goes to the Zalo chat page only, not to another
// configured site the window may have wandered to; calls without it still do.
TEST_F(BridgeTest, ThePinOnlyReachesTheZaloChatPage) {
  answer_with(true, "pong");
  const Json with_pin = {{"hiddenPin", "1234"}, {"query", "x"}};
  for (const char* url : {"https://www.facebook.com/groups/1", "https://m.facebook.com/", "https://id.zalo.me/"}) {
    {
      std::lock_guard lk(sh.mu);
      sh.urls["zalo-A"] = url;
    }
    auto f = call("A", "contacts", with_pin, 3s);
    auto r = get(f);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), "Cửa sổ đang mở trang " + web::to_string(*web::parse_origin(url)) +
                             " chứ không phải trang chat Zalo: mã ẩn không được gửi vào trang này.");
    // A null or empty `hiddenPin` counts as no PIN. These calls must pass on the same three sites
    // that just refused the one with a PIN, so the refusal depends on the parameter and not on the
    // site alone.
    for (Json no_pin : {Json(nullptr), Json{{"hiddenPin", nullptr}}, Json{{"hiddenPin", ""}}}) {
      auto plain = call("A", "contacts", no_pin, 3s);
      EXPECT_TRUE(get(plain).ok()) << url << " " << no_pin.dump();
    }
  }
  {
    std::lock_guard lk(sh.mu);
    // (quoted: a call id may hold the digits)
    for (const auto& e : sh.evals) EXPECT_EQ(e.script.find("\"1234\""), std::string::npos) << e.script;
    sh.urls["zalo-A"] = "https://chat.zalo.me/?t=1";
  }
  auto chat = call("A", "contacts", with_pin, 3s);
  EXPECT_TRUE(get(chat).ok());
}

TEST_F(BridgeTest, ShellThatDropsTheVerdictStillEndsTheCall) {
  DeferredShell slow;
  wire(slow);
  bridge::Bridge b(slow, clock);
  auto f = start(rt, b.call("A", "status", nullptr, 1s));
  // The returned callback is a temporary and dies at the end of this statement. Its destruction is
  // what ends the call; the clock never moves, so the limit plays no part.
  ASSERT_TRUE(slow.take_verdict());  // and dropped uncalled
  auto r = get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "eval failed: the shell dropped the evaluation");
  EXPECT_EQ(b.pending(), 0u);
}

TEST_F(BridgeTest, AnswersFromTheWrongViewOrWithoutTokenAreDropped) {
  LogCapture log;
  open(sh, "B");
  auto f = call("A", "status", nullptr, 60s);
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  const PageCall sent = seen()[0];

  // Another account's page, with its own valid token, answering A's id.
  PageCall forged = sent;
  forged.label = "zalo-B";
  testing_support::answer_call(sh, forged, true, "forged");
  // An answer from another view is treated like one for an id that does not exist, and A's call
  // stays open.
  EXPECT_EQ(log.lines->count_containing("bridge_result for unknown id " + sent.id), 1u);

  // The right view but a missing, wrong, borrowed or ill-typed token.
  const shell::Caller from_a{"zalo-A", "https://chat.zalo.me/"};
  // Five rounds, one log line each: no token, a wrong one, B's valid one, an empty one and a
  // number. The null entry is left out of the arguments, which makes it the missing case.
  for (Json token : {Json(), Json("nope"), Json(sh.view_token("zalo-B")), Json(""), Json(7)}) {
    Json args = {{"id", sent.id}, {"ok", true}, {"data", "forged"}};
    if (!token.is_null()) args["token"] = token;
    auto a = sh.send(from_a, "bridge_result", args);
    // The page is told nothing about the refusal: the command succeeds with null, as it does for
    // an accepted or a late answer.
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
  }
  EXPECT_EQ(log.lines->count_containing("bridge_result from zalo-A without its view token dropped"), 5u);
  EXPECT_EQ(br->pending(), 1u);
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);

  // The real page still gets through; a second answer for the same id is dropped.
  testing_support::answer_call(sh, sent, true, "real");
  auto r = get(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "real");
  testing_support::answer_call(sh, sent, true, "again");
  // The second line comes from the repeated answer, the first from B's forged one. The token
  // refusals above are worded differently and do not count here.
  EXPECT_EQ(log.lines->count_containing("bridge_result for unknown id " + sent.id), 2u);

  // Carries A's valid token, so it gets past the token check and fails on the id lookup.
  sh.send(from_a, "bridge_result", Json{{"id", "not-a-call"}, {"ok", true}, {"data", 1}, {"token", "token-zalo-A"}});
  EXPECT_EQ(log.lines->count_containing("warning vireolan_lib::accounts: bridge_result for unknown id not-a-call"),
            1u);
}

// Ids a page chooses reach the log cut to a prefix with their length, a few
// lines per view and interval: a page answering with megabyte ids, or with a
// line break to forge a line of its own, cannot fill or steer the log.
TEST_F(BridgeTest, PageChosenIdsAreLoggedCutAndSparingly) {
  LogCapture log;
  open(sh, "flood");
  // 2^18 = 262144 bytes, the size the shortened log text must report.
  const std::string huge(1 << 18, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {
    testing_support::answer_call(sh, PageCall{"zalo-flood", huge, "status", nullptr}, true, 1);
    testing_support::press_call(sh, PageCall{"zalo-flood", huge, "status", nullptr});
  }
  // 20 lines per 10 s, and a count line at each new interval (a slow build may take more than one).
  const auto intervals = 1 + (std::chrono::steady_clock::now() - t0) / 10s;
  const auto lines = log.lines->all();
  // 20 lines plus one count line make 21 per interval. The division yields whole intervals, so a
  // run of 12 s gives 1 + 1 = 2 and allows 42 lines, against the 120 commands sent.
  EXPECT_LE(lines.size(), size_t(21 * intervals));
  EXPECT_GE(log.lines->count_containing("bridge_result for unknown id " + huge.substr(0, 40) + "… (262144 bytes)"),
            1u);
  EXPECT_GE(log.lines->count_containing("press in call " + huge.substr(0, 40) + "… (262144 bytes) refused"), 1u);
  for (const auto& l : lines) EXPECT_LT(l.size(), 200u);

  EXPECT_EQ(bridge::page_value("a\nwarning forged"), "a?warning forged");
  // 39 y's and the two-byte é make 41 bytes. Cutting at 40 would split the é, so 39 are kept.
  // Unlike failure texts, ids lose their line breaks, as the check above shows.
  EXPECT_EQ(bridge::page_value(std::string(39, 'y') + "é"), std::string(39, 'y') + "… (41 bytes)");  // cut between characters
  EXPECT_EQ(bridge::page_value("not-a-call"), "not-a-call");
}

TEST_F(BridgeTest, ManyCallsPendingAcrossAccountsEachGetTheirOwnAnswer) {
  const std::vector<std::string> accounts = {"A", "B", "C"};
  for (const auto& a : accounts)
    if (a != "A") open(sh, a);
  // Keeps each call's parameters beside its future, so the echo can be compared with what that
  // very call asked.
  std::vector<std::pair<Json, std::future<Result<Json>>>> futures;
  for (int i = 0; i < 10; ++i)
    for (const auto& a : accounts) {
      Json p = {{"acc", a}, {"n", i}};
      futures.emplace_back(p, call(a, "threads", p, 60s));
    }
  // 3 accounts with 10 calls each: all 30 must be registered and evaluated before the first
  // answer, or the calls would not overlap.
  ASSERT_TRUE(eventually([&] { return br->pending() == futures.size() && seen().size() == futures.size(); }));
  auto c = seen();
  ASSERT_EQ(c.size(), futures.size());
  std::set<std::string> ids;
  for (const auto& pc : c) ids.insert(pc.id);
  EXPECT_EQ(ids.size(), c.size());
  // Answer from last to first, each page echoing what it was asked.
  for (auto it = c.rbegin(); it != c.rend(); ++it) {
    // The recorded view must belong to the account named in the parameters. Answering in reverse
    // order then shows that answers are matched by id and not by arrival.
    EXPECT_EQ(it->label, bridge::window_label(it->params["acc"].get<std::string>()));
    testing_support::answer_call(sh, *it, true, Json{{"echo", it->params}});
  }
  for (auto& [p, f] : futures) {
    auto r = get(f);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["echo"], p);
  }
  EXPECT_EQ(br->pending(), 0u);
}

TEST_F(BridgeTest, WaitingCallFailsWhenTheRegistryGoes) {
  auto f = call("A", "exportConversation", nullptr, 1200s);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // Destroys the bridge while the call sleeps on its 1200 s limit. The waiting call has to end
  // from state that outlives the registry, and at once, since the clock is not advanced.
  br.reset();
  auto r = get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bridge channel closed");
}

TEST_F(BridgeTest, LimitTooLargeToAddMeansNoLimit) {
  auto f = start(rt, bridge::zalo_call(*br, "A", "recallAllPending", std::nullopt, UINT64_MAX));
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  // The absence of a sleeper cannot be polled for, so the worker gets some real time in which a
  // wrongly started time limit would show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(br->pending(), 1u);
  testing_support::answer_call(sh, seen()[0], true, "done");
  auto r = get(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "done");
}

TEST_F(BridgeTest, ZaloCallLimitsAndParams) {
  // 0 ms: out of time at once, "0s".
  auto f0 = start(rt, bridge::zalo_call(*br, "A", "ping", std::nullopt, 0));
  // No clock step is needed, as a limit of 0 has already run out. The script is still evaluated,
  // which is why `seen().at(0)` exists below.
  auto r0 = get(f0);
  ASSERT_FALSE(r0.ok());
  EXPECT_EQ(r0.error(),
            "Bridge không trả lời sau 0s (method ping). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập.");
  EXPECT_EQ(br->pending(), 0u);
  EXPECT_TRUE(seen().at(0).params.is_null());  // no params: null, which the page reads as {}

  // No limit given: 15000 ms from the moment the page took the call.
  const int64_t t0 = clock.now_ms();
  auto f1 = start(rt, bridge::zalo_call(*br, "A", "toast", Json{{"text", "hi"}}, std::nullopt));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // The clock has not moved since `t0`, so the deadline is exactly the default limit away.
  EXPECT_EQ(clock.next_deadline(), t0 + 15000);
  EXPECT_EQ(seen().at(1).params, (Json{{"text", "hi"}}));
  testing_support::answer_call(sh, seen().at(1), true, Json{{"ok", true}});
  auto r1 = get(f1);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->dump(), R"({"ok":true})");

  auto f2 = start(rt, bridge::zalo_call(*br, "A", "status", std::nullopt, 1500));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(1500ms);
  auto r2 = get(f2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), kTimeout1s);
}

TEST_F(BridgeTest, ZaloStatusFourCases) {
  // Blocks until the status is known, so `page` must be set first, unless the account has no
  // window and nothing is asked.
  auto status = [&](const std::string& account) {
    auto f = start(rt, bridge::zalo_status(*br, account));
    return get(f);
  };
  EXPECT_EQ(status("Z").dump(), R"({"windowOpen":false,"loggedIn":false})");

  answer_with(true, Json{{"loggedIn", true}, {"uid", "u1"}});
  // An object from the page gets `windowOpen` added at its end; the array in the next case has no
  // place for the key and comes back unchanged. A failure is turned into an object with an `error`
  // text, so the status call itself does not fail.
  EXPECT_EQ(status("A").dump(), R"({"loggedIn":true,"uid":"u1","windowOpen":true})");
  EXPECT_EQ(seen().back().method, "status");
  EXPECT_TRUE(seen().back().params.is_null());

  answer_with(true, Json::array({1, 2}));
  EXPECT_EQ(status("A").dump(), "[1,2]");

  answer_with(false, "chưa đăng nhập");
  EXPECT_EQ(status("A").dump(), R"({"windowOpen":true,"loggedIn":false,"error":"chưa đăng nhập"})");

  // A page without the bridge object never answers: the 3 s time-out becomes the error.
  {
    std::lock_guard lk(mu);
    page = nullptr;
  }
  // Started by hand instead of through `status`, whose blocking `get` would keep this thread from
  // advancing the clock.
  auto f = start(rt, bridge::zalo_status(*br, "A"));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(3s);
  Json want = {{"windowOpen", true},
               {"loggedIn", false},
               {"error",
                "Bridge không trả lời sau 3s (method status). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập."}};
  EXPECT_EQ(get(f), want);
}

// A hook script carries no call id and is guarded by `window.__za &&`, so a page without the
// bridge object ignores it. The argument goes in as JSON, which keeps quotes escaped.
TEST_F(BridgeTest, HooksAreBuiltFromJsonAndNeverAwaited) {
  struct Case {
    bridge::Hook hook;
    Json arg;
    std::string want;
  } cases[] = {
      {bridge::Hook::SetBusy, Json{{"busy", true}, {"note", "Gửi \"tin\"</script>"}},
       R"(window.__za && window.__za.setBusy({"busy":true,"note":"Gửi \"tin\"</script>"});)"},
      {bridge::Hook::SetQuickReplies, Json::array({Json{{"id", "t1"}, {"text", "Chào"}}}),
       R"(window.__za && window.__za.setQuickReplies([{"id":"t1","text":"Chào"}]);)"},
      {bridge::Hook::SetThreadInfo, nullptr, "window.__za && window.__za.setThreadInfo(null);"},
      {bridge::Hook::Toast, Json{{"text", "ok"}}, R"(window.__za && window.__za.toast({"text":"ok"});)"},
      {bridge::Hook::RefreshThread, Json::object(), "window.__za && window.__za.refreshThread({});"},
  };
  for (const auto& c : cases) {
    // The script is read back right after the call without polling, so `hook` must have handed it
    // to the shell by the time it returns.
    bridge::hook(sh, "A", c.hook, c.arg);
    std::lock_guard lk(sh.mu);
    ASSERT_FALSE(sh.evals.empty());
    EXPECT_EQ(sh.evals.back().label, "zalo-A");
    EXPECT_EQ(sh.evals.back().script, c.want);
  }
  size_t before;
  {
    std::lock_guard lk(sh.mu);
    before = sh.evals.size();
  }
  bridge::hook(sh, "nobody", bridge::Hook::Toast, Json::object());  // no window: nothing
  {
    std::lock_guard lk(sh.mu);
    EXPECT_EQ(sh.evals.size(), before);
    sh.eval_failure = "gone";
  }
  bridge::hook(sh, "A", bridge::Hook::Toast, Json::object());  // a failed evaluation is ignored
  EXPECT_EQ(br->pending(), 0u);
}

}  // namespace

namespace {

// The hidden-chat PIN rides in page-call params; no log line at any level may carry it,
// whether the page answers, fails or never answers.
TEST_F(BridgeTest, HiddenPinNeverReachesTheLog) {
  const std::string pin = "918273";
  // Debug level lets the more detailed lines through, so the search below covers them too. The
  // level goes back to info before the check, so later tests in the process do not inherit it.
  logging::init("debug", "never");
  LogCapture cap;
  answer_with(true, Json::array());
  auto ok = start(rt, bridge::zalo_call(*br, "A", "contacts", Json{{"hiddenPin", pin}}, 5000));
  EXPECT_TRUE(get(ok).ok());
  answer_with(false, "Mã PIN không đúng");
  auto bad = start(rt, bridge::zalo_call(*br, "A", "contacts", Json{{"hiddenPin", pin}}, 5000));
  EXPECT_FALSE(get(bad).ok());
  {
    std::lock_guard lk(mu);
    page = nullptr;
  }
  auto late = start(rt, bridge::zalo_call(*br, "A", "contacts", Json{{"hiddenPin", pin}}, 1000));
  // The limit starts once the evaluation is accepted: wait for its sleeper.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  // One millisecond past the 1000 ms limit, which covers the path where the page never answers.
  clock.advance(1001ms);
  EXPECT_FALSE(get(late).ok());
  logging::init("info", "never");
  for (const auto& l : cap.lines->all()) EXPECT_EQ(l.find(pin), std::string::npos) << l;
}

}  // namespace

namespace {

// Answers that land right at their call's limit, from threads of their own,
// while the call's time limit fires on one of several workers: every call
// ends, with either its own answer (the one resolve reported as taken) or the
// time-out text, never both and never neither.
TEST(BridgeRace, AnswersAtTheLimitEndEveryCallOnceWithTheAnswerOrTheTimeOut) {
  // The shell, bridge, queue and results are declared outside the block that holds the runtime, so
  // they outlive its workers and the tasks still on them.
  FakeShell sh;
  shell::ViewSpec v;
  v.label = bridge::window_label("A");
  v.url = "https://chat.zalo.me/";
  ASSERT_TRUE(sh.create_view(v).ok());
  // A real clock, because several workers race here and the virtual clock can lose a wake-up when
  // they do.
  runtime::RealClock clock;
  bridge::Bridge br(sh, clock);

  struct Due {
    std::string id;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Answers waiting to be given, filled by the evaluating worker and emptied by the answering
  // threads. `mu` guards this queue, `taken` and `quit`.
  std::deque<Due> due;
  std::map<std::string, bool> taken;  // id -> resolve's verdict
  bool quit = false;
  std::atomic<uint64_t> seed{1};
  sh.on_evaluate = [&](const std::string& label, const std::string& script) {
    auto c = testing_support::parse_call(label, script);
    if (!c) return;
    // 1.0 to 3.0 ms after the evaluation, around the 2 ms limit.
    const uint64_t r = seed.fetch_add(0x9e3779b97f4a7c15ull) * 0xbf58476d1ce4e5b9ull >> 40;
    std::lock_guard lk(mu);
    // The remainder lies between 0 and 2000, so the delay is 1000 to 3000 µs. With r = 2500 it is
    // 1000 + 499 = 1499 µs, ahead of the 2 ms limit; a remainder above 1000 falls due after it.
    due.push_back({c->id, std::chrono::steady_clock::now() + std::chrono::microseconds(1000 + r % 2001)});
    cv.notify_one();
  };
  std::vector<std::thread> answerers;
  for (int t = 0; t < 3; ++t)
    answerers.emplace_back([&] {
      for (;;) {
        Due d;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return quit || !due.empty(); });
          // Reached with an empty queue only after `quit`. Answers still queued at that point are
          // given first, so `taken` is complete once the threads are joined.
          if (due.empty()) return;
          d = std::move(due.front());
          due.pop_front();
        }
        // Sleeps without the lock, so the other threads can take the next answers and the workers
        // can queue more.
        std::this_thread::sleep_until(d.at);
        // Goes straight to the bridge, past the command handler, to get the verdict. The answer's
        // value is the call's own id, which later shows which call received it.
        const bool ok = br.resolve(d.id, "zalo-A", Json(d.id), false);
        std::lock_guard lk(mu);
        taken[d.id] = ok;
      }
    });

  // 2 ms rounds down to 0 whole seconds.
  const std::string timed_out =
      "Bridge không trả lời sau 0s (method status). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập.";
  size_t answered = 0, expired = 0, stuck = 0;
  std::set<std::string> values;
  {
    runtime::Runtime rt(4);
    // 20 waves of 200 calls make the 4000 checked at the end. A stuck call stops the waves, so a
    // broken bridge costs one 20 s wait and not twenty.
    for (int wave = 0; wave < 20 && stuck == 0; ++wave) {
      // Per wave: the sanitizer build beside other suites is slow, a call
      // left waiting never ends.
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      std::vector<std::future<Result<Json>>> calls;
      for (int i = 0; i < 200; ++i) calls.push_back(start(rt, br.call("A", "status", nullptr, 2ms)));
      for (auto& f : calls) {
        if (f.wait_until(give_up) != std::future_status::ready) {
          ++stuck;
          continue;
        }
        auto r = f.get();
        if (r.ok()) {
          ++answered;
          ASSERT_TRUE(r->is_string());
          // Ids are unique to a call, so a failed insert means that one answer reached two calls.
          EXPECT_TRUE(values.insert(r->get<std::string>()).second) << "answered twice";
        } else {
          ++expired;
          EXPECT_EQ(r.error(), timed_out);
        }
      }
    }
    EXPECT_EQ(stuck, 0u) << "calls never ended";
    {
      std::lock_guard lk(mu);
      // Set under `mu`, so a thread between its check of the condition and its wait cannot miss
      // the wake-up.
      quit = true;
      cv.notify_all();
    }
    for (auto& t : answerers) t.join();
  }  // the workers go here, with whatever calls are still waiting
  EXPECT_EQ(br.pending(), 0u);
  // With calls missing, the totals below could not add up and would only bury the real failure.
  if (stuck) return;
  // Resolve's verdict matches what the call got: a taken answer is never lost.
  size_t taken_count = 0;
  // Read without the lock, as the answering threads were joined above.
  for (const auto& [id, ok] : taken) {
    taken_count += ok;
    // Works in both directions: an answer reported as taken must have reached its call, and a
    // refused one must not have. A call that timed out although `resolve` returned true would fail
    // here.
    EXPECT_EQ(ok, values.count(id) == 1) << id;
  }
  EXPECT_EQ(taken_count, answered);
  EXPECT_EQ(answered + expired, 4000u);
}

}  // namespace
