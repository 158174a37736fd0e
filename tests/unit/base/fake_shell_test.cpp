#include "support/fake_shell.h"

#include <gtest/gtest.h>

// on_ui hops to the UI thread and back with the function's value or failure.
TEST(ShellOnUi, CarriesValueAndFailure) {
  runtime::Runtime rt(2);
  testing_support::FakeShell sh;
  std::promise<std::string> got;
  auto task = [&]() -> runtime::Task<void> {
    int v = co_await shell::on_ui(sh, [] { return 41 + 1; });
    std::string text;
    try {
      co_await shell::on_ui(sh, []() -> int { throw std::runtime_error("hỏng"); });
    } catch (const std::exception& e) {
      text = e.what();
    }
    co_await shell::on_ui(sh, [] {});
    got.set_value(std::to_string(v) + "/" + text);
  };
  runtime::spawn(rt.executor(), task());
  EXPECT_EQ(got.get_future().get(), "42/hỏng");
}
