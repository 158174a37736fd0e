/*
 * Drives the automatic reply feature against a scripted chat page, a test clock and a database.
 * Plain helpers build inbox items and rules, and the fixture saves rules, feeds one inbox answer
 * at a time, runs a pass and then reads back the page calls and the log rows. A reply normally
 * takes two passes, because the first visit to an account only records what is there and a later,
 * newer message is what gets answered. That record lives in one memory object shared by the passes
 * of a test, so the order of setting the inbox and running a pass matters. The last group of tests
 * calls the save, list, delete and log functions directly, without a pass.
 */
#include "contacts/autoreply.h"

#include "contacts_fixture.h"
#include "store/db.h"
#include "store/queries_autoreply.h"
#include "store/queries_templates.h"

namespace contacts_test {
namespace {

using accounts_test::LogCapture;

// One conversation as the page's inbox reports it, with its newest message. It stays an aggregate
// so that tests can write Item{.at = 2000} and change one thing; C++ wants such initialisers in
// declaration order. The defaults form an unread message from someone else whose text fits the
// keyword "giá".
struct Item {
  std::string id = "u1";
  std::string name = "Minh";
  std::string kind = "friend";
  int64_t unread = 1;
  int64_t at = 1000;
  std::string text = "giá bao nhiêu";
  // A Json value and not a string, so that a test can pass nullptr for a message without a sender.
  Json sender = "Minh";
  bool system = false;
  bool hidden = false;
  Json json() const {
    return Json{{"id", id},     {"name", name},     {"kind", kind},     {"unread", unread}, {"lastMsgMs", at},
                {"text", text}, {"sender", sender}, {"system", system}, {"hidden", hidden}};
  }
};

Json inbox(std::initializer_list<Item> items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i.json());
  return out;
}

// Builds a rule in memory for the matching function alone; nothing is stored. The enabled flag
// keeps its default, and the matching cases depend on that default being on.
db::AutoReply rule(const std::string& keywords, const std::string& mode = "contains", const std::string& scope = "all") {
  db::AutoReply r;
  r.id = "r";
  r.keywords = keywords;
  r.matchMode = mode;
  r.scope = scope;
  r.reply = "x";
  return r;
}

// Prepares account A with its switch on, a page that accepts each send, and an inbox holding one
// default item. A page answer stays in force until a test sets another for the same call, so
// repeated passes read the same inbox.
class AutoReply : public PageFixture {
 protected:
  void SetUp() override {
    // The base comes first because the account, the setting and the page answers below are put
    // into what it prepares.
    PageFixture::SetUp();
    open_account("A");
    put("auto_reply_enabled:A", "1");
    on("sendMessage", PageReply::ok(Json{{"opened", true}, {"sent", true}}));
    on("inbox", PageReply::ok(inbox({Item{}})));
  }
  std::string save(const std::string& keywords, const std::string& reply, int64_t cooldown = 0,
                   const std::string& mode = "contains", const std::string& scope = "all",
                   const std::string& account = "A") {
    // The two empty options are the rule id, so a new rule is made, and the enabled flag, which
    // then counts as on.
    autoreply::RuleInput in{account, std::nullopt, keywords, mode, scope, reply, cooldown, std::nullopt};
    auto r = autoreply::save_auto_reply(state, in);
    EXPECT_TRUE(r.ok()) << r.error();
    clock.advance(1s);  // rules keep their creation order
    // After a failed save the expectation has already reported the error, and the empty id lets
    // the test go on without reading a missing value.
    return r ? r->id : "";
  }
  // Wraps a task without a result in one that yields true, which gives run() a value to hand back
  // once the pass has ended.
  static runtime::Task<bool> finished(runtime::Task<void> t) {
    co_await std::move(t);
    co_return true;
  }
  void one_pass() { run(finished(autoreply::run_pass(state, mem))); }
  // The first visit, then an incoming message that arrives afterwards.
  void seen_then(std::initializer_list<Item> later) {
    // The visit reads whatever inbox was set before, by default u1 at 1000. The later inbox is
    // only put in place: the caller must run another pass to have it answered. Ids that were
    // absent from the visit count as new, since the account itself has been seen.
    one_pass();
    on("inbox", PageReply::ok(inbox(later)));
  }
  std::vector<PageCall> sends() { return calls_of("sendMessage"); }
  std::vector<db::AutoReplyLog> log_rows(const std::string& account = "A") {
    auto lk = state.db();
    // The limit lies above the 500 rows kept for each account, so a shorter result shows what the
    // table holds and not a cut made by the query.
    auto r = db::list_auto_reply_log(lk.db, account, 1000);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::vector<db::AutoReplyLog>{};
  }
  // Sets how one conversation of account A is treated, whatever the general rules say. A second
  // call for the same target can replace the first row.
  void override_row(const std::string& target, const std::string& mode, const std::string& source,
                    const std::string& ref) {
    auto lk = state.db();
    db::execute(lk.db,
                "INSERT OR REPLACE INTO thread_autoreply(account_id, target_id, target_name, mode, source, ref_id, "
                "updated_at) VALUES('A', ?1, '', ?2, ?3, ?4, 1)",
                target, mode, source, ref);
  }
  // Hidden and excluded are separate flags: a hidden contact is still answered, through the PIN,
  // while an excluded one gets no reply.
  void contact_row(const std::string& id, const std::string& name, bool hidden, bool excluded) {
    auto lk = state.db();
    db::execute(lk.db,
                "INSERT INTO contacts(account_id, id, kind, name, hidden, updated_at, excluded) "
                "VALUES('A', ?1, 'friend', ?2, ?3, 0, ?4)",
                id, name, hidden, excluded);
  }

