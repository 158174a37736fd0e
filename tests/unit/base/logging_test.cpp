#include "base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

using spdlog::level::level_enum;

TEST(LogFilter, LevelsPerTarget) {
  struct Case {
    const char* filter;
    const char* target;
    level_enum want;
  } cases[] = {
      {"info", "vireolan_lib", spdlog::level::info},
      {"", "vireolan_lib", spdlog::level::info},
      {"debug", "vireolan_lib::scheduler", spdlog::level::debug},
      {"warn,vireolan_lib::scheduler=debug", "vireolan_lib::scheduler", spdlog::level::debug},
      {"warn,vireolan_lib::scheduler=debug", "vireolan_lib::bridge", spdlog::level::warn},
      {"error,vireolan_lib=debug", "vireolan_lib::bridge", spdlog::level::debug},
      {"vireolan_lib::sched=debug", "vireolan_lib::scheduler", spdlog::level::info},
      {"WARN", "x", spdlog::level::warn},
      {"nonsense", "vireolan_lib", spdlog::level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::level_for(c.filter, c.target), c.want) << c.filter << " / " << c.target;
}

namespace {

// Counts what reaches it, and fails loudly if it is called once it is gone.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CountingSink(std::atomic<bool>& gone) : gone_(gone) {}
  ~CountingSink() override { gone_ = true; }
  std::atomic<int> n{0};

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    if (gone_) std::abort();
    ++n;
  }
  void flush_() override {}

 private:
  std::atomic<bool>& gone_;
};

}  // namespace

// A test's capture comes and goes, and the filter is set again, while other
// threads log: once remove_sink returns, the sink is never called again.
TEST(LogSinks, ComeAndGoWhileOtherThreadsLog) {
  // Thousands of lines: standard error goes to a file meanwhile (kept if the
  // program dies, which is how this fault shows).
  const std::string lines = testing::TempDir() + "log_sinks_test_stderr.txt";
  std::printf("the loggers' lines: %s\n", lines.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved = dup(2);
  const int file = open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  close(file);
  logging::init("info", "never");
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t)
    loggers.emplace_back([&stop, t] {
      auto lg = logging::get("vireolan_lib::sinks_test" + std::to_string(t));
      while (!stop) lg->debug("line from {}", t);
    });
  int reached = 0;
  for (int i = 0; i < 300; ++i) {
    std::atomic<bool> gone{false};
    {
      auto sink = std::make_shared<CountingSink>(gone);
      logging::add_sink(sink);
      if (i % 50 == 0) logging::init(i % 100 ? "info" : "debug", "never");
      while (sink->n == 0 && i % 50 == 0 && !(i % 100)) std::this_thread::yield();
      logging::remove_sink(sink);
      reached += sink->n > 0;
    }
    EXPECT_TRUE(gone) << "the logger still holds the sink";
  }
  stop = true;
  for (auto& t : loggers) t.join();
  logging::init("info", "never");
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_GT(reached, 0);
}
