// Start-up marks: those made before logging is up are not lost, and each
// line carries a monotonic time another process can compare with its own.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.h"
#include "base/startup_marks.h"

namespace {

long long at_of(const std::string& line) {
  auto p = line.find(" at ");
  return p == std::string::npos ? -1 : std::atoll(line.c_str() + p + 4);
}

TEST(StartupMarks, HeldUntilLoggingIsUpThenLoggedInOrderWithTheirOwnTimes) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%v");
  logging::add_sink(sink);
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  startup_marks::mark("main");
  startup_marks::mark("bus");
  EXPECT_TRUE(sink->last_formatted().empty()) << "nothing logged before logging is up";
  startup_marks::logging_ready();
  startup_marks::mark("frame");
  startup_marks::logging_ready();  // a second call logs nothing twice
  logging::remove_sink(sink);

  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("start-up mark main at ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("start-up mark bus at ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("start-up mark frame at ", 0), 0u) << lines[2];
  EXPECT_NE(lines[0].find("(0 ms since main)"), std::string::npos) << lines[0];
  EXPECT_GE(at_of(lines[0]), before);
  EXPECT_LE(at_of(lines[0]), at_of(lines[1]));
  EXPECT_LE(at_of(lines[1]), at_of(lines[2]));
}

}  // namespace