  // What the passes remember between them. Assigning an empty value makes the next pass a first
  // visit again, which the table-driven tests use to separate their cases.
  autoreply::Memory mem;
};

// ---- text ----

TEST(AutoReplyText, NormAndKeywords) {
  EXPECT_EQ(autoreply::norm("  Giá\t\n BAO\u00a0 Nhiêu?  "), "giá bao nhiêu?");
  EXPECT_EQ(autoreply::norm("ĐẶT HÀNG"), "đặt hàng");
  EXPECT_EQ(autoreply::norm(" \r\n "), "");
  // Commas, semicolons and line breaks separate keywords, but spaces do not, so "bao  nhiêu"
  // remains one keyword with its inner gap reduced to a single space.
  EXPECT_EQ(autoreply::keywords("giá, ship; Alo\nbao  nhiêu"),
            (std::vector<std::string>{"giá", "ship", "alo", "bao nhiêu"}));
  // The carriage return goes with the trimming, and the empty pieces between separators are
  // dropped.
  EXPECT_EQ(autoreply::keywords("a\r\nb,,; ;"), (std::vector<std::string>{"a", "b"}));
  // Duplicates are kept; they cannot change whether a rule matches.
  EXPECT_EQ(autoreply::keywords("x, x"), (std::vector<std::string>{"x", "x"}));
  EXPECT_TRUE(autoreply::keywords(" ,;\n ").empty());
}

// Matching works on normalised text and whole words. For "ship" in "shipper ship" the first hit is
// refused because a letter follows it, and the search goes on to the second, which stands alone.
// Emoji and punctuation end a word; digits and accented letters do not. Scope is compared exactly,
// so "Group" fits no group, and a rule with several keywords needs just one of them.
TEST(AutoReplyText, MatchModesAndScopes) {
  struct Case {
    const char* keywords;
    const char* mode;
    const char* scope;
    const char* kind;
    const char* text;
    bool want;
  } cases[] = {
      {"giá", "starts", "all", "friend", "Giá bao nhiêu?", true},
      {"giá", "starts", "all", "friend", "giá:", true},
      {"giá", "starts", "all", "friend", "giáo viên", false},
      {"giá", "starts", "all", "friend", "giá5", false},
      {"giá", "starts", "all", "friend", "  GIÁ  ", true},
      {"gia", "contains", "all", "friend", "giá bao nhiêu", false},  // diacritics matter
      {"giá", "contains", "all", "friend", "gia bao nhieu", false},
      {"ship", "contains", "all", "friend", "free ship nhé", true},
      {"ship", "contains", "all", "friend", "ship!", true},
      {"ship", "contains", "all", "friend", "shipper", false},
      {"ship", "contains", "all", "friend", "shipper ship", true},
      {"ship", "contains", "all", "friend", "😀ship😀", true},
      {"ship", "contains", "all", "friend", "éship", false},  // a letter with a diacritic is a word character
      {"aa", "contains", "all", "friend", "aaa aa", true},    // overlapping occurrences tried
      {"alo", "exact", "all", "friend", "ALO", true},
      {"alo", "exact", "all", "friend", "  alo ", true},
      {"alo", "exact", "all", "friend", "alo alo", false},
      {"bao nhiêu", "contains", "all", "friend", "Cái này BAO   NHIÊU vậy", true},
      {"x", "whatever", "all", "friend", "a x b", true},  // any other mode is contains
      {"alo", "exact", "group", "friend", "alo", false},
      {"alo", "exact", "group", "group", "alo", true},
      {"alo", "exact", "friend", "group", "alo", false},
      {"alo", "exact", "Group", "group", "alo", false},
      {"alo", "exact", "all", "anything", "alo", true},
      {"alo", "contains", "all", "friend", "", false},
      {"alo", "contains", "all", "friend", "   ", false},
      {"đặt, giá", "contains", "all", "friend", "cho hỏi giá", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.keywords + " / " + c.text);
    EXPECT_EQ(autoreply::applies(rule(c.keywords, c.mode, c.scope), c.kind, c.text), c.want);
  }
  // Keyword, mode and text would all fit here, so the enabled flag alone decides.
  auto off = rule("alo", "exact");
  off.enabled = false;
  EXPECT_FALSE(autoreply::applies(off, "friend", "alo"));
}

TEST(AutoReplyText, MediaPlaceholders) {
  for (const char* t : {" [Hình  Ảnh] ", "STICKER", "tin nhắn thoại", "[Vị trí]", "gif", "Cuộc gọi video"})
    EXPECT_TRUE(autoreply::is_media_placeholder(t)) << t;
  for (const char* t : {"[Hình ảnh] đẹp quá", "a\u0309nh", "hình", ""})
    EXPECT_FALSE(autoreply::is_media_placeholder(t)) << t;
}

TEST(AutoReplyText, OutcomeInTheLogLine) {
  // A successful send is logged as the fixed text Ok("ok"), whatever value the page returned.
  EXPECT_EQ(autoreply::outcome_text(Json(true)), "Ok(\"ok\")");
  EXPECT_EQ(autoreply::outcome_text(err("nói \"không\"\\\n\x01")), "Err(\"nói \\\"không\\\"\\\\\\n\\u{1}\")");
}

// ---- the pass ----

TEST_F(AutoReply, FirstVisitOnlyRecordsThenANewMessageGetsOneReply) {
  const std::string id = save("giá", "Dạ {name} ơi, giá 100k", 60);
  // Three unread messages are waiting, yet the first visit must not answer a backlog. The second
  // item has no sender, which by itself would not stop a reply.
  on("inbox", PageReply::ok(inbox({Item{.unread = 3}, Item{.id = "u2", .text = "giá?", .sender = nullptr}})));
  one_pass();
  EXPECT_TRUE(sends().empty());
  one_pass();  // the same inbox: nothing new
  EXPECT_TRUE(sends().empty());

  LogCapture logs;
  on("inbox", PageReply::ok(inbox({Item{.at = 2000, .text = "Giá sao em"}})));
  one_pass();
  auto calls = sends();
  ASSERT_EQ(calls.size(), 1u);
  // The page gets the display name as the search query and the id as the exact target. {name} in
  // the rule's text has become "Minh" before the call, so the page sees only finished text.
  EXPECT_EQ(calls[0].params, (Json{{"query", "Minh"},      {"targetId", "u1"},      {"text", "Dạ Minh ơi, giá 100k"},
                                   {"images", Json::array()}, {"splitImages", false}, {"hidden", false},
                                   {"hiddenPin", nullptr}}));
  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].targetId, "u1");
  EXPECT_EQ(rows[0].targetName, "Minh");
  EXPECT_EQ(rows[0].ruleId, id);
  EXPECT_EQ(rows[0].incoming, "Giá sao em");
  EXPECT_EQ(rows[0].reply, "Dạ Minh ơi, giá 100k");
  EXPECT_EQ(rows[0].error, std::nullopt);
  auto ev = shell.events_named("auto-reply");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, (Json{{"accountId", "A"}, {"target", "Minh"}}));
  EXPECT_NE(logs.text().find("[info] auto reply A -> Minh (" + id + "): Ok(\"ok\")"), std::string::npos)
      << logs.text();
  // The reply pass takes the account's place in the work queue, and its note is what the queue
  // history shows for that time.
  EXPECT_EQ(state.queue.snapshot().history.front().note, autoreply::kBusyNote);

  // Once only; a second message within the cooldown gets none, one after it does.
  one_pass();
  EXPECT_EQ(sends().size(), 1u);
  // With a cooldown of 60 s, the message at 3000 arrives about 30 s after the reply and gets none.
  // After another 30 s the wait is over and the message at 4000 is answered.
  clock.advance(30s);
  on("inbox", PageReply::ok(inbox({Item{.at = 3000}})));
  one_pass();
  EXPECT_EQ(sends().size(), 1u);
  clock.advance(30s);
  on("inbox", PageReply::ok(inbox({Item{.at = 4000}})));
  one_pass();
  EXPECT_EQ(sends().size(), 2u);
}

