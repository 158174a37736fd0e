/*
 * Drives accounts::bridge_event with the events an account's page sends and checks the effects in
 * four places: the stored account row, the events emitted to the front end, the scripts evaluated
 * in the page, and the calls made to the page. Most tests open an account with its window, send
 * events through from_page, and then read those places back. Work that runs later needs settle()
 * or pass() before its result is read. The fixture's shell, store and clock are shared by the
 * helpers, which take the matching lock for each access.
 */
#include "app/page_events.h"

#include <chrono>
#include <thread>

#include "app/commands.h"

#include "unit/bridge/accounts_fixture.h"
#include "base/config.h"
#include "bridge/windows.h"
#include "store/queries_templates.h"

namespace accounts_test {
namespace {

// The whole expected warning, compared as text, so it has to follow the wording, the 15 s limit
// and the method name of the bridge's own timeout message.
const std::string kFillTimeout =
    "Bridge không trả lời sau 15s (method fillComposer). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập.";

// A status report as a page would give it. Name and avatar default to JSON null, which stands for
// a page that could not read them and which the status rules treat as no text.
Json page_status(bool logged_in, const std::string& host, Json name = nullptr, Json avatar = nullptr) {
  return Json{{"host", host},
              {"url", "https://" + host + "/"},
              {"title", "Zalo"},
              {"zaloName", std::move(name)},
              {"zaloAvatar", std::move(avatar)},
              {"loggedIn", logged_in},
              {"readyState", "complete"}};
}

// Taken from the configured login address, so the cases follow the configuration instead of
// repeating a host name.
std::string login_host() { return bridge::url_host(config::zalo_login_url()); }

// Each test starts from the state AccountsFixture sets up. The helpers that read the shell return
// copies, so a test can loop over them without holding a lock.
class PageEvents : public AccountsFixture {
 protected:
  // An account with its window open.
  db::Account account(const std::string& id, const std::string& kind = "zalo") {
    // The row is added before the view. The label is "zalo-" plus the id for a Facebook account
    // too, because the events are matched to an account through that label.
    auto a = add(id, kind);
    shell::ViewSpec v;
    v.label = "zalo-" + id;
    v.url = "https://chat.zalo.me/";
    EXPECT_TRUE(shell.create_view(v).ok());
    return a;
  }
  // The event as the account's own page sends it.
  void from_page(const std::string& id, const std::string& kind, const Json& payload) {
    // The token is asked for at the moment of sending, so the view must already exist. This calls
    // the handler directly on the test's thread; the path through the command handler is covered
    // by the busy-store test.
    const std::string label = "zalo-" + id;
    accounts::bridge_event(state, label, shell.view_token(label), kind, payload);
  }
  // The store's lock is held only for this read. If the row is missing the expectation fails, and
  // a default account is returned so the test can go on without dereferencing nothing.
  db::Account stored(const std::string& id) {
    auto lk = state.db();
    auto r = db::get_account(lk.db, id);
    EXPECT_TRUE(r.ok() && r->has_value());
    return r && r->has_value() ? **r : db::Account{};
  }
  void add_template(const std::string& account_id, const std::string& id, const std::string& name,
                    const std::string& text) {
    db::Template t;
    t.id = id;
    t.accountId = account_id;
    t.name = name;
    t.text = text;
    // Gives every template an image, so that a composer fill which passed images on would show up
    // in the compared parameters.
    t.images = {"/tmp/not-sent.png"};
    auto lk = state.db();
    ASSERT_TRUE(db::upsert_template(lk.db, t).ok());
  }
  // Raw SQL for states the page's events cannot produce by themselves, such as a forced status
  // word, a renamed table or a trigger that makes updates fail.
  void exec(const std::string& sql) {
    auto lk = state.db();
    lk.db.exec(sql);
  }
  std::vector<testing_support::FakeShell::Eval> evals() {
    std::lock_guard lk(shell.mu);
    return shell.evals;
  }
  // rfind with position 0 matches only at the start of the script, so other hooks evaluated in the
  // same window are not counted.
  std::vector<std::string> quick_reply_pushes(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : evals())
      if (e.label == "zalo-" + id && e.script.rfind("window.__za && window.__za.setQuickReplies(", 0) == 0)
        out.push_back(e.script);
    return out;
  }
  std::vector<Json> relayed() {
    std::vector<Json> out;
    for (const auto& e : shell.events_named("bridge-event")) out.push_back(e.payload);
    return out;
  }
  std::vector<testing_support::PageCall> fills() {
    std::vector<testing_support::PageCall> out;
    for (const auto& c : seen_calls())
      if (c.method == "fillComposer") out.push_back(c);
    return out;
  }
  // Checks both ways out, events and page scripts. It looks at the whole test so far, so it must
  // be called before anything that is expected to have an effect.
  void nothing_happened() {
    EXPECT_TRUE(event_names().empty());
    EXPECT_TRUE(evals().empty());
  }
};

TEST_F(PageEvents, EveryOtherKindOfAZaloPageIsRelayedUnchanged) {
  account("A");
  const Json progress{{"done", 3}, {"total", 10}};
  // "quick-reply" is among them with a payload that names no template, so here it is relayed like
  // the rest. "something-new" shows that an unknown kind is relayed too.
  const char* kinds[] = {"ready", "status", "quick-reply", "export-progress", "members-progress", "something-new"};
  for (const char* kind : kinds) from_page("A", kind, progress);
  auto got = relayed();
  ASSERT_EQ(got.size(), std::size(kinds));
  for (size_t i = 0; i < got.size(); ++i) {
    // Key order is part of the event.
    EXPECT_EQ(got[i].dump(), Json({{"accountId", "A"}, {"kind", kinds[i]}, {"payload", progress}, {"t", clock.now()}})
                                 .dump());
  }
  // No page status in these payloads: nothing stored.
  EXPECT_EQ(stored("A").status, "new");
  EXPECT_FALSE(stored("A").lastSeen);
}

// The thread bar's own events go to the overlay logic and never to the front end.
TEST_F(PageEvents, TheThreadBarsEventsAreHandedOnAndNeverRelayed) {
  account("A");
  from_page("A", "thread-open", Json{{"id", "u1"}, {"name", "An"}});
  from_page("A", "note-save", Json{{"id", "u1"}, {"text", "ghi chú"}});
  from_page("A", "autoreply-set", Json{{"id", "u1"}, {"name", "An"}, {"mode", "off"}});
  from_page("A", "schedule", Json{{"id", "u1"}, {"name", "An"}, {"text", "Chào"}, {"runAt", 1741338300}});
  from_page("A", "export", Json{{"id", "u1"}, {"name", "An"}});
  EXPECT_TRUE(relayed().empty());
  // Five events went in and three names come out: opening a thread and saving a note emit nothing,
  // while the reply choice, the schedule and the export emit one each.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"thread-autoreply", "jobs-changed", "zalo-export"}));
  size_t infos = 0;
  for (const auto& e : evals()) infos += e.script.rfind("window.__za && window.__za.setThreadInfo(", 0) == 0;
  EXPECT_EQ(infos, 2u);  // on opening and after the choice
  // A Facebook window's events of the same kinds are only relayed.
  account("F", "facebook");
  // The list of relayed events was empty until here, so the single entry counted next can only be
  // the Facebook one.
  from_page("F", "thread-open", Json{{"id", "u1"}, {"name", "An"}});
  EXPECT_EQ(relayed().size(), 1u);
}

TEST_F(PageEvents, TheFirstReadyAfterALoginStoresItPushesQuickRepliesAndAsksForTheFirstSync) {
  LogCapture logs;
  account("A");
  // Added in the reverse of name order, and with a third template under another account, so that
  // the list compared below proves both the sorting and the filter by account.
  add_template("A", "t2", "b thanks", "Cảm ơn {name}");
  add_template("A", "t1", "A hello", "Chào {name}");
  add_template("B", "t3", "other", "not this account's");
  const Json st = page_status(true, "chat.zalo.me", "Lan", "https://ava/lan.jpg");
  from_page("A", "ready", st);

  auto a = stored("A");
  EXPECT_EQ(a.status, "logged_in");
  EXPECT_EQ(a.zaloName, "Lan");
  EXPECT_EQ(a.avatar, "https://ava/lan.jpg");
  EXPECT_TRUE(a.lastSeen);
  // The order counts: the status is stored and announced before the event itself is relayed.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"accounts-changed", "bridge-event"}));
  EXPECT_TRUE(shell.events_named("accounts-changed")[0].payload.is_null());
  EXPECT_EQ(relayed()[0]["payload"], st);

  // The chips: id, name and the unrendered text, by name, this account's only.
  const Json items = Json::array({Json{{"id", "t1"}, {"name", "A hello"}, {"text", "Chào {name}"}},
                                  Json{{"id", "t2"}, {"name", "b thanks"}, {"text", "Cảm ơn {name}"}}});
  // Comparing the whole vector also proves that one ready pushes the chips exactly once.
  EXPECT_EQ(quick_reply_pushes("A"),
            std::vector<std::string>{bridge::hook_expression(bridge::Hook::SetQuickReplies, items)});
  EXPECT_NE(logs.text().find("auto sync A: due"), std::string::npos);
}

// A page's event writes the store. Sent as the page sends it, it is answered
// at once, and waits for a busy store off the thread that delivered it (the UI
// thread, where every front-end answer would wait behind it).
TEST_F(PageEvents, AnEventWaitsForABusyStoreOffTheThreadThatDeliveredIt) {
  using namespace std::chrono;
  account("A");
  // Puts the real command handler behind shell.send, so that the event takes the same path as one
  // sent by a page.
  shell.set_command_handler(app::make_command_handler(state, app::Handlers::Real));
  // Set once the other thread has the store's lock. Without waiting for it, the event could get
  // the lock first and the test would pass without any contention.
  std::atomic<bool> holding{false};
  std::thread store_busy([&] {
    auto lk = state.db();
    holding = true;
    std::this_thread::sleep_for(1500ms);
  });
  while (!holding) std::this_thread::yield();
  const auto t0 = steady_clock::now();
  auto answer = shell.send(shell::Caller{"zalo-A", config::zalo_url() + "chat"}, "bridge_event",
                           Json{{"kind", "ready"},
                                {"payload", page_status(true, "chat.zalo.me", "Lan")},
                                {"token", shell.view_token("zalo-A")}});
  // Measured before the join, which would otherwise add the rest of the 1500 ms hold. An answer
  // that waited for the store would take close to that, well over the 500 ms limit.
  const auto took = steady_clock::now() - t0;
  store_busy.join();
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_LT(took, 500ms);
  // The write happens on another thread after the answer, so it is polled for, up to 500 times 10
  // ms, about 5 s.
  for (int i = 0; i < 500 && stored("A").status != "logged_in"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stored("A").status, "logged_in");
  EXPECT_EQ(stored("A").zaloName, "Lan");
}

TEST_F(PageEvents, StatusWords) {
  // Storing and announcing are separate: a repeated word still sets lastSeen but announces
  // nothing. A page that is not logged in counts as a logout only on the login host; on any other
  // host it leaves the row alone.
  struct Case {
    const char* name;
    std::string before;
    Json status;
    std::string after;  // stored status word
    bool stored;        // lastSeen set
    bool announced;     // accounts-changed
  } cases[] = {
      {"same word again", "logged_in", page_status(true, "chat.zalo.me"), "logged_in", true, false},
      {"login site", "logged_in", page_status(false, login_host()), "logged_out", true, true},
      {"login site, already out", "logged_out", page_status(false, login_host()), "logged_out", true, false},
      {"still loading", "logged_in", page_status(false, "chat.zalo.me"), "logged_in", false, false},
      {"another site", "new", page_status(false, "example.org"), "new", false, false},
      {"loggedIn as text", "new", Json{{"loggedIn", "true"}, {"host", "chat.zalo.me"}}, "new", false, false},
      {"not an object", "new", Json("ready"), "new", false, false},
      {"null", "new", nullptr, "new", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each case, acc0, acc1 and so on, so lastSeen starts unset and tells
    // whether this one event was stored.
    const std::string id = "acc" + std::to_string(n++);
    account(id);
    exec("UPDATE accounts SET status = '" + c.before + "' WHERE id = '" + id + "'");
    {
      // Drops what earlier cases emitted, so the counts below belong to the one event sent next.
      std::lock_guard lk(shell.mu);
      shell.events.clear();
    }
    from_page(id, "status", c.status);
    EXPECT_EQ(stored(id).status, c.after);
    EXPECT_EQ(stored(id).lastSeen.has_value(), c.stored);
    EXPECT_EQ(shell.events_named("accounts-changed").size(), c.announced ? 1u : 0u);
    EXPECT_EQ(relayed().size(), 1u);  // every one is relayed
    EXPECT_TRUE(quick_reply_pushes(id).empty());  // "status" pushes no chips
  }
}

TEST_F(PageEvents, ANameOrAvatarThatIsNotTextKeepsTheStoredOneAndIsNoChange) {
  account("A");
  from_page("A", "status", page_status(true, "chat.zalo.me", "Lan", "https://ava/1.jpg"));
  {
    std::lock_guard lk(shell.mu);
    shell.events.clear();
  }
  // Null for the name and a number for the avatar: neither is text, so both stored values must
  // survive.
  from_page("A", "status", page_status(true, "chat.zalo.me", nullptr, 42));
  EXPECT_EQ(stored("A").zaloName, "Lan");
  EXPECT_EQ(stored("A").avatar, "https://ava/1.jpg");
  // The login state stays the same while name and avatar change, which separates storing new
  // values from announcing a change of status.
  from_page("A", "status", page_status(true, "chat.zalo.me", "Lan Anh", "https://ava/2.jpg"));
  EXPECT_EQ(stored("A").zaloName, "Lan Anh");
  EXPECT_EQ(stored("A").avatar, "https://ava/2.jpg");
  // A new name alone is stored but announced by nothing.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"bridge-event", "bridge-event"}));
}

TEST_F(PageEvents, TheFirstLoginSynchronisesTheContactsFiveSecondsLaterOnce) {
  account("A");
  {
    // The page's answers are swapped under the fixture's mutex. Only "contacts" gets entries, one
    // friend and one group; any other method is answered with an empty array.
    std::lock_guard lk(mu);
    page = [this](const testing_support::PageCall& c) {
      Json answer = Json::array();
      if (c.method == "contacts")
        answer = Json::array({Json{{"id", "u1"}, {"kind", "friend"}, {"name", "Lan"}},
                              Json{{"id", "g1"}, {"kind", "group"}, {"name", "Nhóm"}}});
      testing_support::answer_call(shell, c, true, answer);
    };
  }
  from_page("A", "ready", page_status(true, "chat.zalo.me"));
  // Forces the status back so that the next report is again a change to logged in. The first sync
  // has not run yet, so no marker stops the second request; only the one already waiting does.
  exec("UPDATE accounts SET status = 'logged_out' WHERE id = 'A'");
  from_page("A", "status", page_status(true, "chat.zalo.me"));  // due again while the first waits: not twice
  // 4900 ms is just short of the five seconds; the further second brings the total to 5900 ms,
  // past the moment the sync is due.
  pass(4900ms);
  EXPECT_TRUE(fills().empty());
  auto contacts_calls = [&] {
    size_t n = 0;
    for (const auto& c : seen_calls()) n += c.method == "contacts";
    return n;
  };
  EXPECT_EQ(contacts_calls(), 0u);
  pass(1s);
  EXPECT_EQ(contacts_calls(), 1u);
  auto changed = shell.events_named("contacts-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, (Json{{"accountId", "A"}, {"friends", 1}, {"groups", 1}, {"auto", true}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts WHERE account_id = 'A'"), 2);
  // Long enough for a second sync to have shown itself if the repeated login had scheduled one.
  pass(10s);
  EXPECT_EQ(contacts_calls(), 1u);
}

TEST_F(PageEvents, TheFirstSyncIsDueOnlyOnAChangeToLoggedInWithoutTheMarker) {
  account("A");
  account("B");
  // The marker a finished first sync leaves for an account, written by hand so that B counts as
  // synchronised.
  put("contacts_synced:B", "1700000000");
  // Whether a sync is due is read from the log, so each block has its own capture and is not
  // misled by lines from an earlier one.
  auto due = [](LogCapture& l, const std::string& id) {
    return l.text().find("auto sync " + id + ": due") != std::string::npos;
  };
  {
    LogCapture l;
    from_page("B", "ready", page_status(true, "chat.zalo.me"));
    EXPECT_FALSE(due(l, "B"));  // synchronised once already
    EXPECT_EQ(stored("B").status, "logged_in");
  }
  {
    LogCapture l;
    from_page("A", "ready", page_status(true, "chat.zalo.me"));
    from_page("A", "status", page_status(true, "chat.zalo.me"));  // no change: asked once
    auto text = l.text();
    // First and last position are equal when the line occurs once, but also when it is absent, so
    // the check after it is needed as well.
    EXPECT_EQ(text.find("auto sync A: due"), text.rfind("auto sync A: due"));
    EXPECT_TRUE(due(l, "A"));
  }
  {
    LogCapture l;
    from_page("A", "status", page_status(false, login_host()));
    EXPECT_FALSE(due(l, "A"));  // a logout never syncs
    from_page("A", "status", page_status(true, "chat.zalo.me"));
    EXPECT_TRUE(due(l, "A"));  // the earlier one did not leave the marker: again
  }
  {
    // An unreadable marker counts as absent.
    exec("UPDATE accounts SET status = 'logged_out' WHERE id = 'B'");
    // With the table renamed, reading B's marker fails although it was written above. This comes
    // last because every later look at a marker in this test would fail too.
    exec("ALTER TABLE kv RENAME TO kv_gone");
    LogCapture l;
    from_page("B", "status", page_status(true, "chat.zalo.me"));
    EXPECT_TRUE(due(l, "B"));
  }
}

TEST_F(PageEvents, AFailedStatusUpdateIsNoChange) {
  LogCapture logs;
  account("A");
  // Makes any update of an account row fail with "read only" while reads go on working, so the
  // account is still found and only the status write is lost.
  exec("CREATE TRIGGER no_status BEFORE UPDATE ON accounts BEGIN SELECT RAISE(FAIL, 'read only'); END");
  from_page("A", "ready", page_status(true, "chat.zalo.me"));
  EXPECT_EQ(stored("A").status, "new");
  // No accounts-changed, since nothing was stored, but the relay does not depend on the write.
  EXPECT_EQ(event_names(), std::vector<std::string>{"bridge-event"});
  EXPECT_EQ(quick_reply_pushes("A").size(), 1u);  // the chips still come
  EXPECT_EQ(logs.text().find("auto sync A"), std::string::npos);
  EXPECT_NE(logs.text().find("read only"), std::string::npos);
}

TEST_F(PageEvents, EveryReadyPushesTheChipsWhateverThePageShows) {
  account("A");
  add_template("A", "t1", "hi", "Chào");
  from_page("A", "ready", page_status(false, "example.org"));
  from_page("A", "ready", page_status(false, login_host()));
  // Even a ready without any status pushes the chips, which makes three pushes for three events.
  from_page("A", "ready", nullptr);
  EXPECT_EQ(quick_reply_pushes("A").size(), 3u);
}

TEST_F(PageEvents, AQuickReplyFillsTheComposerWithTheTemplateRenderedForTheConversation) {
  LogCapture logs;
  account("A");
  // Both placeholders take the conversation's name, so "Chị Mai" appears twice in the text
  // expected below.
  add_template("A", "t1", "hello", "Chào {name}, {ten}!");
  page_answers(true, Json{{"ok", true}});
  const Json chip{{"id", "t1"}, {"thread", "Chị Mai"}};
  from_page("A", "quick-reply", chip);
  // The calls are read only after settle(), so that a fill still under way is not missed.
  settle();
  auto calls = fills();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, "zalo-A");
  // Only the text: the template's images are not used.
  EXPECT_EQ(calls[0].params, (Json{{"text", "Chào Chị Mai, Chị Mai!"}}));
  EXPECT_EQ(relayed().size(), 1u);
  EXPECT_EQ(relayed()[0]["payload"], chip);
  EXPECT_EQ(logs.text().find("quick reply:"), std::string::npos);
  // The answered call must no longer be held as waiting.
  EXPECT_EQ(state.bridge.pending(), 0u);
}

