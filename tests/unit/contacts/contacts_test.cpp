/*
 * Runs contact sync, thread refresh, automatic sync, tagging, exclusion and listing against a
 * scripted page, an in-memory store and a virtual clock. A test sets what the page answers to
 * "contacts" and "threads", runs the operation, then compares the returned list with the stored
 * rows, the `contacts_synced:<account>` marker, the queue history, the log and the shell events.
 * The sync tests depend on the order inside a sync: contacts are stored first and the conversation
 * list is merged afterwards, so a failure in the first step must leave no trace while a failure in
 * the second costs only the merge. Answers are keyed by method and not by account, so a second
 * account gets the same ones until they are replaced.
 */
#include "contacts/contacts.h"

#include "bridge/bridge.h"
#include "contacts_fixture.h"
#include "store/kv.h"

namespace contacts_test {
namespace {

using accounts_test::LogCapture;

// One element of the "contacts" answer. `hidden` also decides `source`, so a hidden contact
// differs from a listed one in two fields.
Json contact(const std::string& id, const std::string& kind, const std::string& name, bool hidden = false) {
  return Json{{"id", id}, {"kind", kind}, {"name", name}, {"avatar", nullptr}, {"hidden", hidden},
              {"source", hidden ? "hidden" : "dom"}};
}
// One element of the "threads" answer. `last` is Json and not a number so that a test can pass
// null for a conversation without a known time.
Json thread(const std::string& id, const std::string& name, bool pinned, int64_t unread, Json last) {
  return Json{{"id", id}, {"kind", "friend"}, {"name", name}, {"avatar", "/a.png"},
              {"pinned", pinned}, {"unread", unread}, {"lastMsgAt", std::move(last)}};
}

// The names make the sort rule visible: with ASCII case ignored "an" comes first, while plain byte
// order would put it after every capitalised name.
const Json kPageContacts = Json::array({contact("u1", "friend", "Minh Tuấn"), contact("u2", "friend", "an"),
                                        contact("g1", "group", "Nhóm Bán Hàng"),
                                        contact("u3", "friend", "Bích Ngọc", true)});
// u1 overlaps with the contacts and u9 does not, so a full sync of four contacts must end with
// five rows.
const Json kPageThreads =
    Json::array({thread("u1", "Minh Tuấn", true, 2, 1700000400), thread("u9", "Khách Lạ", false, 1, nullptr)});

std::vector<std::string> ids_of(const std::vector<db::Contact>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}
// Returns a pointer into `list`, or null when the id is absent. Called on a temporary such as
// `stored("A")`, the result may be used within the same expression but must not be kept.
const db::Contact* find(const std::vector<db::Contact>& list, const std::string& id) {
  for (const auto& c : list)
    if (c.id == id) return &c;
  return nullptr;
}

// Each test starts with account A's window open and both page methods answering well; a test then
// replaces just the answer it is about.
class Contacts : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    open_account("A");
    on("contacts", PageReply::ok(kPageContacts));
    on("threads", PageReply::ok(kPageThreads));
  }
  Result<std::vector<db::Contact>> sync(const std::string& account = "A") {
    return run(contacts::sync_contacts(state, account));
  }
};

