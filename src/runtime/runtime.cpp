/*
 * Runs coroutines and plain functions on one io_context and its worker threads. Detached tasks log
 * escaping exceptions, Serial empties its queue through a single drain at a time, and the loops
 * and time limits are built on Clock's sleeps. Shutdown first gives threads outside the pool time
 * to deliver their results, then stops and joins the workers.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/logging.h"

namespace runtime {

Runtime::Runtime(unsigned threads)
    : io_(std::make_unique<asio::io_context>()), guard_(asio::make_work_guard(*io_)) {
  // hardware_concurrency() may return 0 when the number is unknown; the clamp turns that into 2,
  // and 16 into 4.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
}

Runtime::~Runtime() {
  stop();
  if (keep_) {
    // Still reachable, so leak checkers see it as kept, not lost.
    static auto* kept = new std::vector<asio::io_context*>;
    static std::mutex mu;
    std::lock_guard lk(mu);
    // stop() has already dropped the work guard and joined the workers, so nothing in this object
    // still uses the context.
    kept->push_back(io_.release());
  }
}

void Runtime::stop_and_keep() {
  stop();
  keep_ = true;
}

namespace own_threads {
namespace {
std::mutex mu;
std::condition_variable cv;
int count = 0;
}  // namespace

void started() {
  std::lock_guard lk(mu);
  ++count;
}
void ended() {
  std::lock_guard lk(mu);
  --count;
  cv.notify_all();
}
int running() {
  std::lock_guard lk(mu);
  return count;
}
bool wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, [] { return count == 0; });
}
}  // namespace own_threads

// Blocking work on threads of its own (a credential store waiting for the
// user) gets a few seconds to hand back its result into this io_context.
constexpr std::chrono::seconds kOwnThreadsAtStop{5};

void Runtime::stop() {
  // Waits while the workers still run, since they resume the tasks that receive the results. The
  // count covers the whole process, not just this runtime. A second call, as from the destructor
  // after stop_and_keep(), finds threads_ empty and skips the wait.
  if (!threads_.empty() && !own_threads::wait(kOwnThreadsAtStop))
    logging::get("vireolan_lib")->warn("stopping with {} blocking call(s) unfinished", own_threads::running());
  guard_.reset();
  io_->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void spawn(Executor ex, Task<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logging::get("vireolan_lib")->error("task {} failed: {}", name, ex.what());
    } catch (...) {
      logging::get("vireolan_lib")->error("task {} failed", name);
    }
  });
}

void Runtime::spawn(Task<void> task, std::string name) { runtime::spawn(executor(), std::move(task), std::move(name)); }

void Runtime::post(std::function<void()> fn) { asio::post(*io_, std::move(fn)); }

void Serial::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    waiting_.push_back(std::move(fn));
    // The drain under way will take this item too: it clears running_ only under this lock and
    // with the queue empty.
    if (running_) return;
    running_ = true;
  }
  rt_.post([this] { drain(); });
}

void Serial::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      // Called without the lock, so fn may itself post to this Serial.
      fn();
    } catch (const std::exception& e) {
      logging::get("vireolan_lib")->error("serial work failed: {}", e.what());
    }
  }
}

Task<void> run_loop(Clock& clock, std::chrono::milliseconds period, std::function<Task<void>()> pass,
                    std::function<void(const std::string&)> failed) {
  for (;;) {
    // Counts from the end of the previous pass: with a period of 60 s and passes of 10 s, starts
    // are 70 s apart. Being outside the try, a cancelled sleep ends the loop.
    co_await clock.sleep(period);
    try {
      co_await pass();
    } catch (const std::system_error& e) {
      // An aborted operation that escapes from the pass itself ends the loop as well.
      if (e.code() == asio::error::operation_aborted) throw;
      failed(e.what());
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
}

Task<void> run_sync_loop(Clock& clock, std::chrono::milliseconds period, std::function<void()> pass,
                         std::function<void(const std::string&)> failed) {
  // The reference to pass stays valid because this coroutine's frame lives until run_loop ends.
  auto as_task = [&pass]() -> Task<void> {
    pass();
    co_return;
  };
  co_await run_loop(clock, period, as_task, std::move(failed));
}

namespace {
Task<bool> done_first(Task<void> timer, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  // op stands first, so index 0 means it beat the timer; the loser is cancelled.
  auto r = co_await (std::move(op) || std::move(timer));
  co_return r.index() == 0;
}
}  // namespace

Task<bool> with_timeout(Clock& clock, std::chrono::milliseconds limit, Task<void> op) {
  return done_first(clock.sleep(limit), std::move(op));
}

Task<bool> with_deadline(Clock& clock, int64_t deadline_ms, Task<void> op) {
  return done_first(clock.sleep_until(deadline_ms), std::move(op));
}

}  // namespace runtime
