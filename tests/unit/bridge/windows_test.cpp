/*
 * Tests how account windows are opened, placed, parked, reloaded and closed, and how the busy
 * cover follows the queue. Requests go through the bridge functions with the fixture's state, and
 * the results are read back from a fake shell that records views, rectangles, scripts and events.
 * Opening a window creates a view named after the account; a viewport report is stored in the
 * shared state, puts the shown account on its rectangle and parks the other views away from it.
 * The virtual clock makes waiting times exact, and the shell's switches force failures and delays.
 */
#include "bridge/windows.h"

#include <cmath>
#include <limits>

#include "accounts_fixture.h"
#include "base/config.h"
#include "base/user_agents.h"

namespace accounts_test {
namespace {

using shell::Rect;

// The rectangle of the front end's own view, compared after placements to show that they leave
// that view alone.
const Rect kUi{0, 0, 1440, 860};

// Wraps the bridge coroutines so that a test reads as plain calls. Views are named "zalo-" plus
// the account id, for Facebook accounts too.
class Windows : public AccountsFixture {
 protected:
  Result<void> open(const std::string& id) { return run(bridge::open_zalo(state, id)); }
  Result<void> viewport(const std::string& id, double x, double y, double w, double h, bool visible) {
    return run(bridge::set_zalo_viewport(state, bridge::ZaloBounds{id, x, y, w, h, visible}));
  }
  bool is_open(const std::string& id) { return shell.has_view("zalo-" + id); }
  // A missing view gives a rectangle of -1s, so a comparison fails with a readable value.
  Rect rect(const std::string& id) { return shell.rect("zalo-" + id).value_or(Rect{-1, -1, -1, -1}); }
  // Parking moves a view to a fixed spot and keeps its size, so a parked rectangle is told by its
  // position.
  static Rect parked(double w, double h) { return Rect{bridge::kParkX, bridge::kParkY, w, h}; }
};

TEST_F(Windows, TheShownAccountCoversTheRectangleAndTheOthersAreParked) {
  add("A");
  add("B");
  ASSERT_TRUE(open("A").ok());
  ASSERT_TRUE(open("B").ok());
  // Before any report every view is parked at the default size.
  EXPECT_EQ(rect("A"), parked(800, 600));
  EXPECT_EQ(rect("B"), parked(800, 600));

  ASSERT_TRUE(viewport("A", 240, 56, 1200, 804, true).ok());
  EXPECT_EQ(rect("A"), (Rect{240, 56, 1200, 804}));
  EXPECT_EQ(rect("B"), parked(800, 600));

  ASSERT_TRUE(viewport("B", 240, 56, 1000, 700, true).ok());
  EXPECT_EQ(rect("A"), parked(1200, 804));  // parked keeps its size
  EXPECT_EQ(rect("B"), (Rect{240, 56, 1000, 700}));

  // The inset is added to the reported y: 56 + 28 = 84 below. It is set without passing the state,
  // so it is put back to 0 to keep it from shifting later placements.
  bridge::set_top_inset(28);
  ASSERT_TRUE(viewport("B", 240, 56, 1000, 700, true).ok());
  bridge::set_top_inset(0);
  EXPECT_EQ(rect("B"), (Rect{240, 84, 1000, 700}));
  // The front end's own view is never moved.
  EXPECT_EQ(shell.rect("ui"), kUi);
}

// B's report while A is shown: whether B opens, where it ends up.
TEST_F(Windows, PlacementRules) {
  // NaN and infinity must not reach the shell as coordinates; such a report still succeeds and
  // parks the view.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // b_open_before sets up the case, x to visible form the report, and the last two say whether B
  // exists afterwards and whether it lies on the rectangle. Opening and placing are separate: a
  // visible report with height 1 opens B but leaves it parked.
  struct Case {
    const char* what;
    bool b_open_before;
    double x, y, w, h;
    bool visible;
    bool b_open_after;
    bool b_placed;
  } cases[] = {
      {"visible opens and places", false, 10, 20, 900, 700, true, true, true},
      {"visible, already open", true, 10, 20, 900, 700, true, true, true},
      {"not visible: nothing opened", false, 10, 20, 900, 700, false, false, false},
      {"not visible: open view parked", true, 10, 20, 900, 700, false, true, false},
      {"height 1: opened but parked", false, 10, 20, 900, 1, true, true, false},
      {"width 0.5: opened but parked", false, 10, 20, 0.5, 700, true, true, false},
      {"NaN width: parked", true, 10, 20, nan, 700, true, true, false},
      {"infinite x: parked", true, std::numeric_limits<double>::infinity(), 20, 900, 700, true, true, false},
  };
  add("A");
  add("B");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(open("A").ok());
    // Shows A again before each case, so A's parking below is the work of B's report and not left
    // over from the case before.
    ASSERT_TRUE(viewport("A", 0, 0, 640, 480, true).ok());
    if (c.b_open_before)
      ASSERT_TRUE(open("B").ok());
    else
      run(bridge::close_zalo(state, "B"));

    ASSERT_TRUE(viewport("B", c.x, c.y, c.w, c.h, c.visible).ok());

    EXPECT_EQ(is_open("B"), c.b_open_after);
    if (c.b_open_after) {
      Rect r = rect("B");
      if (c.b_placed)
        EXPECT_EQ(r, (Rect{c.x, c.y, c.w, c.h}));
      else
        EXPECT_EQ(r.x, bridge::kParkX);
    }
    // A is parked at its own size whatever B's report says, even when B is not visible or cannot
    // be placed.
    EXPECT_EQ(rect("A"), parked(640, 480));
    EXPECT_EQ(shell.rect("ui"), kUi);
    // The bounds are shared state and are read under their own mutex.
    std::lock_guard lk(state.zalo_bounds_mu);
    ASSERT_TRUE(state.zalo_bounds.has_value());
    EXPECT_EQ(state.zalo_bounds->accountId, "B");  // stored whatever it says
    EXPECT_EQ(state.zalo_bounds->visible, c.visible);
  }
}

TEST_F(Windows, OpeningAnOpenWindowOnlyAppliesTheStoredBounds) {
  add("A");
  ASSERT_TRUE(open("A").ok());
  // Moves the view by hand to a rectangle that no report asked for, so a later placement would be
  // noticed.
  shell.set_view_bounds("zalo-A", Rect{5, 5, 300, 200});
  // No bounds stored yet: nothing at all happens.
  ASSERT_TRUE(open("A").ok());
  EXPECT_EQ(rect("A"), (Rect{5, 5, 300, 200}));
  EXPECT_EQ(shell.creates, 1);

  ASSERT_TRUE(viewport("A", 100, 50, 900, 600, true).ok());
  // The same trick with bounds stored: this time opening must put the view back at 100, 50.
  shell.set_view_bounds("zalo-A", Rect{5, 5, 300, 200});
  ASSERT_TRUE(open("A").ok());
  EXPECT_EQ(rect("A"), (Rect{100, 50, 900, 600}));
  EXPECT_EQ(shell.creates, 1);
}

TEST_F(Windows, ANewViewStartsAtTheKnownSizeAndIsParkedUnlessItIsTheShownOne) {
  add("A");
  add("B");
  ASSERT_TRUE(viewport("A", 240, 56, 1000, 700, false).ok());  // stored, nothing opened
  EXPECT_FALSE(is_open("A"));
  ASSERT_TRUE(open("B").ok());
  // B takes the size from A's stored report, 1000 by 700, instead of the default 800 by 600, and
  // is parked because the report names A.
  EXPECT_EQ(rect("B"), parked(1000, 700));
  auto spec = shell.view("zalo-B");
  ASSERT_TRUE(spec);

  ASSERT_TRUE(viewport("A", 240, 56, 1000, 700, true).ok());
  // This report opens A, which had no view until now, and places it at once.
  EXPECT_EQ(rect("A"), (Rect{240, 56, 1000, 700}));
  EXPECT_EQ(rect("B"), parked(1000, 700));
}

TEST_F(Windows, AViewCarriesItsProfileFolderStartPageAndScript) {
  add("A");
  ASSERT_TRUE(open("A").ok());
  auto spec = shell.view("zalo-A");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, config::zalo_url());
  EXPECT_EQ(spec->data_dir, dir / "accounts" / "A");
  EXPECT_TRUE(fs::is_directory(dir / "accounts" / "A"));
  // Without a user agent of its own the view uses the web view's default.
  EXPECT_FALSE(spec->user_agent.has_value());
  EXPECT_FALSE(spec->frontend);
  const std::string& s = spec->init_script;
  // rfind with position 0 can match only at the very start, so a result of 0 means the script
  // begins with this text. The settings must come first because the bridge script after them reads
  // them.
  EXPECT_EQ(s.rfind("window.__ZA_DEBUG = false;\nwindow.__ZA_CHAT_HOST = \"chat.zalo.me\";\n", 0), 0u) << s.substr(0, 80);
  EXPECT_NE(s.find("defineProp(window, '__za'"), std::string::npos);  // the bridge script itself
  // Only the configured sites get it.
  EXPECT_EQ(spec->origins,
            (std::vector<std::string>{"https://chat.zalo.me", "https://id.zalo.me", "https://www.facebook.com",
                                      "https://m.facebook.com", "https://facebook.com"}));
}

