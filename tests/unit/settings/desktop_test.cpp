/*
 * Drives the tray, close-to-tray, quit, notification and keep-awake code through a fake shell,
 * then checks what that fake recorded. Quit waits run on a virtual clock, so those tests first
 * wait until something sleeps on it and then advance it by hand. The keep-awake thread runs in
 * real time instead and is polled with eventually(). Background threads touch the same shell,
 * which is why its counters are mostly read under shell.mu. KEEP_AWAKE is shared by the whole
 * process and has to be put back after a test.
 */
#include "settings/desktop.h"

#include <pthread.h>

#include <future>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings_fixture.h"

namespace {

using settings_test::LogCapture;
using settings_test::SettingsFixture;
using namespace std::chrono_literals;

class Desktop : public SettingsFixture {
 protected:
  // KEEP_AWAKE outlives the fixture. Left true by one test, it would make the next test's thread
  // start a child at once.
  void TearDown() override {
    desktop::KEEP_AWAKE = false;
    SettingsFixture::TearDown();
  }
  // Counts children still alive, while spawned() counts every start so far. After one kill and
  // restart they give 1 and 2.
  size_t children() {
    std::lock_guard lk(shell.mu);
    return shell.children.size();
  }
  size_t spawned() {
    std::lock_guard lk(shell.mu);
    return shell.spawned.size();
  }
  // Checks up to 400 times with 5 ms between, so it gives up after about two seconds. It takes no
  // lock itself, so the predicate must lock whatever it reads.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
};

// ---- tray ----

TEST_F(Desktop, TrayMenuAndItsActions) {
  ASSERT_TRUE(desktop::setup_tray(state).ok());
  ASSERT_TRUE(shell.tray.has_value());
  EXPECT_EQ(shell.tray->id, "main");
  EXPECT_EQ(shell.tray->tooltip, "Vireolan");
  EXPECT_FALSE(shell.tray->menu_on_left_click);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : shell.tray->menu) items.emplace_back(item.id, item.label);
  // Comparing whole vectors fixes the order of the menu as well as its ids and labels.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {"open", "Mở Vireolan"},
                       {"pause", "Tạm dừng gửi (mọi tài khoản)"},
                       {"resume", "Tiếp tục gửi (mọi tài khoản)"},
                       {"quit", "Thoát Vireolan"}}));

  // The account is added after the tray was set up, so the pause action has to look accounts up
  // when it is clicked.
  add_account("z", "zalo");
  shell.tray_item("pause");
  EXPECT_EQ(get("scheduler_paused:z"), "1");
  shell.tray_item("resume");
  EXPECT_EQ(get("scheduler_paused:z"), "0");
  shell.tray_item("open");
  EXPECT_TRUE(shell.main_visible);
  shell.tray_item("Quit");  // unknown identifiers do nothing
  EXPECT_EQ(shell.quit_calls, 0);
  // With no send running the quit happens inside this call, so the count can be checked right
  // away.
  shell.tray_item("quit");
  EXPECT_EQ(shell.quit_calls, 1);
}

TEST_F(Desktop, OnlyALeftReleaseShowsTheWindow) {
  // The arguments are the button number and whether it is pressed: (1, true) is a left press and
  // is ignored, (1, false) is the release that counts.
  desktop::on_tray_click(state, 1, true);
  desktop::on_tray_click(state, 3, false);
  desktop::on_tray_click(state, 2, false);
  EXPECT_FALSE(shell.main_visible);
  desktop::on_tray_click(state, 1, false);
  EXPECT_TRUE(shell.main_visible);
}

TEST_F(Desktop, PauseWritesOnlyThePausedKeyOfEveryAccount) {
  add_account("z", "zalo");
  add_account("fb", "facebook");
  shell.put_pin("z", "4821");
  // Loading and saving the whole record would turn this text into "0", so its survival shows that
  // the other settings are not rewritten.
  put("daily_cap:z", "oops");  // must stay as stored
  // Counting starts after the setup rows, so the log holds just what the pause writes.
  count_kv_writes();
  desktop::set_all_paused(state, true);
  EXPECT_EQ(kv_writes(), "scheduler_paused:z\nscheduler_paused:fb\n");
  EXPECT_EQ(get("daily_cap:z"), "oops");
  EXPECT_EQ(shell.pin("z"), "4821");
  // The counters go up on failed attempts too, so zero means the credential store was never asked
  // to write.
  EXPECT_EQ(shell.sets + shell.deletes, 0);
  ASSERT_EQ(shell.events.size(), 2u);
  EXPECT_EQ(shell.events[0].name, "settings-changed");
  EXPECT_EQ(shell.events[0].payload.dump(), R"({"accountId":null})");
  EXPECT_EQ(shell.events[1].name, "jobs-changed");
  EXPECT_TRUE(shell.events[1].payload.is_null());
}

