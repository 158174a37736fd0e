#include "runtime/runtime.h"

#include <algorithm>

#include "base/logging.h"

namespace runtime {

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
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

void Runtime::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

Task<bool> with_timeout(Clock& clock, std::chrono::milliseconds limit, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep(limit));
  co_return r.index() == 0;
}

}  // namespace runtime