TEST_F(Windows, FacebookPresetsPickTheSiteAndUserAgent) {
  struct Case {
    const char* stored;  // nullptr: nothing stored
    // Presets match exactly: "kaios" selects the mobile site, while "Kaios", an empty string and
    // nothing stored all fall back to the desktop one.
    bool mobile;
  } cases[] = {{nullptr, false}, {"desktop", false}, {"", false}, {"Kaios", false},
               {"kaios", true},  {"android4", true}, {"iphone", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    // A fresh id per case, F0 to F6, so every case creates a new view and not a second open of an
    // old one.
    std::string id = "F" + std::to_string(n++);
    add(id, "facebook");
    if (c.stored) put("fb_user_agent:" + id, c.stored);
    ASSERT_TRUE(open(id).ok());
    auto spec = shell.view("zalo-" + id);
    ASSERT_TRUE(spec);
    if (c.mobile) {
      EXPECT_EQ(spec->url, config::facebook_mobile_url());
      ASSERT_TRUE(spec->user_agent);
      EXPECT_EQ(*spec->user_agent, facebook::find_user_agent_preset(c.stored)->user_agent);
    } else {
      EXPECT_EQ(spec->url, config::facebook_url());
      EXPECT_FALSE(spec->user_agent);
    }
    // Both site addresses are listed whichever preset is chosen, so this prefix is the same for
    // desktop and mobile.
    const std::string prefix = "window.__ZA_DEBUG = false;\nwindow.__ZA_FB_SITES = [" +
                               bridge::compact(config::facebook_url()) + "," +
                               bridge::compact(config::facebook_mobile_url()) + "];\n";
    EXPECT_EQ(spec->init_script.rfind(prefix, 0), 0u) << spec->init_script.substr(0, 120);
    // The Zalo settings and script must not end up in a Facebook view.
    EXPECT_EQ(spec->init_script.find("__ZA_CHAT_HOST"), std::string::npos);
    EXPECT_NE(spec->init_script.find("Facebook bridge"), std::string::npos);  // the script itself
    EXPECT_EQ(spec->init_script.find("// Zalo bridge"), std::string::npos);
  }
  // A Zalo account never gets one, whatever is stored.
  add("Z");
  put("fb_user_agent:Z", "kaios");
  ASSERT_TRUE(open("Z").ok());
  EXPECT_FALSE(shell.view("zalo-Z")->user_agent);
}

// Each step forces one failure and checks both the message and what is left behind; the order
// matters, because later steps build on the state of earlier ones.
TEST_F(Windows, OpeningFailures) {
  add("A");
  EXPECT_EQ(open("nobody").error(), "Không tìm thấy tài khoản");

  {
    std::lock_guard lk(shell.mu);
    shell.inner = shell::Size{0, 0};  // no main window yet
  }
  EXPECT_EQ(open("A").error(), "Cửa sổ chính chưa sẵn sàng");
  EXPECT_FALSE(is_open("A"));
  // The window check comes before the folder is made, so this failure leaves nothing on disk.
  EXPECT_FALSE(fs::exists(dir / "accounts" / "A"));
  {
    std::lock_guard lk(shell.mu);
    shell.inner = shell::Size{1440, 860};
    shell.create_view_failure = "web view refused";
  }
  EXPECT_EQ(open("A").error(), "web view refused");
  EXPECT_FALSE(is_open("A"));
  // A visible report opens the account's window, so the opening error comes back through it.
  EXPECT_EQ(viewport("A", 0, 0, 500, 500, true).error(), "web view refused");
  {
    std::lock_guard lk(state.zalo_bounds_mu);
    EXPECT_TRUE(state.zalo_bounds.has_value());  // kept all the same
  }
  {
    std::lock_guard lk(shell.mu);
    shell.create_view_failure.reset();
  }
  ASSERT_TRUE(open("A").ok());  // the folder left behind is used again

  // The look-up's database failure carries the prefix.
  {
    // Holds the database lock only for this block; the open below needs the database itself.
    auto lk = state.db();
    lk.db.exec("DROP TABLE accounts");
  }
  auto r = open("A");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("db: ", 0), 0u) << r.error();
}