TEST_F(Desktop, PauseWhenAllArePausedWritesNothingButStillSignals) {
  add_account("z", "zalo");
  put("scheduler_paused:z", "1");
  count_kv_writes();
  desktop::set_all_paused(state, true);
  // The update trigger fires even when the same value is stored again, so an empty log means the
  // write was skipped altogether.
  EXPECT_EQ(kv_writes(), "");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"settings-changed", "jobs-changed"}));
}

TEST_F(Desktop, FailingCredentialStoreLeavesEveryPinAfterATrayPause) {
  add_account("a", "zalo");
  add_account("b", "facebook");
  shell.put_pin("a", "1111");
  shell.put_pin("b", "2222");
  shell.fail_all("org.freedesktop.secrets was not provided");
  desktop::set_all_paused(state, true);
  desktop::set_all_paused(state, false);
  shell.fail_all(std::nullopt);
  // pin() looks straight into the fake's map, so it shows the entries whatever the failure
  // settings are.
  EXPECT_EQ(shell.pin("a"), "1111");
  EXPECT_EQ(shell.pin("b"), "2222");
  EXPECT_EQ(get("scheduler_paused:b"), "0");
}

TEST_F(Desktop, PauseSurvivesAnUnreadableAccountList) {
  {
    auto lk = state.db();
    lk.db.exec("DROP TABLE accounts");
  }
  // Without the table there is no account to pause, yet both events still go out.
  desktop::set_all_paused(state, true);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"settings-changed", "jobs-changed"}));
}

// ---- close-to-tray ----

TEST_F(Desktop, CloseHidesWhileCloseToTrayIsOnAndATrayIsShown) {
  ASSERT_TRUE(desktop::setup_tray(state).ok());
  ASSERT_TRUE(shell.create_main_window({}).ok());
  desktop::install_close_to_tray(state);
  ASSERT_TRUE(shell.close_handler);
  EXPECT_EQ(shell.close_handler(), shell::CloseAction::Hide);  // never saved: on
  // The handler reads the setting at each close, so a change counts without installing it again.
  put("app:close_to_tray", "0");
  EXPECT_EQ(shell.close_handler(), shell::CloseAction::Quit);
  put("app:close_to_tray", "1");
  EXPECT_EQ(shell.close_handler(), shell::CloseAction::Hide);
  shell.tray_shown = false;  // no tray host: hiding would strand the user
  EXPECT_EQ(shell.close_handler(), shell::CloseAction::Quit);
}

TEST_F(Desktop, QuitWithNoSendUnderWayIsImmediateAndStopsNewSends) {
  ASSERT_TRUE(desktop::setup_tray(state).ok());
  shell.tray_item("quit");
  EXPECT_TRUE(state.quitting.load());
  std::lock_guard lk(shell.mu);
  EXPECT_EQ(shell.quit_calls, 1);
}

TEST_F(Desktop, QuitWaitsForARunningSendThenQuits) {
  ASSERT_TRUE(desktop::setup_tray(state).ok());
  // The counter stands for a send in progress; the quit path looks at nothing else to decide
  // whether to wait.
  state.sends_running.store(1);
  shell.tray_item("quit");
  EXPECT_TRUE(state.quitting.load());  // no new send starts meanwhile
  // The wait runs on another thread. Advancing the clock before that thread sleeps would wake
  // nobody, and its sleep would then start from the later time.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  clock.advance(1s);
  // A sleeper after the advance shows that the waiter looked at the counter again and went on
  // waiting.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  {
    std::lock_guard lk(shell.mu);
    EXPECT_EQ(shell.quit_calls, 0);  // the send is still under way
  }
  state.sends_running.store(0);
  clock.advance(desktop::kQuitWaitStep);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(shell.mu);
    return shell.quit_calls == 1;
  }));
}