TEST_F(Contacts, SyncStoresContactsThenTheConversationListAndTheMarker) {
  auto out = sync();
  ASSERT_TRUE(out.ok()) << out.error();
  // Name order, ASCII case ignored; the thread-only conversation added.
  EXPECT_EQ(ids_of(*out), (std::vector<std::string>{"u2", "u3", "u9", "u1", "g1"}));
  // The returned list must match a fresh read of the store, so the caller is shown what was really
  // saved.
  EXPECT_EQ(ids_of(*out), ids_of(stored("A")));
  const auto* u1 = find(*out, "u1");
  EXPECT_TRUE(u1->pinned);
  EXPECT_EQ(u1->unread, 2);
  EXPECT_EQ(u1->lastMsgAt, 1700000400);
  // The conversation list also names u1, yet merging it leaves the source the contact list gave;
  // u9, known from threads alone, gets "thread".
  EXPECT_EQ(u1->source, "dom");
  EXPECT_TRUE(find(*out, "u3")->hidden);
  EXPECT_EQ(find(*out, "u9")->source, "thread");
  EXPECT_EQ(find(*out, "g1")->kind, "group");
  // Exact equality works because the time comes from the fixture's clock, which moves when a test
  // advances it.
  EXPECT_EQ(kv("contacts_synced:A"), std::to_string(clock.now()));

  // Both page calls in one hold of the window, with the note; no PIN: null.
  auto contacts_calls = calls_of("contacts");
  ASSERT_EQ(contacts_calls.size(), 1u);
  EXPECT_TRUE(contacts_calls[0].params.is_null());
  EXPECT_EQ(calls_of("threads").size(), 1u);
  auto history = state.queue.snapshot().history;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].note, contacts::kSyncNote);
  EXPECT_FALSE(state.queue.is_busy("A"));
  // The command itself announces nothing.
  EXPECT_TRUE(shell.events_named("contacts-changed").empty());
}

TEST_F(Contacts, ThePinGoesIntoThePageCallOnly) {
  LogCapture logs;
  set_pin("A", "  ");  // blanks only: no PIN
  ASSERT_TRUE(sync().ok());
  EXPECT_TRUE(calls_of("contacts").back().params.is_null());

  set_pin("A", "2468");
  // The call fails on purpose while a PIN is set: an error path is where call parameters could
  // slip into a message or a log line, and the last check searches the captured log for the
  // digits.
  on("contacts", PageReply::fail("lỗi đọc danh bạ"));
  auto out = sync();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "lỗi đọc danh bạ");
  EXPECT_EQ(calls_of("contacts").back().params, (Json{{"hiddenPin", "2468"}}));
  EXPECT_EQ(logs.text().find("2468"), std::string::npos);
}

// The cases run one after another on the same stored list, each replacing the "contacts" answer,
// so a case that damaged the store would also disturb those after it.
TEST_F(Contacts, AFailedOrUnreadableAnswerStoresNothing) {
  ASSERT_TRUE(sync().ok());
  // Replaces the marker with a value no clock reading here would produce; otherwise a wrongly
  // rewritten marker could equal the old one.
  put("contacts_synced:A", "5");
  const auto before = stored("A");
  // `error` is the complete text. The duplicate id passes the reader and is refused by the store's
  // unique key, so that case also shows that a half-done replacement is rolled back.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"page failure", [&] { on("contacts", PageReply::fail("Đã huỷ")); }, "Đã huỷ"},
      {"time-out", [&] { on("contacts", PageReply::silent()); },
       bridge::timeout_text(contacts::kContactsLimit, "contacts")},
      {"unreadable", [&] { on("contacts", PageReply::ok(Json{{"id", "u1"}})); },
       "parse contacts: invalid type: map, expected a sequence"},
      {"one bad element",
       [&] {
         Json bad = kPageContacts;
         // Spoils the third of four elements: the good ones around it must not be stored either.
         bad[2]["hidden"] = nullptr;
         on("contacts", PageReply::ok(bad));
       },
       "parse contacts: element 2: `hidden`: invalid type: null, expected a boolean"},
      {"an id listed twice",
       [&] { on("contacts", PageReply::ok(Json::array({contact("u1", "friend", "x"), contact("u1", "friend", "y")}))); },
       "db: UNIQUE constraint failed: contacts.account_id, contacts.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const size_t threads_before = calls_of("threads").size();
    auto out = sync();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(ids_of(stored("A")), ids_of(before));
    EXPECT_EQ(stored("A")[0].unread, before[0].unread);
    EXPECT_EQ(kv("contacts_synced:A"), "5");
    EXPECT_EQ(calls_of("threads").size(), threads_before);  // no refresh after a failure
    // The hold on the window must end on failure too, or later work for the account would wait
    // forever.
    EXPECT_FALSE(state.queue.is_busy("A"));
  }
}