TEST_F(PageEvents, AQuickReplyWithoutItsTemplateFillsNothingButIsRelayed) {
  account("A");
  add_template("B", "tb", "theirs", "Không phải của A");
  page_answers(true, Json{{"ok", true}});
  // Every way of not finding a template: one owned by another account, an unknown id, an id of the
  // wrong type, no id, and payloads that are not objects. Each is still relayed.
  const Json chips[] = {Json{{"id", "tb"}, {"thread", "X"}},     // another account's template
                        Json{{"id", "missing"}, {"thread", "X"}},  // deleted meanwhile
                        Json{{"id", 7}, {"thread", "X"}},           // not text: empty id
                        Json{{"thread", "X"}}, Json("t1"), Json(nullptr)};
  for (const auto& c : chips) from_page("A", "quick-reply", c);
  settle();
  EXPECT_TRUE(fills().empty());
  EXPECT_EQ(relayed().size(), std::size(chips));
}

TEST_F(PageEvents, AQuickReplyWithoutAThreadRendersTheNameEmpty) {
  account("A");
  add_template("A", "t1", "hello", "Chào {name}.");
  page_answers(true, Json{{"ok", true}});
  // A null thread renders as empty text; the placeholder disappears and the full stop after the
  // space stays.
  from_page("A", "quick-reply", Json{{"id", "t1"}, {"thread", nullptr}});
  settle();
  ASSERT_EQ(fills().size(), 1u);
  EXPECT_EQ(fills()[0].params["text"], "Chào .");
}