// The first pass of each case records a message at 1000, then a changed one is offered. Time must
// be strictly later, so a second message at 1000 is not new. Only the exact sender "Bạn" marks an
// own message; the lower-case "bạn" is an ordinary name.
TEST_F(AutoReply, WhichNewestMessagesCountAsNew) {
  save("giá", "ok");
  struct Case {
    const char* what;
    Item item;
    bool replied;
  } cases[] = {
      {"nothing unread", Item{.unread = 0}, false},
      {"own message", Item{.sender = "Bạn"}, false},
      {"system notice", Item{.system = true}, false},
      {"not newer", Item{.at = 1000}, false},
      {"sender 'bạn' is someone else", Item{.sender = "bạn"}, true},
      {"no sender", Item{.sender = nullptr}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh memory and a new id for each case keep one case's record from deciding the next.
    mem = {};
    const size_t before = sends().size();
    Item first;
    first.id = "c" + std::to_string(n++);
    on("inbox", PageReply::ok(inbox({first})));
    one_pass();
    Item next = c.item;
    next.id = first.id;
    if (std::string(c.what) != "not newer") next.at = 2000;
    on("inbox", PageReply::ok(inbox({next})));
    one_pass();
    EXPECT_EQ(sends().size() - before, c.replied ? 1u : 0u);
    if (!c.replied) {
      // Skipped without being recorded: the same message read as new later is answered.
      Item fresh = next;
      // The time is 2000 again, the same as in most skipped cases. A reply now proves that the
      // skip left the recorded time at 1000; had 2000 been stored, this message would not be
      // newer.
      fresh.unread = 1, fresh.sender = "Minh", fresh.system = false, fresh.at = 2000;
      on("inbox", PageReply::ok(inbox({fresh})));
      one_pass();
      EXPECT_EQ(sends().size() - before, 1u);
    }
  }
}

// Three reasons for silence are covered: an excluded contact, a media placeholder and a text that
// no rule fits. Unlike the skipped messages of the test above, these are recorded as dealt with,
// so a rule added later does not reach back to them.
TEST_F(AutoReply, HandledMessagesAreNeverAnsweredLater) {
  save("giá", "ok");
  contact_row("ex", "Ẩn danh", false, true);
  seen_then({Item{.id = "ex", .at = 2000}, Item{.id = "m", .at = 2000, .text = "[Hình ảnh]"},
             Item{.id = "n", .at = 2000, .text = "chào"}});
  one_pass();
  EXPECT_TRUE(sends().empty());
  // The rule now fits all three texts: still nothing, they were handled.
  save("chào, hình ảnh", "ok");
  one_pass();
  EXPECT_TRUE(sends().empty());
  EXPECT_TRUE(log_rows().empty());
}

// A conversation counts as hidden through any one of three signs: an id starting with "h:", a
// stored contact marked hidden, or the flag in the inbox item. The fourth item has none of them
// and must go out without the PIN.
TEST_F(AutoReply, HiddenConversationsGoWithThePin) {
  save("giá", "ok");
  contact_row("hc", "Chị Kín", true, false);
  set_pin("A", "2468");
  seen_then({Item{.id = "h:Người Bí Mật", .at = 2000}, Item{.id = "hc", .name = "", .at = 2000},
             Item{.id = "hi", .at = 2000, .hidden = true}, Item{.id = "plain", .at = 2000}});
  LogCapture logs;
  one_pass();
  auto calls = sends();
  ASSERT_EQ(calls.size(), 4u);
  // Replies go out in inbox order, so the first three calls are the hidden conversations and the
  // fourth is the plain one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].params["hidden"], true) << calls[i].params;
    EXPECT_EQ(calls[i].params["hiddenPin"], "2468");
  }
  EXPECT_EQ(calls[1].params["query"], "Chị Kín");  // the stored name for an empty one
  for (const auto& r : log_rows())
    if (r.targetId == "hc") EXPECT_EQ(r.targetName, "Chị Kín");
  EXPECT_EQ(calls[3].params["hidden"], false);
  EXPECT_EQ(calls[3].params["hiddenPin"], nullptr);
  // The PIN is handed to the page but must not appear in the log.
  EXPECT_EQ(logs.text().find("2468"), std::string::npos);

  // Hidden without a PIN: sent with none.
  set_pin("A", "");
  on("inbox", PageReply::ok(inbox({Item{.id = "hi", .at = 3000, .hidden = true}})));
  one_pass();
  EXPECT_EQ(sends().back().params["hiddenPin"], nullptr);
  EXPECT_EQ(sends().back().params["hidden"], true);
}