TEST_F(Contacts, NoWindowIsTheBridgeText) {
  shell.close_view("zalo-A");
  // The unary plus turns each captureless lambda into a plain function pointer; without it the two
  // closures have different types and cannot share one initializer list.
  for (auto* body : {+[](AppState& s) { return contacts::sync_contacts(s, "A"); },
                     +[](AppState& s) { return contacts::refresh_threads(s, "A"); }}) {
    auto out = run(body(state));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), bridge::kNoWindowText);
  }
  // With no earlier sync there is nothing to keep, so the absence of rows and marker proves that
  // neither operation wrote before finding the window gone.
  EXPECT_TRUE(stored("A").empty());
  EXPECT_FALSE(kv("contacts_synced:A"));
}

TEST_F(Contacts, StrictReaders) {
  // The valid baselines. The table entries below mostly spoil a single field of these, so the
  // expected error can come from that field alone.
  const Json ok_contact = contact("u1", "friend", "Lan");
  const Json ok_thread = thread("u1", "Lan", false, 0, 1);
  // Takes the record by value, so the shared baseline stays intact for the next entry.
  auto with = [](Json j, const char* key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  auto without = [](Json j, const char* key) {
    j.erase(key);
    return j;
  };
  struct Bad {
    const char* what;
    Json element;
    std::string error;
  };
  // Errors are written as if the bad element stood first; the loop adjusts the index. The last
  // entry uses the positional form, which accepts up to seven values and refuses an eighth.
  const Bad bad_contacts[] = {
      {"not a record", Json(5), "element 0: invalid type: integer `5`, expected a map"},
      {"no id", without(ok_contact, "id"), "element 0: missing field `id`"},
      {"number id", with(ok_contact, "id", 12), "element 0: `id`: invalid type: integer `12`, expected a string"},
      {"null name", with(ok_contact, "name", nullptr), "element 0: `name`: invalid type: null, expected a string"},
      {"hidden 1", with(ok_contact, "hidden", 1), "element 0: `hidden`: invalid type: integer `1`, expected a boolean"},
      {"avatar number", with(ok_contact, "avatar", 3),
       "element 0: `avatar`: invalid type: integer `3`, expected a string or null"},
      {"too many values", Json::array({"u1", "friend", "Lan", nullptr, nullptr, false, nullptr, 8}),
       "element 0: invalid length 8, expected at most 7 values"},
  };
  for (const auto& b : bad_contacts) {
    SCOPED_TRACE(b.what);
    // A good element goes first so that the reported index has to be counted: the bad one must be
    // named as element 1.
    auto r = contacts::read_contacts(Json::array({ok_contact, b.element}));
    ASSERT_FALSE(r.ok());
    std::string want = b.error;
    // 9 is the length of "element 0", so just the index changes and the rest of the message is
    // compared unaltered.
    want.replace(want.find("element 0"), 9, "element 1");
    EXPECT_EQ(r.error(), "parse contacts: " + want);
  }
  // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value, so it has to be
  // refused and not wrapped to a negative time.
  const Bad bad_threads[] = {
      {"unread as text", with(ok_thread, "unread", "3"),
       "element 0: `unread`: invalid type: string \"3\", expected a 64-bit integer"},
      {"unread fraction", with(ok_thread, "unread", 1.5),
       "element 0: `unread`: invalid type: floating point `1.5`, expected a 64-bit integer"},
      {"unread null", with(ok_thread, "unread", nullptr),
       "element 0: `unread`: invalid type: null, expected a 64-bit integer"},
      {"time out of range", with(ok_thread, "lastMsgAt", Json(uint64_t{9223372036854775808ULL})),
       "element 0: `lastMsgAt`: integer `9223372036854775808` out of range for a 64-bit signed integer"},
      {"pinned null", with(ok_thread, "pinned", nullptr),
       "element 0: `pinned`: invalid type: null, expected a boolean"},
  };
  for (const auto& b : bad_threads) {
    SCOPED_TRACE(b.what);
    auto r = contacts::read_threads(Json::array({b.element}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "parse threads: " + b.error);
  }
  // An answer that is no array is refused as a whole, so the message carries no element index.
  EXPECT_EQ(contacts::read_threads(Json("x")).error(), "parse threads: invalid type: string \"x\", expected a sequence");

  // Accepted: unknown keys, absent optional fields, the array form, raw data of any shape.
  auto good = contacts::read_contacts(Json::array(
      {Json{{"id", "u1"}, {"kind", "friend"}, {"name", "Lan"}, {"extra", Json::array()}},
       Json::array({"g1", "group", "Nhóm", "/g.png", "dom", true, Json{{"members", 3}}}), Json::array({"u2", "x", ""})}));
  // The positional form is read as id, kind, name, avatar, source, hidden, raw. Three values are
  // enough, as u2 shows.
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_EQ(good->size(), 3u);
  EXPECT_FALSE((*good)[0].hidden);
  EXPECT_EQ((*good)[0].avatar, std::nullopt);
  EXPECT_EQ((*good)[1].avatar, "/g.png");
  EXPECT_TRUE((*good)[1].hidden);
  EXPECT_EQ((*good)[1].raw, (Json{{"members", 3}}));
  // The kind is passed through as it came; the reader does not limit it to "friend" and "group".
  EXPECT_EQ((*good)[2].kind, "x");
  auto threads = contacts::read_threads(Json::array({Json{{"id", "u1"}, {"kind", "friend"}, {"name", "Lan"}},
                                                     Json{{"id", "u2"}, {"kind", "group"}, {"name", "N"},
                                                          {"unread", -4}, {"lastMsgAt", nullptr}}}));
  ASSERT_TRUE(threads.ok()) << threads.error();
  // An absent `unread` or `pinned` takes its default, whereas an explicit null was refused above.
  // `lastMsgAt` accepts both.
  EXPECT_EQ((*threads)[0].unread, 0);
  EXPECT_FALSE((*threads)[0].pinned);
  // Negative counts are not clamped by the reader.
  EXPECT_EQ((*threads)[1].unread, -4);
  EXPECT_EQ((*threads)[1].lastMsgAt, std::nullopt);
}

TEST_F(Contacts, AnEmptyAnswerNeverReplacesAStoredList) {
  ASSERT_TRUE(sync().ok());
  // An exclusion lives on the contact's row, so it would be lost if the rows were deleted, even if
  // the same ids came back later.
  ASSERT_TRUE(contacts::set_contacts_excluded(state, "A", {"u1"}, true).ok());
  put("contacts_synced:A", "5");
  const auto before = stored("A");
  LogCapture logs;
  on("contacts", PageReply::ok(Json::array()));
  // The sync succeeds and returns the stored list, so a caller cannot tell from the result alone
  // that the page listed nothing.
  auto out = sync();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(ids_of(*out), ids_of(before));
  EXPECT_EQ(ids_of(stored("A")), ids_of(before));
  EXPECT_TRUE(find(stored("A"), "u1")->excluded);
  EXPECT_EQ(kv("contacts_synced:A"), "5");
  // Five and not four: the count includes u9, which came from the conversation list.
  EXPECT_NE(logs.text().find("sync A: the page listed no contacts; the 5 stored ones are kept"), std::string::npos);

  // With nothing stored an empty list is the account's real list: marker and refresh.
  open_account("B");
  // The default threads answer would add u1 and u9 to B. The empty "contacts" answer set above
  // still applies, since answers are not per account.
  on("threads", PageReply::ok(Json::array()));
  auto empty = sync("B");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(kv("contacts_synced:B"), std::to_string(clock.now()));
}

TEST_F(Contacts, TagsAndExclusionsSurviveAResyncOfTheIdsStillListed) {
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(*contacts::set_contacts_excluded(state, "A", {"u1", "g1"}, true), 2u);
  // "VIP" is given first and "Khách quen" second; the tags of u2 are expected in the opposite
  // order below, so they come back sorted and not in order of entry.
  EXPECT_EQ(*contacts::set_contacts_tag(state, "A", {"u1", "u2"}, "VIP", true), 2u);
  EXPECT_EQ(*contacts::set_contacts_tag(state, "A", {"u2"}, "Khách quen", true), 1u);

  // g1 leaves the page's list.
  Json fewer = Json::array({kPageContacts[0], kPageContacts[1], kPageContacts[3]});
  // g1 is not in the conversation list either, so the refresh after the contacts does not bring it
  // back as a thread-only row.
  on("contacts", PageReply::ok(fewer));
  auto out = sync();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(find(*out, "u1")->excluded);
  EXPECT_FALSE(find(*out, "u2")->excluded);
  EXPECT_EQ(find(*out, "u1")->tags, std::vector<std::string>{"VIP"});
  EXPECT_EQ(find(*out, "u2")->tags, (std::vector<std::string>{"Khách quen", "VIP"}));
  EXPECT_EQ(find(*out, "g1"), nullptr);

  // Back again: no longer excluded (its row was gone), tags were kept apart.
  ASSERT_TRUE(contacts::set_contacts_tag(state, "A", {"g1"}, "Nhóm", true).ok());
  // The row of g1 is created anew here, with the default exclusion, while the tag set during its
  // absence is found again by id.
  on("contacts", PageReply::ok(kPageContacts));
  out = sync();
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(find(*out, "g1")->excluded);
  EXPECT_EQ(find(*out, "g1")->tags, std::vector<std::string>{"Nhóm"});
}

TEST_F(Contacts, AFailedRefreshInsideASyncOnlyWarns) {
  LogCapture logs;
  Json bad = kPageThreads;
  // One count sent as text makes the reader refuse the whole conversation list, not just this
  // element.
  bad[0]["unread"] = "2";
  on("threads", PageReply::ok(bad));
  auto out = sync();
  ASSERT_TRUE(out.ok()) << out.error();
  // Four rows, since u9 would have come from the refused list. u1 stays unpinned for the same
  // reason.
  EXPECT_EQ(out->size(), 4u);
  EXPECT_FALSE(find(*out, "u1")->pinned);
  // The marker is written although the refresh failed: the contacts themselves were stored, so the
  // account counts as synchronised.
  EXPECT_EQ(kv("contacts_synced:A"), std::to_string(clock.now()));
  EXPECT_NE(logs.text().find("refresh threads after sync: parse threads: element 0: `unread`"), std::string::npos);
}

TEST_F(Contacts, RefreshThreadsHoldsTheWindowAndKeepsTheNewestTime) {
  ASSERT_TRUE(sync().ok());
  // An older time for u1, no time for u2 and no u9 at all: one answer covers the three merge rules
  // checked below.
  on("threads", PageReply::ok(Json::array({thread("u1", "Minh Tuấn", false, 0, 1600000000),
                                           thread("u2", "an", true, 7, nullptr)})));
  auto out = run(contacts::refresh_threads(state, "A"));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(find(*out, "u1")->lastMsgAt, 1700000400);  // never backwards
  EXPECT_FALSE(find(*out, "u1")->pinned);
  // The first sync stored 1 unread for u9. Being left out resets the count but keeps the row.
  EXPECT_EQ(find(*out, "u9")->unread, 0);  // not listed this time
  EXPECT_TRUE(find(*out, "u2")->pinned);
  EXPECT_EQ(find(*out, "u2")->unread, 7);
  auto history = state.queue.snapshot().history;
  // One entry for the sync and one for this refresh, newest first.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].note, contacts::kRefreshNote);

  on("threads", PageReply::fail("lỗi"));
  // Called on its own the refresh returns its error to the caller, unlike the refresh inside a
  // sync, which just logs it.
  auto failed = run(contacts::refresh_threads(state, "A"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "lỗi");
  EXPECT_FALSE(state.queue.is_busy("A"));
}

TEST_F(Contacts, AutoSyncAnnouncesItsCounts) {
  LogCapture logs;
  // Three friends and two groups: unequal counts would expose a mix-up of the two.
  on("contacts", PageReply::ok(Json::array({contact("u1", "friend", "a"), contact("u2", "friend", "b"),
                                            contact("u3", "friend", "c"), contact("g1", "group", "d"),
                                            contact("g2", "group", "e")})));
  // No conversations, so the merge cannot add a friend and blur the expected counts.
  on("threads", PageReply::ok(Json::array()));
  ASSERT_TRUE(contacts::start_auto_sync(state, "A"));
  EXPECT_FALSE(contacts::start_auto_sync(state, "A"));  // one under way
  // 4.9 s and then 0.2 s more put one check on each side of the 5 s delay.
  pass(4900ms);
  EXPECT_TRUE(calls_of("contacts").empty());  // 5 s first
  pass(200ms);
  ASSERT_EQ(calls_of("contacts").size(), 1u);
  auto changed = shell.events_named("contacts-changed");
  ASSERT_EQ(changed.size(), 1u);
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(changed[0].payload.dump(), R"({"accountId":"A","friends":3,"groups":2,"auto":true})");
  EXPECT_NE(logs.text().find("auto sync A: 3 friends, 2 groups"), std::string::npos);

  // Synchronised: a later start does nothing but look at the marker.
  ASSERT_TRUE(contacts::start_auto_sync(state, "A"));
  // The second start is accepted because the first run has ended. Ten seconds cover its delay, so
  // the unchanged counts mean it stopped at the marker.
  pass(10s);
  EXPECT_EQ(calls_of("contacts").size(), 1u);
  EXPECT_EQ(shell.events_named("contacts-changed").size(), 1u);
}

TEST_F(Contacts, AFailedAutoSyncWarnsAndMayRunAgain) {
  LogCapture logs;
  on("contacts", PageReply::fail("chưa đăng nhập"));
  ASSERT_TRUE(contacts::start_auto_sync(state, "A"));
  // Six seconds outlast the 5 s delay, so the page has been asked and has refused.
  pass(6s);
  EXPECT_NE(logs.text().find("auto sync A: chưa đăng nhập"), std::string::npos);
  EXPECT_TRUE(shell.events_named("contacts-changed").empty());
  EXPECT_FALSE(kv("contacts_synced:A"));
  on("contacts", PageReply::ok(kPageContacts));
  // True here means that the failed run gave up its place; with no marker written, this one goes
  // on to a real sync.
  ASSERT_TRUE(contacts::start_auto_sync(state, "A"));
  pass(6s);
  EXPECT_EQ(shell.events_named("contacts-changed").size(), 1u);
}

TEST_F(Contacts, AutoSyncWaitingBehindTheUsersSyncDoesNotRunAgain) {
  // Silence applies to the first call alone. A wrongly repeated sync would get the normal answer
  // and show up in the call count.
  then("contacts", PageReply::silent());
  std::promise<Result<std::vector<db::Contact>>> done;
  // State and promise are passed as parameters and not captured: the coroutine frame keeps its
  // parameters, while captures would die with the temporary lambda at the first suspension. Both
  // referenced objects must outlive the task.
  runtime::spawn(rt.executor(), [](AppState& s, std::promise<Result<std::vector<db::Contact>>>& p) -> runtime::Task<void> {
    p.set_value(co_await contacts::sync_contacts(s, "A"));
  }(state, done));
  settle();
  ASSERT_EQ(calls_of("contacts").size(), 1u);  // the user's sync holds the window
  // The start is accepted although a sync is running, since the one-at-a-time rule concerns
  // automatic runs.
  ASSERT_TRUE(contacts::start_auto_sync(state, "A"));
  pass(6s);  // the automatic one waits in line
  EXPECT_EQ(calls_of("contacts").size(), 1u);
  answer_held(calls_of("contacts")[0], PageReply::ok(kPageContacts));
  auto f = done.get_future();
  pass(1s);
  // Checked before `get()`, which would block the test without end if the sync had not finished.
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get().ok());
  pass(1s);
  // By the time the automatic run gets the window the user's sync has written the marker, so it
  // ends without a page call or an event.
  EXPECT_EQ(calls_of("contacts").size(), 1u);
  EXPECT_TRUE(shell.events_named("contacts-changed").empty());
  EXPECT_FALSE(state.queue.is_busy("A"));
}

TEST_F(Contacts, TagLengthCountsCharacters) {
  std::string viet;
  for (int i = 0; i < 40; ++i) viet += "ệ";  // 3 bytes each
  // 40 characters of 3 bytes are 120 bytes and still pass, while one more letter is refused. The
  // literal "a\x1f" "b" is split because a hex escape would otherwise swallow the b as another
  // digit.
  struct Case {
    std::string tag;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"  Khách VIP \t", "Khách VIP"}, {viet, viet},         {viet + "a", std::nullopt}, {"", std::nullopt},
      {" \u00a0 ", std::nullopt},        {"a\x1f" "b", std::nullopt}, {"Đã mua", "Đã mua"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto r = contacts::check_tag(c.tag);
    if (c.stored) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.stored);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), contacts::kTagText);
      // Storing applies the same check as `check_tag`, so a refused tag gives the same text and
      // adds no row.
      EXPECT_EQ(contacts::set_contacts_tag(state, "A", {"u1"}, c.tag, true).error(), contacts::kTagText);
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_tags"), 0);
}