TEST_F(Windows, AnIdThatIsNotOnePathComponentGetsNoFolder) {
  // Both kinds of slash are refused, as are the empty name and the two dot names, so an id cannot
  // lead out of the accounts folder.
  for (const char* bad : {"", ".", "..", "a/b", "..\\x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bridge::is_safe_path_component(bad));
    EXPECT_FALSE(bridge::account_data_dir(shell, bad).ok());
  }
  EXPECT_EQ(*bridge::account_data_dir(shell, "0123abcd"), dir / "accounts" / "0123abcd");
}

TEST_F(Windows, ConcurrentOpensCreateOneView) {
  add("A");
  // View creation now waits in a queue until run_ui() is called, which keeps the first open
  // unfinished while the second arrives.
  shell.hold_ui = true;
  auto first = std::async(std::launch::async, [&] { return run(bridge::open_zalo(state, "A")); });
  auto second = std::async(std::launch::async, [&] { return run(bridge::open_zalo(state, "A")); });
  // Only one creation can be waiting for the UI thread at a time.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (first.wait_for(1ms) != std::future_status::ready || second.wait_for(1ms) != std::future_status::ready) {
    ASSERT_LE(shell.ui_queued(), 1u);
    // The test thread plays the UI thread. Without this call the queued creation would not run and
    // neither future would become ready.
    shell.run_ui();
    ASSERT_LT(std::chrono::steady_clock::now(), end);
  }
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  // The open that came second found the view already there and created nothing.
  EXPECT_EQ(shell.creates, 1);
}