// A conversation set to "on" gets its own template or rule, "off" gets nothing, and "auto" falls
// back to the general rules even when a reference is stored.
TEST_F(AutoReply, OverridesDecideBeforeTheRules) {
  const std::string general = save("giá", "chung");
  // The keyword "zzz" does not occur in the messages, so these two rules can be used only through
  // an override and not by matching.
  const std::string slow = save("zzz", "chậm", 300);
  const std::string quick = save("zzz", "nhanh", 10);
  db::Template t;
  t.id = "t1";
  t.accountId = "A";
  t.name = "Mẫu";
  t.text = "Mẫu cho {name}";
  {
    auto lk = state.db();
    ASSERT_TRUE(db::upsert_template(lk.db, t).ok());
  }
  override_row("tp", "on", "template", "t1");
  override_row("q", "on", "rule", quick);
  // An empty source is read as a reference to a rule.
  override_row("s", "on", "", slow);
  // The rule it names does not exist. The conversation then stays silent and does not fall back to
  // the general rule, although its text "giá?" would fit.
  override_row("gone", "on", "rule", "deleted");
  override_row("off", "off", "", "");
  override_row("other", "auto", "rule", quick);
  const std::vector<std::string> ids = {"tp", "q", "s", "gone", "off", "other"};
  auto all_at = [&](int64_t at) {
    Json out = Json::array();
    // Name and id are the same, so the text made from the template shows which conversation it was
    // written for.
    for (const auto& id : ids) out.push_back(Item{.id = id, .name = id, .at = at, .text = "giá?"}.json());
    return out;
  };
  on("inbox", PageReply::ok(all_at(1000)));
  one_pass();
  on("inbox", PageReply::ok(all_at(2000)));
  one_pass();
  auto calls = sends();
  std::map<std::string, std::string> text_to;
  for (const auto& c : calls) text_to[c.params["targetId"]] = c.params["text"];
  EXPECT_EQ(text_to, (std::map<std::string, std::string>{
                         {"tp", "Mẫu cho tp"}, {"q", "nhanh"}, {"s", "chậm"}, {"other", "chung"}}));
  std::map<std::string, std::string> rule_of;
  for (const auto& r : log_rows()) rule_of[r.targetId] = r.ruleId;
  // Template replies are logged under the template's id with the prefix "tpl:", which tells them
  // apart from rule ids in the same column.
  EXPECT_EQ(rule_of["tp"], "tpl:t1");
  EXPECT_EQ(rule_of["q"], quick);
}