TEST_F(Contacts, TagAndExclusionCounts) {
  ASSERT_TRUE(sync().ok());
  // The count is of tags newly added: u1 once, its repeat nothing, and "nobody" once, since a tag
  // needs no contact row.
  EXPECT_EQ(*contacts::set_contacts_tag(state, "A", {"u1", "u1", "nobody"}, " VIP ", true), 2u);
  EXPECT_EQ(*contacts::set_contacts_tag(state, "A", {"u1"}, "VIP", true), 0u);  // has it already
  EXPECT_EQ(*contacts::set_contacts_tag(state, "A", {}, "VIP", true), 0u);
  // Removal counts what was really taken away: u2 had no such tag, so two ids give 1.
  EXPECT_EQ(*contacts::set_contacts_tag(state, "A", {"u2", "u1"}, "VIP", false), 1u);
  EXPECT_EQ(find(stored("A"), "u1")->tags, std::vector<std::string>{});
  // Also 2, but reached differently: exclusions count matched rows, so u1 counts twice and
  // "nobody", having no row, adds nothing.
  EXPECT_EQ(*contacts::set_contacts_excluded(state, "A", {"u1", "u1", "nobody"}, true), 2u);
  EXPECT_EQ(*contacts::set_contacts_excluded(state, "A", {"u1"}, true), 1u);  // already so: still matched
  EXPECT_EQ(*contacts::set_contacts_excluded(state, "A", {}, false), 0u);

  // The trigger makes the insert fail with a known text, which must reach the caller behind the
  // "db: " prefix.
  exec("CREATE TRIGGER no_tags BEFORE INSERT ON contact_tags BEGIN SELECT RAISE(FAIL, 'read only'); END");
  EXPECT_EQ(contacts::set_contacts_tag(state, "A", {"u2"}, "x", true).error(), "db: read only");
}

TEST_F(Contacts, ListingByKind) {
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(contacts::list_contacts(state, "A", std::nullopt)->size(), 5u);
  EXPECT_EQ(ids_of(*contacts::list_contacts(state, "A", "group")), std::vector<std::string>{"g1"});
  // u1, u2 and hidden u3 from the contact list, plus u9 from the conversation list.
  EXPECT_EQ(contacts::list_contacts(state, "A", "friend")->size(), 4u);
  // An empty string is a filter that matches no row here; leaving the kind out is what lists
  // everything.
  EXPECT_TRUE(contacts::list_contacts(state, "A", "")->empty());
  EXPECT_TRUE(contacts::list_contacts(state, "B", std::nullopt)->empty());
}

}  // namespace
}  // namespace contacts_test