TEST_F(PageEvents, AFailedComposerFillIsOnlyAWarning) {
  LogCapture logs;
  account("A");
  add_template("A", "t1", "hello", "Chào");
  // The page refuses the call, and its reason must reach the log unchanged behind the "quick
  // reply: " prefix.
  page_answers(false, Json("không tìm thấy ô soạn tin (#richInput)"));
  from_page("A", "quick-reply", Json{{"id", "t1"}, {"thread", "X"}});
  settle();
  EXPECT_NE(logs.text().find("quick reply: không tìm thấy ô soạn tin (#richInput)"), std::string::npos);

  // A page that never answers: the fill gives up after 15 s.
  {
    // Without a page function the call gets no answer, so only the clock can end it.
    std::lock_guard lk(mu);
    page = nullptr;
  }
  from_page("A", "quick-reply", Json{{"id", "t1"}, {"thread", "X"}});
  settle();
  EXPECT_EQ(state.bridge.pending(), 1u);
  // Tests the limit to the millisecond: at 14,999 ms the call is still waiting, and one more makes
  // 15,000 and ends it.
  pass(14'999ms);
  EXPECT_EQ(state.bridge.pending(), 1u);
  pass(1ms);
  EXPECT_EQ(state.bridge.pending(), 0u);
  EXPECT_NE(logs.text().find("quick reply: " + kFillTimeout), std::string::npos);
}

TEST_F(PageEvents, TheComposerFillIsRefusedWhileAnotherAutomationHoldsTheWindow) {
  account("A");
  add_template("A", "t1", "hello", "Chào");
  page_answers(true, Json{{"ok", true}});
  // A send typing its own text: no quick reply is pasted into its composer.
  auto guard = state.queue.try_acquire("A", "gửi tin");
  // Without the guard in hand, the empty list of fills below would prove nothing about the window
  // being held.
  ASSERT_TRUE(guard);
  from_page("A", "quick-reply", Json{{"id", "t1"}, {"thread", "X"}});
  settle();
  EXPECT_EQ(fills().size(), 0u);
  guard.reset();
  from_page("A", "quick-reply", Json{{"id", "t1"}, {"thread", "X"}});
  settle();
  // One, not two: the fill refused earlier was dropped, not kept until the window became free.
  EXPECT_EQ(fills().size(), 1u);
}

TEST_F(PageEvents, AFacebookAccountsStatusGoesToTheFacebookRulesAndEverythingIsRelayed) {
  account("F", "facebook");
  // The template exists and the page would answer, so the missing chips and fills below come from
  // the kind of account and not from missing data.
  add_template("F", "t1", "hello", "Chào");
  page_answers(true, Json{{"ok", true}});
  Json st = page_status(true, "www.facebook.com");
  st["fbName"] = "Lan Anh";
  st["fbProfileId"] = "1001";
  from_page("F", "ready", st);
  // The Zalo login host means nothing here: without loginPage the report is ignored.
  from_page("F", "status", page_status(false, login_host()));
  from_page("F", "quick-reply", Json{{"id", "t1"}, {"thread", "X"}});
  from_page("F", "note-save", Json::object());
  settle();
  auto f = stored("F");
  EXPECT_EQ(f.status, "logged_in");
  EXPECT_EQ(f.zaloName, "Lan Anh");
  EXPECT_EQ(f.fbProfileId, "1001");
  EXPECT_TRUE(quick_reply_pushes("F").empty());
  EXPECT_TRUE(fills().empty());
  // Four events were sent and each is relayed, with one accounts-changed in front from the first.
  // The ignored login report adds no second one.
  std::vector<std::string> expected(5, "bridge-event");
  expected[0] = "accounts-changed";
  EXPECT_EQ(event_names(), expected);
  EXPECT_EQ(relayed()[0]["payload"], st);

  // The same report twice: the status word is stored, but the checkpoint is announced only on the
  // change to it.
  from_page("F", "status", Json{{"checkpoint", true}, {"loggedIn", false}});
  from_page("F", "status", Json{{"checkpoint", true}, {"loggedIn", false}});
  settle();
  EXPECT_EQ(stored("F").status, "checkpoint");
  EXPECT_EQ(shell.events_named("facebook-checkpoint").size(), 1u);
}

TEST_F(PageEvents, EventsFromAnythingButAKnownAccountsWindowAreDropped) {
  account("A");
  shell::ViewSpec ui;  // views that exist and have tokens, but are no account windows
  // Near misses of a valid label: an empty id, an id with no account, a shortened prefix, another
  // letter case and a prefix that does not start the label. Their views exist, so a valid token
  // alone must not be enough.
  for (const char* label : {"main", "zalo-", "zalo-gone", "zal-A", "Zalo-A", "xzalo-A"}) {
    ui.label = label;
    ASSERT_TRUE(shell.create_view(ui).ok());
  }
  for (const char* label : {"ui", "main", "zalo-", "zalo-gone", "zal-A", "Zalo-A", "xzalo-A"}) {
    SCOPED_TRACE(label);
    // Called directly because from_page would put the prefix in front of these labels.
    accounts::bridge_event(state, label, shell.view_token(label), "ready", page_status(true, "chat.zalo.me"));
  }
  nothing_happened();
  EXPECT_EQ(stored("A").status, "new");
}

TEST_F(PageEvents, AMessageWithoutItsViewsTokenIsDropped) {
  LogCapture logs;
  account("A");
  account("B");
  // No token, an empty one, one with a trailing space, and a valid one that belongs to another
  // account's window.
  const std::optional<std::string> tokens[] = {std::nullopt, "", "token-zalo-A ", shell.view_token("zalo-B")};
  for (const auto& t : tokens) {
    accounts::bridge_event(state, "zalo-A", t, "ready", page_status(true, "chat.zalo.me"));
    // A kind that is otherwise relayed without conditions, which shows that the token is checked
    // before the kind matters.
    accounts::bridge_event(state, "zalo-A", t, "something", Json::object());
  }
  nothing_happened();
  EXPECT_EQ(stored("A").status, "new");
  EXPECT_NE(logs.text().find("bridge_event from zalo-A without its view token dropped"), std::string::npos);
  // The right one goes through.
  from_page("A", "something", Json::object());
  EXPECT_EQ(relayed().size(), 1u);
}

TEST_F(PageEvents, AnAccountThatCannotBeReadDropsTheEvent) {
  LogCapture logs;
  account("A");
  // With its table renamed the account cannot be looked up. stored() reads the same table, so this
  // test checks only events, scripts and the log.
  exec("ALTER TABLE accounts RENAME TO accounts_gone");
  from_page("A", "status", page_status(true, "chat.zalo.me"));
  nothing_happened();
  // The warning names the kind and the account, followed by the reason, whose wording is left open
  // here.
  EXPECT_NE(logs.text().find("bridge event status from A: "), std::string::npos);
}

}  // namespace
}  // namespace accounts_test