// The wait is the larger of 90 s and the cooldown of the chosen rule: a rule with 10 s still waits
// 90, one with 300 s waits 300, and a template, which has no cooldown, waits 90.
TEST_F(AutoReply, AnOverrideWaitsNinetySecondsOrItsRulesLongerCooldown) {
  const std::string slow = save("zzz", "chậm", 300);
  const std::string quick = save("zzz", "nhanh", 10);
  db::Template t;
  t.id = "t1";
  t.accountId = "A";
  t.text = "Mẫu";
  {
    auto lk = state.db();
    ASSERT_TRUE(db::upsert_template(lk.db, t).ok());
  }
  struct Case {
    const char* source;
    std::string ref;
    int64_t wait;
  } cases[] = {{"template", "t1", 90}, {"rule", quick, 90}, {"rule", slow, 300}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const std::string target = "t" + std::to_string(n++);
    override_row(target, "on", c.source, c.ref);
    mem = {};
    int64_t at = 1000;
    auto message = [&] {
      // Each call needs a later time than the one before, because a message held back by the wait
      // would not count as new a second time.
      at += 1000;
      on("inbox", PageReply::ok(inbox({Item{.id = target, .at = at}})));
      const size_t before = sends().size();
      one_pass();
      return sends().size() - before;
    };
    on("inbox", PageReply::ok(inbox({Item{.id = target, .at = at}})));
    one_pass();
    const int64_t t0 = clock.now();
    ASSERT_EQ(message(), 1u);
    // The clock is set in milliseconds while now() gives seconds, hence the factor. For a wait of
    // 90 the pass at t0 + 89 stays silent and the one at t0 + 90 replies, so the limit itself
    // already counts as elapsed.
    clock.set((t0 + c.wait - 1) * 1000);
    EXPECT_EQ(message(), 0u);
    clock.set((t0 + c.wait) * 1000);
    EXPECT_EQ(message(), 1u);
  }
}

// One "on" override is enough to have the account visited while its switch is off. Only that
// conversation is answered: u1 fits the saved rule but depends on the switch.
TEST_F(AutoReply, AnOverrideOnAnswersWhileTheSwitchIsOff) {
  const std::string id = save("giá", "ok");
  put("auto_reply_enabled:A", "0");
  override_row("u2", "on", "rule", id);
  seen_then({Item{.at = 2000}, Item{.id = "u2", .at = 2000, .text = ""}});
  one_pass();
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].params["targetId"], "u2");  // even for an empty text
}