TEST_F(Desktop, QuitGivesUpWaitingAfterItsLimit) {
  // The capture has to exist before the quit starts, or the warning checked at the end would be
  // missed.
  LogCapture logs;
  ASSERT_TRUE(desktop::setup_tray(state).ok());
  state.sends_running.store(1);
  shell.tray_item("quit");
  // Moves time on step by step until one step short of the limit, waiting for a sleeper each time
  // so that no step is lost. The quit must not have happened by then; the single advance after the
  // loop reaches the limit.
  for (auto waited = 0ms; waited < desktop::kQuitWaitForSends - desktop::kQuitWaitStep;
       waited += desktop::kQuitWaitStep) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
    clock.advance(desktop::kQuitWaitStep);
  }
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  {
    std::lock_guard lk(shell.mu);
    EXPECT_EQ(shell.quit_calls, 0);
  }
  clock.advance(desktop::kQuitWaitStep);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(shell.mu);
    return shell.quit_calls == 1;
  }));
  EXPECT_NE(logs.text().find("quitting with 1 send(s) still under way"), std::string::npos);
}

TEST_F(Desktop, ClosingWithoutATrayDuringASendHidesThenQuits) {
  ASSERT_TRUE(desktop::setup_tray(state).ok());
  ASSERT_TRUE(shell.create_main_window({}).ok());
  desktop::install_close_to_tray(state);
  put("app:close_to_tray", "0");
  state.sends_running.store(2);
  // With the setting off this would normally answer Quit. Running sends turn it into Hide, so the
  // window goes away while the process stays up to finish them.
  EXPECT_EQ(shell.close_handler(), shell::CloseAction::Hide);
  EXPECT_TRUE(state.quitting.load());
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  state.sends_running.store(0);
  clock.advance(desktop::kQuitWaitStep);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(shell.mu);
    return shell.quit_calls == 1;
  }));
}

// ---- notifications ----

TEST_F(Desktop, NotifyIsGatedAndTitled) {
  desktop::notify(state, "Vireolan: gửi tin lỗi", "Lan: hết giờ");
  // This title lacks the program name, so it gets the prefix; the one above already has it and
  // stays as it is.
  desktop::notify(state, "chiến dịch xong", "x");
  // Delivery happens on another thread, so the list is read only once that thread has finished.
  desktop::wait_notifications();
  ASSERT_EQ(shell.notifications.size(), 2u);
  EXPECT_EQ(shell.notifications[0], (std::pair<std::string, std::string>{"Vireolan: gửi tin lỗi", "Lan: hết giờ"}));
  EXPECT_EQ(shell.notifications[1].first, "Vireolan: chiến dịch xong");

  LogCapture logs;
  put("app:notifications", "0");
  // If the switched-off setting let the call through, this text would reach the log, so the empty
  // log below proves that the shell was not asked.
  shell.notify_failure = "should not be asked";
  desktop::notify(state, "Vireolan: a", "b");
  desktop::wait_notifications();
  EXPECT_EQ(shell.notifications.size(), 2u);
  EXPECT_EQ(logs.text(), "");

  put("app:notifications", "1");
  shell.notify_failure = "ServiceUnknown";
  desktop::notify(state, "Vireolan: a", "b");
  desktop::wait_notifications();
  EXPECT_NE(logs.text().find("notification: ServiceUnknown"), std::string::npos) << logs.text();
}

// A notification service that hangs holds nobody but the notification thread.
TEST_F(Desktop, NotifyNeverWaitsForTheDesktop) {
  // Blocks each delivery until the test sets the promise. The future is shared because two
  // notifications wait on it.
  struct SlowShell : testing_support::FakeShell {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Result<void> notify(const std::string& t, const std::string& b) override {
      released.wait();
      return FakeShell::notify(t, b);
    }
  };
  SlowShell slow;
  // A second state is needed because the fixture's own is tied to the ordinary shell. It has its
  // own empty database, so the schema is created again before notify() reads its setting.
  AppState st{slow, rt, clock, random, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)};
  {
    auto lk = st.db();
    ASSERT_TRUE(db::ensure_schema(lk.db).ok());
  }
  auto started = std::chrono::steady_clock::now();
  desktop::notify(st, "a", "b");
  desktop::notify(st, "c", "d");
  // The promise is still unset here, so a notify() that waited for delivery would never have got
  // this far.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  // The release must come before wait_notifications(), which would otherwise wait forever. That
  // wait also keeps slow and st alive until delivery is over.
  slow.release.set_value();
  desktop::wait_notifications();
  std::lock_guard lk(slow.mu);
  EXPECT_EQ(slow.notifications.size(), 2u);
}

