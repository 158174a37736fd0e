#include "runtime/runtime.h"

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Runs a task to completion on a private single-threaded context.
template <class T>
T run_sync(asio::io_context& io, runtime::Task<T> t) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(Runtime, TimeLimitFiresAndValueBeatsIt) {
  asio::io_context io;
  runtime::RealClock clock;
  auto slow = [&]() -> runtime::Task<int> {
    co_await clock.sleep(2s);
    co_return 1;
  };
  auto fast = [&]() -> runtime::Task<int> {
    co_await clock.sleep(1ms);
    co_return 2;
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_sync(io, runtime::with_timeout(clock, 50ms, slow())), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(run_sync(io, runtime::with_timeout(clock, 1000ms, fast())), std::optional<int>(2));
}

TEST(Runtime, OneShotValueCrossesThreads) {
  runtime::Runtime rt(2);
  runtime::OneShot<std::string> slot(rt.executor());
  std::promise<std::string> got;
  // Named: a coroutine lambda's captures live in the lambda object, not the frame.
  auto waiter = [&]() -> runtime::Task<void> {
    auto o = co_await slot.wait();
    got.set_value(o.index() == 0 ? std::get<0>(o) : "fail:" + std::get<1>(o));
  };
  runtime::spawn(rt.executor(), waiter());
  std::thread([&] { EXPECT_TRUE(slot.set_value("xin chào")); }).join();
  EXPECT_FALSE(slot.set_failure("late"));
  EXPECT_EQ(got.get_future().get(), "xin chào");
}

TEST(Runtime, OneShotFailureText) {
  runtime::Runtime rt(1);
  runtime::OneShot<int> slot(rt.executor());
  slot.set_failure("Hết thời gian");
  std::promise<std::string> got;
  auto waiter = [&]() -> runtime::Task<void> {
    auto o = co_await slot.wait();
    got.set_value(o.index() == 1 ? std::get<1>(o) : "value");
  };
  runtime::spawn(rt.executor(), waiter());
  EXPECT_EQ(got.get_future().get(), "Hết thời gian");
}

// A waiter whose time ran out settles the slot with take_or_close: it takes
// an outcome that is there (a cut-short wait did not consume it), or closes
// the slot so that a late setter learns its outcome went nowhere.
TEST(Runtime, OneShotTimedWaitEitherTakesTheOutcomeOrRefusesALateOne) {
  asio::io_context io;
  runtime::RealClock clock;
  runtime::OneShot<int> late(io.get_executor());
  EXPECT_FALSE(run_sync(io, runtime::with_timeout(clock, 5ms, late.ready())));
  EXPECT_EQ(late.take_or_close(), std::nullopt);
  EXPECT_FALSE(late.set_value(1));

  runtime::OneShot<int> early(io.get_executor());
  EXPECT_TRUE(early.set_value(7));
  EXPECT_FALSE(early.set_failure("second"));
  EXPECT_TRUE(run_sync(io, runtime::with_timeout(clock, 5ms, early.ready())));
  EXPECT_TRUE(run_sync(io, runtime::with_timeout(clock, 5ms, early.ready())));  // not consumed by a wait
  auto got = early.take_or_close();
  ASSERT_TRUE(got && got->index() == 0);
  EXPECT_EQ(std::get<0>(*got), 7);
  EXPECT_EQ(early.take_or_close(), std::nullopt);  // taken once
}

TEST(VirtualClock, WakesSleepersInOrderWithoutRealWaiting) {
  asio::io_context io;
  runtime::VirtualClock clock(1000);
  std::vector<int> woke;
  auto sleeper = [&](int id, int ms) -> runtime::Task<void> {
    co_await clock.sleep(std::chrono::milliseconds(ms));
    woke.push_back(id);
  };
  for (auto [id, ms] : std::vector<std::pair<int, int>>{{1, 300}, {2, 100}, {3, 200}, {4, 100}, {5, 10000}})
    asio::co_spawn(io, sleeper(id, ms), asio::detached);
  io.poll();
  EXPECT_EQ(clock.sleepers(), 5u);
  auto t0 = std::chrono::steady_clock::now();
  clock.advance(250ms);
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{2, 4, 3}));
  EXPECT_EQ(clock.now_ms(), 1250);
  clock.advance(100ms);
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{2, 4, 3, 1}));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(VirtualClock, TimeLimitOnVirtualTime) {
  asio::io_context io;
  runtime::VirtualClock clock;
  std::optional<std::optional<int>> result;
  auto never = [&]() -> runtime::Task<int> {
    co_await clock.sleep(1h);
    co_return 7;
  };
  asio::co_spawn(io, runtime::with_timeout(clock, 1500ms, never()),
                 [&](std::exception_ptr, std::optional<int> v) { result = v; });
  io.poll();
  clock.advance(1499ms);
  io.poll();
  EXPECT_FALSE(result.has_value());
  clock.advance(1ms);
  io.poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing sleeper left no entry behind
}