TEST_F(AutoReply, ALeftOutAccountStartsAgainWithAFirstVisit) {
  save("giá", "ok");
  one_pass();
  // With the switch off and no override, the account is left out of the pass and its record is
  // dropped. Keeping the record would make the message at 2000 look new once the switch is back
  // on.
  put("auto_reply_enabled:A", "0");
  on("inbox", PageReply::ok(inbox({Item{.at = 2000}})));
  one_pass();  // forgotten, no inbox read
  EXPECT_EQ(calls_of("inbox").size(), 1u);
  put("auto_reply_enabled:A", "1");
  one_pass();  // a first visit again: records the message that came meanwhile
  EXPECT_TRUE(sends().empty());
  on("inbox", PageReply::ok(inbox({Item{.at = 3000}})));
  one_pass();
  EXPECT_EQ(sends().size(), 1u);

  // A closed window forgets the account too.
  shell.close_view("zalo-A");
  one_pass();
  // The new window carries the same label, which ties it to account A again. The next pass is a
  // first visit, so the message at 4000 is recorded and the total stays at one.
  shell::ViewSpec v;
  v.label = "zalo-A";
  v.url = "https://chat.zalo.me/";
  ASSERT_TRUE(shell.create_view(v).ok());
  on("inbox", PageReply::ok(inbox({Item{.at = 4000}})));
  one_pass();
  EXPECT_EQ(sends().size(), 1u);
}

// Messages that came while the account was signed out get no burst of
// replies after the sign-in: the inbox is seen again as at a first visit.
TEST_F(AutoReply, ASignOutAndSignInStartAgainWithAFirstVisit) {
  save("giá", "ok");
  one_pass();
  // Switch, rule and window stay as they were, so the status alone takes the account out of the
  // pass.
  exec("UPDATE accounts SET status = 'logged_out' WHERE id = 'A'");
  on("inbox", PageReply::ok(inbox({Item{.at = 2000}})));
  one_pass();
  EXPECT_EQ(calls_of("inbox").size(), 1u);  // no visit while signed out
  exec("UPDATE accounts SET status = 'logged_in' WHERE id = 'A'");
  one_pass();
  EXPECT_TRUE(sends().empty());
  on("inbox", PageReply::ok(inbox({Item{.at = 3000}})));
  one_pass();
  EXPECT_EQ(sends().size(), 1u);
}

// The three bad reads are an empty list, an object in place of a list, and a list whose item lacks
// its fields. If one of them counted as the visit, the five waiting messages would look new on the
// next read and be answered.
TEST_F(AutoReply, AnEmptyOrUnreadableFirstReadIsNotAVisit) {
  save("giá", "ok");
  for (Json first : {Json::array(), Json{{"not", "a list"}}, Json::array({Json{{"id", "u1"}}})}) {
    SCOPED_TRACE(first.dump());
    mem = {};
    on("inbox", PageReply::ok(first));
    one_pass();
    EXPECT_FALSE(mem.seen_accounts.contains("A"));
    // The backlog shows on the next read: recorded, not answered.
    on("inbox", PageReply::ok(inbox({Item{.unread = 5, .at = 9000}})));
    one_pass();
    EXPECT_TRUE(sends().empty());
  }
  // Once seen, an unreadable read changes nothing.
  on("inbox", PageReply::ok(Json("oops")));
  // The account was seen with its message at 9000. Losing that record while the account still
  // counts as seen would make the same message look new again.
  one_pass();
  on("inbox", PageReply::ok(inbox({Item{.unread = 5, .at = 9000}})));
  one_pass();
  EXPECT_TRUE(sends().empty());
}

TEST_F(AutoReply, ABusyWindowIsSkippedUntilTheNextPass) {
  save("giá", "ok");
  one_pass();
  on("inbox", PageReply::ok(inbox({Item{.at = 2000}})));
  {
    // Holding the account's place in the queue stands for another job using the window. The guard
    // gives it back at the end of the block, before the next pass.
    auto held = state.queue.try_acquire("A", "Đang gửi tin nhắn theo lịch");
    ASSERT_TRUE(held);
    one_pass();
    EXPECT_EQ(calls_of("inbox").size(), 1u);
  }
  one_pass();  // not forgotten: the new message is answered
  EXPECT_EQ(sends().size(), 1u);
}

