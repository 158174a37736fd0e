/*
 * Tests the per-account window queue: who holds an account's window, who waits for it, and what
 * the listener, the snapshot and the history say about it. Most tests use a virtual clock and a
 * hand-driven Loop: a coroutine is spawned, loop.run() moves it until it holds the window or is
 * parked in line, and dropping the holder's guard hands the window on, to be picked up at the next
 * loop.run(). The contention tests use a real four-thread runtime and wait on promises with a time
 * limit. A Recorder collects announcements so that whole sequences can be compared.
 */
#include "bridge/queue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using queue::WindowGuard;
using queue::WindowQueue;

namespace {

// Queue times are whole seconds, so after clock.advance(7s) an entry reads kStart + 7.
constexpr int64_t kStart = 1'700'000'000;  // the virtual clock's first second

// The defaulted comparison works member by member, which lets a test compare a whole vector of
// announcements in one EXPECT_EQ.
struct Announcement {
  std::string account;
  bool busy;
  std::string note;
  bool operator==(const Announcement&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable values when a comparison
// fails.
std::ostream& operator<<(std::ostream& os, const Announcement& a) {
  return os << "(" << a.account << "," << a.busy << "," << a.note << ")";
}

// The mutex is needed because guards can be taken and released on several runtime threads at once.
// The listener points back at this object, and a guard keeps the listener it started with, so a
// Recorder must outlive the guards that announce to it.
struct Recorder {
  std::mutex mu;
  std::vector<Announcement> seen;
  queue::Listener listener() {
    return [this](const std::string& a, bool busy, const std::string& note) {
      std::lock_guard lk(mu);
      seen.push_back({a, busy, note});
    };
  }
  // Returns a copy made under the lock, so the caller can walk it while announcements still
  // arrive.
  std::vector<Announcement> all() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// Drives coroutines on the test's own thread so each step is deterministic:
// runs whatever is ready, never waits (parked waiters keep the context busy).
struct Loop {
  asio::io_context io;
  void run() {
    // An io_context that has run out of work stops, and a later poll() would return 0 without
    // running anything; restart() clears that state.
    io.restart();
    // poll() returns how many handlers it ran. A handler may make another one ready, so this
    // repeats until a pass runs none.
    while (io.poll() > 0) {
    }
  }
};

// Spawns acquire and keeps the guard it returns (or notes that it gave up).
struct Acquirer {
  // Empty until the task has the window; resetting it gives the window back.
  std::optional<WindowGuard> guard;
  bool gave_up = false;
};

// The strings and the shared pointer are taken by value because the coroutine frame outlives the
// statement that spawned it. The queue is only referenced and must outlive the task.
runtime::Task<void> take(WindowQueue& q, std::string account, std::string note, std::shared_ptr<Acquirer> out) {
  out->guard.emplace(co_await q.acquire(std::move(account), std::move(note)));
}

runtime::Task<void> take_within(WindowQueue& q, runtime::Clock& clock, std::chrono::milliseconds limit,
                                std::string account, std::string note, std::shared_ptr<Acquirer> out) {
  // The limit runs on the clock passed in. With the virtual clock, time passes only when the test
  // calls advance(), so the moment of giving up is exact.
  auto got = co_await runtime::with_timeout(clock, limit, q.acquire(std::move(account), std::move(note)));
  // An empty result means the limit passed first; then there is no guard to keep.
  if (got)
    out->guard.emplace(std::move(*got));
  else
    out->gave_up = true;
}

// Spawning only schedules the task: it joins the line at the next run of io, so a test must call
// loop.run() before it looks for the waiter. The task shares ownership of the Acquirer, so the
// caller may drop the returned pointer.
std::shared_ptr<Acquirer> spawn_take(asio::io_context& io, WindowQueue& q, const std::string& account,
                                     const std::string& note) {
  auto a = std::make_shared<Acquirer>();
  asio::co_spawn(io, take(q, account, note, a), asio::detached);
  return a;
}

// Gives the notes in line order. An account that is not listed and one with nobody waiting both
// give an empty vector.
std::vector<std::string> waiting_notes(const WindowQueue& q, const std::string& account) {
  for (const auto& a : q.snapshot().accounts)
    if (a.accountId == account) {
      std::vector<std::string> out;
      for (const auto& e : a.waiting) out.push_back(e.note);
      return out;
    }
  return {};
}

// Runs fn on a thread and aborts the whole test binary if it never returns:
// a deadlock must fail loudly, not hang the suite.
template <class F>
void within_or_abort(std::chrono::seconds limit, F fn, const char* what) {
  // Shared with the thread, since the detached thread may still be inside set_value() when this
  // function returns.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  std::thread([fn, done]() mutable {
    fn();
    done->set_value();
  }).detach();
  // Aborting, rather than failing the test and returning, matters because fn may capture the
  // caller's locals by reference, and a stuck thread would go on using them after they were gone.
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::abort();
  }
}

// A queue on the virtual clock with a recording listener and a loop of its own.
class Queue : public ::testing::Test {
 protected:
  // The constructor body runs after every member is built, so rec exists here although it is
  // declared after q.
  Queue() { q.attach(rec.listener()); }
  // Declared before q, which keeps reading it, so it is destroyed after q.
  runtime::VirtualClock clock;
  WindowQueue q{clock};
  Recorder rec;
  Loop loop;  // last: its tasks' guards go first
};

// Follows one hand-over from start to end. Waiting entries and holders draw ids from one counter:
// the first holder gets 1, the waiting entry 2, and the same waiter gets 3 once it holds the
// window.
TEST_F(Queue, WaiterIsListedThenHoldsWithANewIdAndItsWaitIsRecorded) {

  auto first = q.try_acquire("A", "gửi tin");
  ASSERT_TRUE(first);
  auto w = spawn_take(loop.io, q, "A", "kết bạn");
  loop.run();
  ASSERT_FALSE(w->guard);

  auto s = q.snapshot();
  ASSERT_EQ(s.accounts.size(), 1u);
  ASSERT_TRUE(s.accounts[0].holder);
  EXPECT_EQ(*s.accounts[0].holder, (queue::QueueEntry{1, "gửi tin", kStart}));
  ASSERT_EQ(s.accounts[0].waiting.size(), 1u);
  EXPECT_EQ(s.accounts[0].waiting[0], (queue::QueueEntry{2, "kết bạn", kStart}));

  clock.advance(7s);
  first.reset();  // hands the window straight to the waiter
  // The waiter's coroutine has not resumed yet, but the window already counts as taken. Without
  // this a newcomer could slip in between the release and the next loop.run().
  EXPECT_TRUE(q.is_busy("A"));
  EXPECT_FALSE(q.try_acquire("A", "chen ngang"));  // never overtakes the waiter being handed the window
  loop.run();
  ASSERT_TRUE(w->guard);
  s = q.snapshot();
  EXPECT_TRUE(s.accounts[0].waiting.empty());
  // The holder's time is when it got the window, not when it joined the line: 7 seconds after
  // kStart.
  EXPECT_EQ(*s.accounts[0].holder, (queue::QueueEntry{3, "kết bạn", kStart + 7}));

  clock.advance(2s);
  w->guard.reset();
  EXPECT_FALSE(q.is_busy("A"));
  s = q.snapshot();
  EXPECT_FALSE(s.accounts[0].holder);
  ASSERT_EQ(s.history.size(), 2u);
  // Newest first. The waiter joined at kStart, held from second 7 to second 9, and so waited 7;
  // the first holder got the window at once and waited 0.
  EXPECT_EQ(s.history[0], (queue::QueueHistory{"A", "kết bạn", kStart + 7, kStart + 9, 7}));
  EXPECT_EQ(s.history[1], (queue::QueueHistory{"A", "gửi tin", kStart, kStart + 7, 0}));

  // A release is announced with an empty note, and it comes before the next holder's take.
  std::vector<Announcement> want = {
      {"A", true, "gửi tin"}, {"A", false, ""}, {"A", true, "kết bạn"}, {"A", false, ""}};
  EXPECT_EQ(rec.all(), want);
}

TEST_F(Queue, FreeWindowIsAnnouncedAtOnceAndWaitedIsZero) {
  auto a = spawn_take(loop.io, q, "A", "xuất");
  loop.run();
  ASSERT_TRUE(a->guard);
  // Checked while the guard is still held, so the take is the only announcement so far.
  EXPECT_EQ(rec.all(), (std::vector<Announcement>{{"A", true, "xuất"}}));
  EXPECT_EQ(q.snapshot().accounts[0].holder->id, 2u);  // one after its waiting entry
  a->guard.reset();
  EXPECT_EQ(q.snapshot().history.at(0).waited, 0);
}

TEST_F(Queue, WaitersAreServedInArrivalOrderWithEachReleaseAnnouncedBeforeTheNextTake) {
  auto holder = q.try_acquire("A", "h");
  std::vector<std::shared_ptr<Acquirer>> w;
  // All three run on one loop, so they join the line in the order they are spawned.
  for (const char* n : {"w1", "w2", "w3"}) w.push_back(spawn_take(loop.io, q, "A", n));
  loop.run();
  EXPECT_EQ(waiting_notes(q, "A"), (std::vector<std::string>{"w1", "w2", "w3"}));

  holder.reset();
  for (size_t i = 0; i < w.size(); ++i) {
    loop.run();
    // After pass i only waiter i has a guard: the earlier ones gave theirs back and the later ones
    // are still parked. For i = 1 that is false, true, false.
    for (size_t j = 0; j < w.size(); ++j) EXPECT_EQ(bool(w[j]->guard), i == j) << i << " " << j;
    w[i]->guard.reset();
  }
  std::vector<Announcement> want = {{"A", true, "h"},  {"A", false, ""}, {"A", true, "w1"}, {"A", false, ""},
                                    {"A", true, "w2"}, {"A", false, ""}, {"A", true, "w3"}, {"A", false, ""}};
  EXPECT_EQ(rec.all(), want);
}

TEST(WindowQueue, ArrivalOrderHoldsForTasksStartedFromManyThreads) {
  runtime::VirtualClock clock;
  WindowQueue q(clock);
  runtime::Runtime rt(4);
  auto holder = q.try_acquire("A", "h");
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::promise<void>> finished(12);
  // The account's own lock; its waiting() counts the tasks in line and leaves out the holder.
  auto m = q.lock_of("A");
  for (int i = 0; i < 12; ++i) {
    // Each task starts on a thread of its own; the next starts once this one is in line.
    std::thread([&, i] {
      // The lambda captures nothing and gets all it needs as parameters. Parameters live in the
      // coroutine frame, while captures live in the lambda object, which is gone once the starting
      // thread ends.
      auto body = [](WindowQueue& q, int i, std::mutex& mu, std::vector<int>& order,
                     std::promise<void>& done) -> runtime::Task<void> {
        {
          // The inner scope returns the window before the promise is set, so once every future is
          // ready the account is free and the last check cannot race with a release.
          auto g = co_await q.acquire("A", "t" + std::to_string(i));
          std::lock_guard lk(mu);
          order.push_back(i);
        }
        done.set_value();
      };
      runtime::spawn(rt.executor(), body(q, i, mu, order, finished[i]));
    }).join();
    // Polls up to 5000 times, 1 ms apart, for task i to be in line: with i = 0 it waits for a
    // count of 1. Starting the next task sooner would leave the arrival order to the scheduler.
    ASSERT_TRUE([&] {
      for (int k = 0; k < 5000 && m->waiting() != size_t(i + 1); ++k) std::this_thread::sleep_for(1ms);
      return m->waiting() == size_t(i + 1);
    }());
  }
  holder.reset();
  for (auto& f : finished) ASSERT_EQ(f.get_future().wait_for(5s), std::future_status::ready);
  std::vector<int> want(12);
  for (int i = 0; i < 12; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_FALSE(q.is_busy("A"));
}

// Sixteen tasks take the bare lock 100 times each and check two things: no two are inside at once,
// and grants follow the order of arrival.
TEST(WindowQueue, LockIsFirstComeFirstServedUnderContention) {
  runtime::Runtime rt(4);
  auto m = std::make_shared<queue::FifoMutex>();
  std::mutex mu;
  std::vector<uint64_t> granted;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 16, kRounds = 100;
  std::vector<std::promise<void>> done(kTasks);
  auto worker = [](std::shared_ptr<queue::FifoMutex> m, std::mutex& mu, std::vector<uint64_t>& granted,
                   std::atomic<int>& inside, std::atomic<bool>& overlap, std::promise<void>& done) -> runtime::Task<void> {
    for (int r = 0; r < kRounds; ++r) {
      auto hold = co_await m->lock();
      // fetch_add returns the count before the addition, so anything but 0 means another task is
      // inside too.
      if (inside.fetch_add(1) != 0) overlap = true;
      {
        std::lock_guard lk(mu);
        // Recorded while the lock is held, so the order of this vector is the order of the grants.
        granted.push_back(hold.ticket());
      }
      inside.fetch_sub(1);
      // Give the lock back from another thread now and then.
      if (r % 3 == 0) {
        // Resuming through the executor may continue on another pool thread, and hold is then
        // released there at the end of the round.
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
    done.set_value();
  };
  std::vector<std::thread> starters;
  for (int i = 0; i < kTasks; ++i)
    starters.emplace_back([&, i] { runtime::spawn(rt.executor(), worker(m, mu, granted, inside, overlap, done[i])); });
  for (auto& t : starters) t.join();
  // Each promise is set after its task's last hold has gone out of scope, so the lock must be free
  // when all are ready.
  for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(overlap);
  // 16 tasks times 100 rounds gives 1600 grants.
  ASSERT_EQ(granted.size(), size_t(kTasks * kRounds));
  // Tickets are handed out on arrival; FIFO means grants come in ticket order.
  for (size_t i = 1; i < granted.size(); ++i) ASSERT_LT(granted[i - 1], granted[i]) << i;
  EXPECT_FALSE(m->locked());
}

TEST_F(Queue, TryAcquireOnABusyAccountChangesNothing) {
  auto g = q.try_acquire("A", "đang gửi");
  ASSERT_TRUE(g);
  // The whole JSON form is compared, so a change to holder, waiting list or history would show.
  auto before = queue::queue_snapshot(q);
  EXPECT_FALSE(q.try_acquire("A", "lần hai"));
  EXPECT_EQ(queue::queue_snapshot(q), before);
  EXPECT_EQ(rec.all().size(), 1u);

  auto other = q.try_acquire("B", "khác");  // other accounts never block each other
  ASSERT_TRUE(other);
  EXPECT_EQ(q.snapshot().accounts.at(1).holder->id, 2u);  // the failed try took no id
  // B is released before A, so A's entry is the newest one in the history below.
  other.reset();
  g.reset();
  EXPECT_EQ(q.snapshot().history.at(0).waited, 0);
}

TEST_F(Queue, AWaiterThatGivesUpLeavesNoHole) {
  auto holder = q.try_acquire("A", "h");
  auto quitter = std::make_shared<Acquirer>();
  // Joins the line ahead of the waiter that stays, so giving up takes an entry out of the front of
  // the line.
  asio::co_spawn(loop.io, take_within(q, clock, 5s, "A", "bỏ cuộc", quitter), asio::detached);
  auto stayer = spawn_take(loop.io, q, "A", "chờ");
  loop.run();
  EXPECT_EQ(waiting_notes(q, "A"), (std::vector<std::string>{"bỏ cuộc", "chờ"}));

  clock.advance(5s);
  loop.run();
  EXPECT_TRUE(quitter->gave_up);
  EXPECT_EQ(waiting_notes(q, "A"), (std::vector<std::string>{"chờ"}));
  // The snapshot's list and the lock's own line are separate counts, and the quitter has to leave
  // both.
  EXPECT_EQ(q.lock_of("A")->waiting(), 1u);

  holder.reset();
  loop.run();
  ASSERT_TRUE(stayer->guard);
  stayer->guard.reset();
  // The task that gave up held nothing, so it is not announced at all.
  std::vector<Announcement> want = {{"A", true, "h"}, {"A", false, ""}, {"A", true, "chờ"}, {"A", false, ""}};
  EXPECT_EQ(rec.all(), want);
  EXPECT_FALSE(q.is_busy("A"));
}

TEST(WindowQueue, DestroyedWaiterLeavesNoHoleEvenAfterBeingHandedTheWindow) {
  runtime::VirtualClock clock;
  WindowQueue q(clock);
  // A second loop, so that one waiter's loop can be destroyed while the other waiter goes on.
  Loop survivor;
  auto holder = q.try_acquire("A", "h");
  {
    auto doomed = std::make_unique<Loop>();
    auto never = spawn_take(doomed->io, q, "A", "mất");
    doomed->run();
    auto next = spawn_take(survivor.io, q, "A", "sau");
    survivor.run();
    EXPECT_EQ(q.lock_of("A")->waiting(), 2u);
    holder.reset();  // hands the window to the doomed task, whose loop never runs again
    EXPECT_TRUE(q.is_busy("A"));
    // Destroying the io_context destroys the suspended coroutine. The window it was handed but had
    // not picked up must pass to the next in line, or the account would stay busy for good.
    doomed.reset();
    survivor.run();
    ASSERT_TRUE(next->guard);
    EXPECT_EQ(waiting_notes(q, "A"), std::vector<std::string>{});
    next->guard.reset();
  }
  EXPECT_FALSE(q.is_busy("A"));

  // A task destroyed while still in line leaves it too.
  holder = q.try_acquire("A", "h2");
  {
    Loop doomed;
    spawn_take(doomed.io, q, "A", "mất nữa");
    doomed.run();
    // Still parked behind the holder; the end of this scope destroys the loop and the task with
    // it.
    EXPECT_EQ(q.lock_of("A")->waiting(), 1u);
  }
  EXPECT_EQ(q.lock_of("A")->waiting(), 0u);
  EXPECT_EQ(waiting_notes(q, "A"), std::vector<std::string>{});
  holder.reset();
  EXPECT_FALSE(q.is_busy("A"));
}

TEST(WindowQueue, HistoryKeepsTheLatestHundredNewestFirst) {
  runtime::VirtualClock clock;
  WindowQueue q(clock);
  for (int i = 0; i < 101; ++i) {
    auto g = q.try_acquire("A", std::to_string(i));
    ASSERT_TRUE(g);
    // Moves the clock while g is still held, so hold i runs from second i to second i + 1. The
    // last one, i = 100, ends at kStart + 101.
    clock.advance(1s);
  }
  auto h = q.snapshot().history;
  ASSERT_EQ(h.size(), 100u);
  EXPECT_EQ(h.front().note, "100");
  EXPECT_EQ(h.front().ended, kStart + 101);
  EXPECT_EQ(h.back().note, "1");  // "0" fell off
}

TEST(WindowQueue, ListenerCopiesAndAttach) {
  runtime::VirtualClock clock;
  WindowQueue q(clock);
  auto early = q.try_acquire("A", "trước");  // no listener yet
  Recorder first, second;
  q.attach(first.listener());
  early.reset();  // released silently: the guard keeps the listener it started with
  EXPECT_TRUE(first.all().empty());

  auto g = q.try_acquire("A", "x");
  q.attach(second.listener());
  g.reset();  // still the first listener
  EXPECT_EQ(first.all(), (std::vector<Announcement>{{"A", true, "x"}, {"A", false, ""}}));
  EXPECT_TRUE(second.all().empty());

  // A guard moved to another owner releases once, from its new owner.
  auto moved = q.try_acquire("B", "y");
  // The move leaves moved engaged but with an emptied guard, so resetting it next must not release
  // B.
  std::optional<WindowGuard> elsewhere(std::move(*moved));
  moved.reset();
  EXPECT_TRUE(q.is_busy("B"));
  elsewhere.reset();
  EXPECT_FALSE(q.is_busy("B"));
  EXPECT_EQ(second.all(), (std::vector<Announcement>{{"B", true, "y"}, {"B", false, ""}}));
}

TEST(WindowQueue, SnapshotOrderAndUnusedAccounts) {
  runtime::VirtualClock clock;
  WindowQueue q(clock);
  EXPECT_FALSE(q.is_busy("never"));
  // The returned guard is dropped at once, so each account is taken and released but stays listed.
  for (const char* a : {"a00", "a0", "A1"}) q.try_acquire(a, "n");
  std::vector<std::string> ids;
  for (const auto& a : q.snapshot().accounts) ids.push_back(a.accountId);
  // Byte order: 'A' sorts before 'a', and "a0" before the longer "a00". The account that was only
  // asked about with is_busy is not listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"A1", "a0", "a00"}));
}

TEST(WindowQueue, SnapshotJsonForm) {
  runtime::VirtualClock clock;
  WindowQueue q(clock);
  Loop loop;
  { auto done = q.try_acquire("B", "cũ"); }
  // B already used id 1, so this holder gets 2 and the waiter after it gets 3.
  auto g = q.try_acquire("A", "gửi");
  spawn_take(loop.io, q, "A", "chờ");
  loop.run();
  EXPECT_EQ(queue::queue_snapshot(q).dump(),
            R"({"accounts":[{"accountId":"A","holder":{"id":2,"note":"gửi","since":1700000000},)"
            R"("waiting":[{"id":3,"note":"chờ","since":1700000000}]},)"
            R"({"accountId":"B","holder":null,"waiting":[]}],)"
            R"("history":[{"accountId":"B","note":"cũ","started":1700000000,"ended":1700000000,"waited":0}]})");
  // Lets the waiter finish while q is alive: its task is the sole owner of the Acquirer, so the
  // guard it gets is released when the task ends.
  g.reset();
  loop.run();
}

TEST(WindowQueue, ClockBefore1970ReadsZero) {
  runtime::VirtualClock clock(-5000);
  WindowQueue q(clock);
  auto g = q.try_acquire("A", "n");
  // A time before the epoch is reported as 0, not as a negative number.
  EXPECT_EQ(q.snapshot().accounts[0].holder->since, 0);
}

// The listener runs with none of the queue's locks held: it may read the queue,
// and a thread holding the lock the listener takes may read it at the same time.
TEST(WindowQueue, ListenerRunsOutsideTheQueueLocks) {
  runtime::VirtualClock clock;
  WindowQueue q(clock);
  std::vector<std::string> problems;
  std::mutex problems_mu;
  auto note = [&](std::string s) {
    std::lock_guard lk(problems_mu);
    problems.push_back(std::move(s));
  };
  q.attach([&](const std::string& a, bool busy, const std::string&) {
    // Would block forever if the queue called the listener with its ledger lock held.
    auto s = q.snapshot();  // the ledger lock
    const bool holder = !s.accounts.empty() && s.accounts.front().holder.has_value();
    // The ledger changes first: a take must already show a holder, and a release must already show
    // none.
    if (holder != busy) note("ledger not updated before the announcement of " + a);
    // The window has to count as busy during both announcements. Freed before the release was
    // announced, it could be taken by another task whose take would then be announced first.
    if (!q.is_busy(a)) note("window handed on before the release was announced");  // the lock-table lock
    if (a == "A" && busy && q.try_acquire("A", "again")) note("took a held window");
  });
  within_or_abort(10s, [&] {
    for (int i = 0; i < 50; ++i) { auto g = q.try_acquire("A", "n"); }
  }, "listener calling back into the queue");
  // The streamed part is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(problems.empty()) << problems.front();

  // Database lock, then the queue, then the busy notes: one thread takes windows
  // under the database lock while another reads the queue under the busy notes.
  std::mutex db, busy_notes;
  // Called while loop_pass holds db. If the queue also held a lock of its own here, this thread
  // could wait for busy_notes while the overlay thread holds it and waits for the queue.
  q.attach([&](const std::string&, bool, const std::string&) { std::lock_guard lk(busy_notes); });
  within_or_abort(20s, [&] {
    std::thread loop_pass([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard lk(db);
        // Destroyed before lk, so the release is announced under the database lock as well.
        auto g = q.try_acquire("A", "pass");
      }
    });
    std::thread overlay([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard lk(busy_notes);
        (void)q.snapshot();
        (void)q.is_busy("A");
      }
    });
    loop_pass.join();
    overlay.join();
  }, "lock order database, queue, busy notes");
  EXPECT_FALSE(q.is_busy("A"));
}

TEST(WindowQueue, ManyTasksOnManyThreadsEachTakeAndReleaseAnnounced) {
  runtime::VirtualClock clock;
  WindowQueue q(clock);
  Recorder rec;
  q.attach(rec.listener());
  runtime::Runtime rt(4);
  constexpr int kTasks = 40;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::promise<void>> done(kTasks);
  auto body = [](WindowQueue& q, std::atomic<int>& inside, std::atomic<bool>& overlap,
                 std::promise<void>& d, int i) -> runtime::Task<void> {
    for (int r = 0; r < 5; ++r) {
      // Odd tasks share A and even ones share B, 20 tasks each.
      auto g = co_await q.acquire(i % 2 ? "A" : "B", "t" + std::to_string(i));
      // Counts only the holders of A, since a holder of B may rightly be inside at the same time.
      if (i % 2 && inside.fetch_add(1) != 0) overlap = true;
      auto ex = co_await asio::this_coro::executor;
      // Suspends with the window held, which gives the other tasks a chance to run and overlap.
      co_await asio::post(ex, asio::use_awaitable);
      if (i % 2) inside.fetch_sub(1);
    }
    d.set_value();
  };
  for (int i = 0; i < kTasks; ++i) runtime::spawn(rt.executor(), body(q, inside, overlap, done[i], i));
  for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(overlap);
  // Per account the announcements alternate take, release, take, ...
  std::map<std::string, std::vector<bool>> per;
  for (const auto& a : rec.all()) per[a.account].push_back(a.busy);
  for (const auto& [acc, seq] : per) {
    // 20 tasks times 5 rounds times 2 announcements gives 200 per account.
    ASSERT_EQ(seq.size(), size_t(kTasks / 2 * 5 * 2)) << acc;
    for (size_t i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], i % 2 == 0) << acc << " " << i;
  }
  auto s = q.snapshot();
  // There were 200 holds in all, and the history keeps the latest 100.
  EXPECT_EQ(s.history.size(), 100u);
  for (const auto& a : s.accounts) {
    EXPECT_FALSE(a.holder);
    EXPECT_TRUE(a.waiting.empty());
  }
}

}  // namespace