TEST(VirtualClock, ADeadlineWaitThatStartsLateStillEndsAtItsDeadline) {
  // The time moves on between the call and the wait's first step (a busy
  // worker): the wait must still end at its deadline, or a test that moves
  // the clock to it waits for ever.
  asio::io_context io;
  runtime::VirtualClock clock(1000);
  auto never = [&]() -> runtime::Task<void> { co_await clock.sleep(1h); };
  std::optional<bool> done;
  asio::co_spawn(io, runtime::with_deadline(clock, 3000, never()), [&](std::exception_ptr, bool v) { done = v; });
  clock.advance(1500ms);  // before the wait has run at all
  io.poll();
  EXPECT_TRUE(clock.sleeps_until(3000));
  clock.advance(499ms);
  io.poll();
  EXPECT_FALSE(done.has_value());
  clock.advance(1ms);
  io.poll();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);

  // Already past: over at once.
  done.reset();
  io.restart();
  asio::co_spawn(io, runtime::with_deadline(clock, 100, never()), [&](std::exception_ptr, bool v) { done = v; });
  io.poll();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Uuid, FormsMatchTheirPatterns) {
  std::regex hyph("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::regex hex("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto a = runtime::uuid_v4();
    auto b = runtime::uuid_hex();
    EXPECT_TRUE(std::regex_match(a, hyph)) << a;
    EXPECT_TRUE(std::regex_match(b, hex)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 400u);
}

TEST(RandomSource, UniformStaysInRangeAndSeededRepeats) {
  runtime::SystemRandom sys;
  runtime::SeededRandom a(42), b(42);
  std::set<int64_t> values;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = sys.uniform(60, 120);
    ASSERT_GE(v, 60);
    ASSERT_LE(v, 120);
    values.insert(v);
    EXPECT_EQ(a.uniform(-5, 5), b.uniform(-5, 5));
  }
  EXPECT_EQ(values.size(), 61u);
  EXPECT_EQ(sys.uniform(9, 3), 9);
  int64_t full = sys.uniform(INT64_MIN, INT64_MAX);
  (void)full;
}

}  // namespace

namespace {

TEST(Runtime, TimeLimitKeepsVariantResults) {
  asio::io_context io;
  runtime::RealClock clock;
  using V = std::variant<int, std::string>;
  auto failing = []() -> runtime::Task<V> { co_return V(std::in_place_index<1>, "hỏng"); };
  auto r = run_sync(io, runtime::with_timeout(clock, 1000ms, failing()));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), "hỏng");
}

// Many sleepers on several threads: a wake-up sent before a sleeper starts
// waiting must not be lost.
TEST(VirtualClock, NoLostWakeupsAcrossThreads) {
  runtime::Runtime rt(4);
  runtime::VirtualClock clock;
  constexpr int kSleepers = 300;
  std::atomic<int> woke{0};
  auto sleeper = [&]() -> runtime::Task<void> {
    co_await clock.sleep(10ms);
    ++woke;
  };
  for (int i = 0; i < kSleepers; ++i) {
    runtime::spawn(rt.executor(), sleeper());
    // Advance as soon as this sleeper registered, racing its wait.
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(10ms);
  }
  for (int i = 0; i < 500 && woke.load() < kSleepers; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.load(), kSleepers);
}

}  // namespace