// A failed send is treated like a reply that went out: it leaves a log row, raises the event and
// starts the cooldown. Otherwise each newer message would try the failing page again.
TEST_F(AutoReply, AFailedSendIsLoggedAndNotRetriedWithinTheCooldown) {
  save("giá", "ok", 120);
  on("sendMessage", PageReply::fail("Không tìm thấy \"Minh\""));
  LogCapture logs;
  seen_then({Item{.at = 2000}});
  one_pass();
  ASSERT_EQ(sends().size(), 1u);
  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "Không tìm thấy \"Minh\"");
  EXPECT_EQ(shell.events_named("auto-reply").size(), 1u);
  EXPECT_NE(logs.text().find("Err(\"Không tìm thấy \\\"Minh\\\"\")"), std::string::npos);
  // The page would accept a send now, so the silence that follows comes from the 120 s cooldown
  // and not from the error.
  on("sendMessage", PageReply::ok(true));
  on("inbox", PageReply::ok(inbox({Item{.at = 3000}})));
  one_pass();
  EXPECT_EQ(sends().size(), 1u);
}

TEST_F(AutoReply, RepliesArePausedAndTheIncomingTextCut) {
  save("giá", "ok");
  std::string long_text = "giá ";
  for (int i = 0; i < 1000; ++i) long_text += "ệ";
  seen_then({Item{.at = 2000, .text = long_text}, Item{.id = "u2", .at = 2000}});
  const int64_t t0 = clock.now_ms();
  one_pass();
  EXPECT_EQ(sends().size(), 2u);
  EXPECT_GE(clock.now_ms() - t0, 3000);  // 1.5 s after each reply, window held
  std::string cut;
  for (const auto& r : log_rows())
    if (r.targetId == "u1") cut = r.incoming;
  // The log keeps 300 characters, counted as characters and not bytes. "giá " is 4 characters in 5
  // bytes, and the remaining 296 are "ệ" at 3 bytes each, so the cut falls at byte 893 and splits
  // no letter.
  EXPECT_EQ(cut, long_text.substr(0, 5 + 296 * 3));
}

// Each account starts with 500 rows timed 100 to 599. The new reply makes 501 for A, so the row at
// 100 goes and 101 becomes the oldest. B's rows show that the trimming is done per account.
TEST_F(AutoReply, TheLogKeepsTheNewest500OfEachAccount) {
  save("giá", "ok");
  {
    auto lk = state.db();
    for (int i = 0; i < 500; ++i)
      for (const char* acc : {"A", "B"})
        db::execute(lk.db,
                    "INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply, error, "
                    "at) VALUES(?1, 't', 'n', 'r', 'i', 'x', NULL, ?2)",
                    std::string(acc), int64_t{100 + i});
  }
  seen_then({Item{.at = 2000}});
  one_pass();
  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().targetId, "u1");
  EXPECT_EQ(rows.back().at, 101);  // the oldest went
  EXPECT_EQ(log_rows("B").size(), 500u);
}

// The loop waits before its first pass: nothing has been read at 4.9 s, one read is made by 5.1 s
// and a second by 10.1 s. The last step reaches 13.1 s, past the 12 s limit.
TEST_F(AutoReply, TheLoopRunsEveryFiveSeconds) {
  save("giá", "ok");
  // Ended after 12 s, so that no sleeper outlives the test.
  runtime::spawn(rt.executor(), [](AppState& s, runtime::Clock& c) -> runtime::Task<void> {
    // State and clock come in as parameters and not as captures: the closure is a temporary that
    // ends with the spawn statement, while parameters live in the coroutine's own frame.
    co_await runtime::with_timeout(c, 12s, autoreply::auto_reply_loop(s));
  }(state, clock));
  pass(4900ms);
  EXPECT_TRUE(calls_of("inbox").empty());
  pass(200ms);
  EXPECT_EQ(calls_of("inbox").size(), 1u);
  pass(5s);
  EXPECT_EQ(calls_of("inbox").size(), 2u);
  pass(3s);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// ---- commands ----

TEST_F(AutoReply, SavingARule) {
  // Checks run in a fixed order: keywords, then reply, then mode and scope. The first case is
  // wrong in all of them and must name the keywords. Mode and scope need their exact spelling, so
  // "Exact" and "exact " are refused here even though matching treats an unknown mode as
  // "contains".
  struct Bad {
    const char* keywords;
    const char* reply;
    const char* mode;
    const char* scope;
    const char* error;
  } bad[] = {
      {" ,;\n ", "  ", "x", "x", autoreply::kNoKeywordText},  // keywords first
      {"giá", " \t ", "exact", "all", autoreply::kNoReplyText},
      {"giá", "ok", "Exact", "all", autoreply::kBadModeText},
      {"giá", "ok", "exact ", "all", autoreply::kBadModeText},
      {"giá", "ok", "starts", "groups", autoreply::kBadModeText},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    auto r = autoreply::save_auto_reply(state, {"A", std::nullopt, b.keywords, b.mode, b.scope, b.reply,
                                                std::nullopt, std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), b.error);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auto_replies"), 0);

  auto first = autoreply::save_auto_reply(
      state, {"A", std::nullopt, "  Giá, SHIP ; x  ", "starts", "group", "  Dạ {name} ", -30, std::nullopt});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->id.size(), 32u);
  EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the ends of the keyword text are trimmed; case and inner spacing are kept as typed, since
  // normalising happens at matching. The reply keeps even its outer spaces, and a negative
  // cooldown becomes 0.
  EXPECT_EQ(first->keywords, "Giá, SHIP ; x");
  EXPECT_EQ(first->reply, "  Dạ {name} ");
  EXPECT_EQ(first->cooldownSecs, 0);
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(first->createdAt, clock.now());

  clock.advance(10s);
  // Passing the id of an existing rule of the same account rewrites it in place: id and creation
  // time stay, and the update time moves on by the 10 s.
  auto again = autoreply::save_auto_reply(state, {"A", first->id, "alo", "exact", "all", "ok", 45, false});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->createdAt, first->createdAt);
  EXPECT_EQ(again->updatedAt, first->createdAt + 10);
  EXPECT_EQ(again->cooldownSecs, 45);
  EXPECT_FALSE(again->enabled);
  auto listed = autoreply::list_auto_replies(state, "A");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].keywords, "alo");

  // Another account's id, or an unknown one: a new rule.
  auto other = autoreply::save_auto_reply(state, {"B", first->id, "alo", "exact", "all", "ok", 0, std::nullopt});
  ASSERT_TRUE(other.ok());
  // An id is honoured only together with its account, so saving for B cannot overwrite A's rule.
  EXPECT_NE(other->id, first->id);
  EXPECT_EQ(autoreply::list_auto_replies(state, "A")->size(), 1u);

  // Deleting needs just the id and returns the number of rows removed; an unknown id gives 0 and
  // is no error.
  EXPECT_EQ(*autoreply::delete_auto_reply(state, other->id), 1u);
  EXPECT_EQ(*autoreply::delete_auto_reply(state, "unknown"), 0u);
}

