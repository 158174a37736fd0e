#pragma once
// The shared asynchronous runtime: one io_context on a few worker threads,
// detached tasks, a time limit around any awaitable, and a one-shot slot.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "runtime/clock.h"

namespace runtime {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: min(4, max(2, hardware threads))
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  Executor executor() { return io_->get_executor(); }

  // Starts a detached task; an escaping exception is logged, never rethrown.
  void spawn(Task<void> task, std::string name = "task");
  // Runs a plain function on a worker thread.
  void post(std::function<void()> fn);

  void stop();
  // stop(), then the tasks still suspended, and all they hold, are kept to the
  // process's end instead of being destroyed with the runtime: at the end of
  // the program, their teardown would run under code that is going away.
  void stop_and_keep();

 private:
  std::unique_ptr<asio::io_context> io_;
  bool keep_ = false;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Plain functions run one at a time, in the order they were posted, on the
// runtime's workers. Nothing waits for them.
class Serial {
 public:
  explicit Serial(Runtime& rt) : rt_(rt) {}
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  void post(std::function<void()> fn);

 private:
  void drain();

  Runtime& rt_;
  std::mutex mu_;
  std::deque<std::function<void()>> waiting_;
  bool running_ = false;
};

// Detached task on any executor, with the same logging of escaped exceptions.
void spawn(Executor ex, Task<void> task, std::string name = "task");

// The operation's value, or nullopt when `timer` ends first.
template <class T>
Task<std::optional<T>> unless_first(Task<void> timer, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  // Boxed: `||` would merge the alternatives of a variant result into its own.
  struct Box {
    T value;
  };
  auto boxed = [](Task<T> inner) -> Task<Box> { co_return Box{co_await std::move(inner)}; };
  auto r = co_await (boxed(std::move(op)) || std::move(timer));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r).value));
  co_return std::nullopt;
}

// The result of a time-limited wait: the value, or nullopt when the limit ran out.
template <class T>
Task<std::optional<T>> with_timeout(Clock& clock, std::chrono::milliseconds limit, Task<T> op) {
  return unless_first(clock.sleep(limit), std::move(op));
}
// The same up to a deadline on the clock, however late the wait begins.
template <class T>
Task<std::optional<T>> with_deadline(Clock& clock, int64_t deadline_ms, Task<T> op) {
  return unless_first(clock.sleep_until(deadline_ms), std::move(op));
}

// void forms: true when the operation finished inside the limit.
Task<bool> with_timeout(Clock& clock, std::chrono::milliseconds limit, Task<void> op);
Task<bool> with_deadline(Clock& clock, int64_t deadline_ms, Task<void> op);

// The background loops' one shape: wait `period`, run a pass, again, for
// ever. The runtime going away (its cancellation) ends the loop; any other
// failure of a pass goes to `failed` with its text, and the next pass starts
// afresh.
Task<void> run_loop(Clock& clock, std::chrono::milliseconds period, std::function<Task<void>()> pass,
                    std::function<void(const std::string&)> failed);
// The same for a pass that never waits.
Task<void> run_sync_loop(Clock& clock, std::chrono::milliseconds period, std::function<void()> pass,
                         std::function<void(const std::string&)> failed);

// Threads of on_own_thread still running, for Runtime::stop and for tests
// that wait for everything started to finish.
namespace own_threads {
void started();
void ended();
int running();
// True when none is left within the limit.
bool wait(std::chrono::milliseconds limit);
}  // namespace own_threads

// Value or failure text, set once from any thread, awaited once. The outcome
// is kept in the slot, not in the wake-up, so a wait cut short by a time limit
// at the very moment it lands loses nothing: it is still there to take.
template <class T>
class OneShot {
 public:
  using Outcome = std::variant<T, std::string>;  // index 1: failure text

  explicit OneShot(Executor ex) : st_(std::make_shared<State>(ex)) {}

  // The first of set_value / set_failure / take_or_close wins; later sets
  // return false.
  bool set_value(T v) { return put(Outcome(std::in_place_index<0>, std::move(v))); }
  bool set_failure(std::string text) { return put(Outcome(std::in_place_index<1>, std::move(text))); }

  // Until the outcome is there, without taking it; cancellable (a time limit
  // around it works).
  Task<void> ready() {
    auto st = st_;
    {
      std::lock_guard lk(st->mu);
      if (st->outcome) co_return;
    }
    // Only one wake-up is ever sent, after the outcome is stored: if an
    // earlier, cancelled wait took it, the check above saw the outcome.
    asio::error_code ec;
    co_await st->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The outcome when it is there; otherwise the slot is closed, so that no
  // outcome can land any more, and nothing. Between this and a set, exactly
  // one wins: a waiter whose time ran out either takes the outcome or makes
  // its setter learn that it was not delivered.
  std::optional<Outcome> take_or_close() {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    if (!st_->outcome) return std::nullopt;
    auto out = std::move(st_->outcome);
    st_->outcome.reset();
    return out;
  }

  // Waits for the outcome; cancellable.
  Task<Outcome> wait() {
    OneShot self = *this;
    co_await self.ready();
    if (auto out = self.take_or_close()) co_return std::move(*out);
    co_return Outcome(std::in_place_index<1>, std::string("cancelled"));
  }

 private:
  using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  struct State {
    explicit State(Executor ex) : wake(ex, 1) {}
    std::mutex mu;
    bool closed = false;  // set, or given up by its waiter
    std::optional<Outcome> outcome;
    Wake wake;
  };
  bool put(Outcome o) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return false;
      st_->closed = true;
      st_->outcome.emplace(std::move(o));
    }
    st_->wake.try_send(asio::error_code{}, 0);
    return true;
  }
  std::shared_ptr<State> st_;
};

// Runs blocking work (the credential store, a desktop notification) on a
// thread of its own and awaits its result, so that no worker thread of the
// runtime waits on it. An exception from `fn` is rethrown in the awaiting task.
// Such threads are counted: Runtime::stop waits a little for them, since the
// slot they fill belongs to the runtime's io_context.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_own_thread(F fn) {
  auto ex = co_await asio::this_coro::executor;
  OneShot<std::shared_ptr<R>> slot(ex);
  own_threads::started();
  std::thread([mine = std::optional<OneShot<std::shared_ptr<R>>>(slot), fn = std::move(fn)]() mutable {
    try {
      mine->set_value(std::make_shared<R>(fn()));
    } catch (const std::exception& e) {
      mine->set_failure(e.what());
    }
    mine.reset();  // its share of the channel goes before the count does
    own_threads::ended();
  }).detach();
  auto out = co_await slot.wait();
  if (out.index() == 1) throw std::runtime_error(std::get<1>(out));
  co_return std::move(*std::get<0>(out));
}

}  // namespace runtime