TEST_F(Windows, ReloadClosesWaitsAndOpensAgain) {
  add("A");
  ASSERT_TRUE(open("A").ok());
  // Virtual time, so the differences measured below are exact and no real waiting is involved.
  const int64_t t0 = clock.now_ms();
  ASSERT_TRUE(run(bridge::reload_account_window(state, "A")).ok());
  EXPECT_EQ(clock.now_ms(), t0);  // already gone: no wait
  EXPECT_TRUE(is_open("A"));
  EXPECT_EQ(shell.creates, 2);
  EXPECT_EQ(event_names(), std::vector<std::string>{"accounts-changed"});

  // Closed before: reopens at once.
  run(bridge::close_zalo(state, "A"));
  ASSERT_TRUE(run(bridge::reload_account_window(state, "A")).ok());
  EXPECT_EQ(shell.creates, 3);

  // A view that will not go: about 2 s of waiting, then the failure, nothing reopened.
  shell.sticky_views = true;
  const int64_t t1 = clock.now_ms();
  auto r = run(bridge::reload_account_window(state, "A"));
  EXPECT_EQ(r.error(), "Không đóng được cửa sổ Facebook cũ; thử lại sau vài giây");
  EXPECT_EQ(clock.now_ms() - t1, 2000);
  EXPECT_EQ(shell.creates, 3);
  // Only the two successful reloads sent accounts-changed; the failed one added nothing.
  EXPECT_EQ(event_names().size(), 2u);

  EXPECT_EQ(run(bridge::reload_account_window(state, "nobody")).error(), "Không tìm thấy tài khoản");
}

TEST_F(Windows, CloseNeverFails) {
  EXPECT_TRUE(run(bridge::close_zalo(state, "never-opened")).ok());
  add("A");
  ASSERT_TRUE(open("A").ok());
  EXPECT_TRUE(run(bridge::close_zalo(state, "A")).ok());
  EXPECT_FALSE(is_open("A"));
  // Closing sends no event, unlike a reload.
  EXPECT_TRUE(event_names().empty());
}