// A bracketed gap such as "[điền STK]" must not reach a customer, so a rule containing one can be
// stored only when switched off. Leaving the flag out means on and is refused too. The error names
// the first gap only.
TEST_F(AutoReply, ARuleWithAGapToFillIsSavedOnlyWhileOff) {
  const std::string reply = "Số tài khoản: [điền STK] – [tên ngân hàng]";
  for (std::optional<bool> on : {std::optional<bool>{}, std::optional<bool>{true}}) {
    auto r = autoreply::save_auto_reply(state, {"A", std::nullopt, "stk", "contains", "friend", reply, 0, on});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string(autoreply::kPlaceholderText) + "[điền STK]");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auto_replies"), 0);
  auto off = autoreply::save_auto_reply(state, {"A", std::nullopt, "stk", "contains", "friend", reply, 0, false});
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off->enabled);
  auto filled = autoreply::save_auto_reply(
      state, {"A", off->id, "stk", "contains", "friend", "Số tài khoản: 0123 – Ngân hàng Á Châu", 0, true});
  ASSERT_TRUE(filled.ok()) << filled.error();
  EXPECT_TRUE(filled->enabled);
  // Without the table, both functions must hand the database error back to the caller, not an
  // empty result.
  exec("DROP TABLE auto_replies");
  EXPECT_EQ(autoreply::delete_auto_reply(state, "x").error(), "db: no such table: auto_replies");
  EXPECT_EQ(autoreply::list_auto_replies(state, "A").error(), "db: no such table: auto_replies");
}

// A missing limit means 50, and a given one is held between 1 and 500, so 0 and -5 still ask for
// one row.
TEST_F(AutoReply, LogLimit) {
  EXPECT_EQ(autoreply::log_limit(std::nullopt), 50);
  EXPECT_EQ(autoreply::log_limit(0), 1);
  EXPECT_EQ(autoreply::log_limit(-5), 1);
  EXPECT_EQ(autoreply::log_limit(100000), 500);
  EXPECT_EQ(autoreply::log_limit(77), 77);
  {
    auto lk = state.db();
    // Sixty rows timed 0 to 59 exceed the default of 50, and the newest, 59, must come first.
    for (int i = 0; i < 60; ++i)
      db::execute(lk.db,
                  "INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply, error, "
                  "at) VALUES('A', 't', 'n', 'r', 'i', 'x', NULL, ?1)",
                  int64_t{i});
  }
  auto rows = autoreply::auto_reply_log(state, "A", std::nullopt);
  ASSERT_EQ(rows->size(), 50u);
  EXPECT_EQ(rows->front().at, 59);
  EXPECT_EQ(autoreply::auto_reply_log(state, "A", 0)->size(), 1u);
}

}  // namespace
}  // namespace contacts_test