// What a suspended task holds goes with the runtime after stop(), and stays
// after stop_and_keep() (the end of the program: nothing is torn down).
TEST(Runtime, StopAndKeepLeavesSuspendedTasksAlone) {
  struct Held {
    std::atomic<int>* gone;
    ~Held() { ++*gone; }
  };
  for (const bool keep : {false, true}) {
    std::atomic<int> gone{0};
    std::atomic<bool> waiting{false};
    {
      runtime::Runtime rt(1);
      runtime::OneShot<int> never(rt.executor());
      auto task = [](runtime::OneShot<int> slot, std::atomic<int>* gone, std::atomic<bool>* waiting) -> runtime::Task<void> {
        Held held{gone};
        *waiting = true;
        (void)co_await slot.wait();
      };
      rt.spawn(task(never, &gone, &waiting));
      for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(2ms);
      ASSERT_TRUE(waiting);
      if (keep) rt.stop_and_keep();
      else rt.stop();
      EXPECT_EQ(gone, 0);
    }
    EXPECT_EQ(gone, keep ? 0 : 1) << (keep ? "kept" : "stopped");
  }
}

namespace {

// A loop whose passes do what the test lists: 0 succeeds, 1 throws an
// ordinary error, 2 is cancelled as when the runtime goes away.
TEST(RunLoop, AFailedPassIsLoggedAndTheNextStartsAfreshCancellationEndsIt) {
  asio::io_context io;
  runtime::VirtualClock clock;
  const std::vector<int> script = {0, 1, 0, 2, 0};
  size_t passes = 0;
  std::vector<std::string> logged;
  bool ended = false;
  std::exception_ptr why;
  auto pass = [&]() -> runtime::Task<void> {
    const int what = script.at(passes++);
    if (what == 1) throw std::runtime_error("ổ đĩa đầy");
    if (what == 2) throw std::system_error(asio::error::operation_aborted);
    co_return;
  };
  asio::co_spawn(io, runtime::run_loop(clock, 3s, pass, [&](const std::string& e) { logged.push_back(e); }),
                 [&](std::exception_ptr e) {
                   ended = true;
                   why = e;
                 });
  io.poll();
  EXPECT_EQ(passes, 0u);  // the first pass waits one period
  for (int i = 0; i < 3; ++i) {
    clock.advance(3s);
    io.poll();
  }
  EXPECT_EQ(passes, 3u);
  EXPECT_EQ(logged, std::vector<std::string>{"ổ đĩa đầy"});
  EXPECT_FALSE(ended);
  clock.advance(3s);
  io.poll();
  EXPECT_EQ(passes, 4u);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(why);
  clock.advance(3s);
  io.poll();
  EXPECT_EQ(passes, 4u);
}

}  // namespace

// Work posted from several threads runs one at a time, each poster's in its
// order, on the runtime's workers and never on the poster's thread.
TEST(Serial, RunsOneAtATimeInPostedOrderOffThePostersThread) {
  runtime::Runtime rt(4);
  runtime::Serial serial(rt);
  std::mutex mu;
  std::vector<std::pair<int, int>> seen;
  std::atomic<int> inside{0}, overlapped{0}, on_poster{0}, done{0};
  constexpr int kPerThread = 500;
  auto poster = [&](int who) {
    const auto me = std::this_thread::get_id();
    for (int i = 0; i < kPerThread; ++i)
      serial.post([&, who, i, me] {
        if (inside.fetch_add(1) != 0) ++overlapped;
        if (std::this_thread::get_id() == me) ++on_poster;
        {
          std::lock_guard lk(mu);
          seen.emplace_back(who, i);
        }
        inside.fetch_sub(1);
        ++done;
      });
  };
  std::thread a(poster, 0), b(poster, 1);
  a.join();
  b.join();
  for (int i = 0; i < 1000 && done < 2 * kPerThread; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(done, 2 * kPerThread);
  EXPECT_EQ(overlapped, 0);
  EXPECT_EQ(on_poster, 0);
  int next[2] = {0, 0};
  for (auto [who, i] : seen) EXPECT_EQ(i, next[who]++) << who;
}
