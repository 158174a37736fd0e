#include "support/fake_shell.h"

#include <future>
#include <thread>

#include <gtest/gtest-spi.h>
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

// With a UI thread of its own, FakeShell holds the [ui] rule as the real
// shell needs it: a call from another thread fails the test that made it.
TEST(FakeShellUiThread, UiFunctionFromAnotherThreadFailsTheTest) {
  testing_support::FakeShell sh({}, testing_support::FakeShell::UiThread::Own);
  shell::ViewSpec v;
  v.label = "zalo-a";
  v.url = "https://chat.zalo.me/";
  EXPECT_FALSE(sh.is_ui_thread());
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([&] { (void)sh.create_view(v); }).join(),
                                         "[ui] function create_view called off the UI thread");
  EXPECT_NONFATAL_FAILURE(sh.close_view("zalo-a"), "[ui] function close_view called off the UI thread");

  // From the UI thread, and from a task that hops there, all is well.
  std::promise<bool> made;
  sh.post_ui([&] { made.set_value(sh.is_ui_thread() && sh.create_view(v).ok()); });
  EXPECT_TRUE(made.get_future().get());
  runtime::Runtime rt(1);
  std::promise<void> done;
  auto hop = [&]() -> runtime::Task<void> {
    co_await shell::on_ui(sh, [&] { sh.set_view_bounds("zalo-a", shell::Rect{1, 2, 3, 4}); });
    done.set_value();
  };
  runtime::spawn(rt.executor(), hop());
  done.get_future().wait();
  EXPECT_EQ(sh.view_bounds("zalo-a"), (shell::Rect{1, 2, 3, 4}));

  // Commands are delivered on the UI thread.
  bool on_ui = false;
  sh.set_command_handler([&](const shell::Caller&, const std::string&, shell::Json, shell::Reply reply) {
    on_ui = sh.is_ui_thread();
    reply(true, nullptr);
  });
  EXPECT_TRUE(sh.send({"ui", "vireolan://app/index.html"}, "x", shell::Json::object()).ok);
  EXPECT_TRUE(on_ui);
}
