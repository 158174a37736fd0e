#include "base/logging.h"

#include <gtest/gtest.h>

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