// ---- keep-awake ----

TEST_F(Desktop, KeepAwakeTurns) {
  desktop::KeepAwake keep(shell);
  keep.turn(false);
  EXPECT_EQ(spawned(), 0u);  // off: no child

  keep.turn(true);
  ASSERT_EQ(spawned(), 1u);
  EXPECT_EQ(shell.spawned[0], desktop::keep_awake_command());
  EXPECT_EQ(shell.spawned[0][0], "systemd-inhibit");
  keep.turn(true);
  EXPECT_EQ(spawned(), 1u);  // one child at most
  EXPECT_EQ(children(), 1u);

  // The KeepAwake object is not told about this; its next turn has to find out that the child is
  // gone.
  shell.kill_child_externally(*keep.child());
  keep.turn(true);  // comes back on the next turn
  EXPECT_EQ(spawned(), 2u);
  EXPECT_EQ(children(), 1u);

  keep.turn(false);  // killed and reaped
  EXPECT_EQ(children(), 0u);
  EXPECT_FALSE(keep.child().has_value());
}

TEST_F(Desktop, MissingToolIsLoggedOnceAndNothingElseFails) {
  LogCapture logs;
  shell.spawn_failure = "Failed to execute child process “systemd-inhibit” (No such file or directory)";
  desktop::KeepAwake keep(shell);
  for (int i = 0; i < 4; ++i) keep.turn(true);
  EXPECT_FALSE(keep.child().has_value());
  const std::string text = logs.text();
  size_t first = text.find("systemd-inhibit: Failed to execute");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from one past the first hit finds a second message if there is one.
  EXPECT_EQ(text.find("systemd-inhibit: Failed to execute", first + 1), std::string::npos) << text;
  shell.spawn_failure.reset();
  // Only the logging stops after the first failure. Each turn tries again, so the child starts as
  // soon as the tool works.
  keep.turn(true);
  EXPECT_TRUE(keep.child().has_value());
  EXPECT_NE(logs.text().find("keep awake: true"), std::string::npos);
  keep.turn(false);
  EXPECT_NE(logs.text().find("keep awake: false"), std::string::npos);
}

TEST_F(Desktop, KeepAwakeThreadFollowsTheFlag) {
  auto thread = desktop::start_keep_awake_thread(shell, 5ms);
  // A new thread carries its creator's name until it sets its own, so the name is polled.
  EXPECT_TRUE(eventually([&] {
    char name[32] = {};
    pthread_getname_np(thread.native_handle(), name, sizeof name);
    return std::string(name) == "keep-awake";
  }));
  // Long enough for several 5 ms turns, so a child started by mistake would show up.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(spawned(), 0u);  // false at start: no child

  desktop::KEEP_AWAKE = true;
  ASSERT_TRUE(eventually([&] { return children() == 1; }));
  int first = 0;
  {
    std::lock_guard lk(shell.mu);
    first = *shell.children.begin();
  }
  shell.kill_child_externally(first);
  // One live child alone could still be the old one; the second spawn proves it was replaced.
  ASSERT_TRUE(eventually([&] { return children() == 1 && spawned() == 2; }));

  desktop::KEEP_AWAKE = false;
  ASSERT_TRUE(eventually([&] { return children() == 0; }));
  EXPECT_EQ(spawned(), 2u);
  thread.request_stop();
  thread.join();
}

TEST_F(Desktop, StoppingTheThreadEndsItsChild) {
  desktop::KEEP_AWAKE = true;
  // The flag is set before the start, so the child must come from the first turn; a second turn
  // would be an hour away.
  auto thread = desktop::start_keep_awake_thread(shell, 1h);
  ASSERT_TRUE(eventually([&] { return children() == 1; }));
  thread.request_stop();
  thread.join();  // wakes from its hour-long sleep at once
  // No polling here: the child has to be gone by the time join() returns.
  EXPECT_EQ(children(), 0u);
}

}  // namespace