TEST_F(Windows, BusyCoverFollowsTheQueue) {
  LogCapture logs;
  // Busy notes are looked up by account id alone, without the state, so these tests use ids of
  // their own to stay out of each other's way.
  add("busy-A");
  ASSERT_TRUE(open("busy-A").ok());
  {
    std::lock_guard lk(shell.mu);
    // Drops the scripts sent while opening, leaving only those for the cover.
    shell.evals.clear();
  }
  // As start-up wires it: every take and release of the window reaches the cover.
  state.queue.attach([this](const std::string& a, bool busy, const std::string& note) {
    bridge::notify_busy(state, a, busy, note);
  });
  {
    // The end of this block releases the window, which clears the note and sends the "off" script.
    auto guard = run(state.queue.acquire("busy-A", "Gửi tin nhắn hẹn giờ"));
    EXPECT_EQ(bridge::busy_note("busy-A"), "Gửi tin nhắn hẹn giờ");
    bridge::reapply_busy(state, "busy-A");  // after a page load
  }
  EXPECT_FALSE(bridge::busy_note("busy-A"));
  bridge::reapply_busy(state, "busy-A");  // nothing held: nothing sent

  std::vector<std::string> scripts;
  {
    std::lock_guard lk(shell.mu);
    for (const auto& e : shell.evals) scripts.push_back(e.script);
  }
  const std::string on = R"(window.__za && window.__za.setBusy({"busy":true,"note":"Gửi tin nhắn hẹn giờ"});)";
  const std::string off = R"(window.__za && window.__za.setBusy({"busy":false,"note":""});)";
  // One script each for the take, the reapply and the release; the reapply after the release sent
  // none.
  EXPECT_EQ(scripts, (std::vector<std::string>{on, on, off}));
  auto busy = shell.events_named("window-busy");
  // Two events for three scripts: reapplying the cover repeats the script but does not announce
  // the window again.
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(busy[0].payload.dump(), R"({"accountId":"busy-A","busy":true,"note":"Gửi tin nhắn hẹn giờ"})");
  EXPECT_EQ(busy[1].payload.dump(), R"({"accountId":"busy-A","busy":false,"note":""})");
  const std::string text = logs.text();
  EXPECT_NE(text.find("window busy-A: Gửi tin nhắn hẹn giờ"), std::string::npos);
  EXPECT_NE(text.find("window busy-A: released"), std::string::npos);
}

TEST_F(Windows, AReleaseForAnAccountWithoutAWindowStillReports) {
  LogCapture logs;
  // Calls the notification directly, without a queue or an open view, so the note, event and log
  // line are seen to work without a window.
  bridge::notify_busy(state, "busy-none", true, "Xuất hội thoại");
  EXPECT_EQ(bridge::busy_note("busy-none"), "Xuất hội thoại");
  bridge::notify_busy(state, "busy-none", false, "");
  EXPECT_FALSE(bridge::busy_note("busy-none"));
  auto busy = shell.events_named("window-busy");
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(busy[1].payload.dump(), R"({"accountId":"busy-none","busy":false,"note":""})");
  EXPECT_NE(logs.text().find("window busy-none: released"), std::string::npos);
  std::lock_guard lk(shell.mu);
  // With no view there is nowhere to run the cover's script, so none is sent.
  EXPECT_TRUE(shell.evals.empty());
}

TEST(UrlHost, HostNamesOfSiteAddresses) {
  EXPECT_EQ(bridge::url_host("https://chat.zalo.me/"), "chat.zalo.me");
  // Port, path and query are all dropped.
  EXPECT_EQ(bridge::url_host("http://localhost:4312/login?x=1"), "localhost");
  // What stands before the @ is not part of the host, and a fragment ends it just as a slash does.
  EXPECT_EQ(bridge::url_host("http://u:p@127.0.0.1:80#a"), "127.0.0.1");
  EXPECT_EQ(bridge::url_host("HTTPS://ID.Zalo.ME"), "id.zalo.me");
  // The brackets stay, and the colons inside them are not taken for the start of the port.
  EXPECT_EQ(bridge::url_host("http://[::1]:8080/"), "[::1]");
  // Without a scheme there is no host to find, so the result is empty.
  EXPECT_EQ(bridge::url_host("chat.zalo.me"), "");
}

}  // namespace
}  // namespace accounts_test
