/*
 * Feeds the events of the bar inside a conversation window to `on_event` and checks what follows
 * in the store, in the shell events and in the scripts evaluated in the page. The answers to the
 * bar travel as calls of `window.__za` hooks, which the fixture filters from the recorded
 * evaluations and parses back to JSON. Most tests therefore send an event, then compare the stored
 * row, the toast and the latest `setThreadInfo` argument. Failures are provoked by dropping a
 * table, which shows the texts the user sees and which steps still happen. The label functions and
 * the listing and clearing of overrides are called directly.
 */
#include "contacts/thread_ui.h"

#include "base/text_unicode.h"
#include "contacts_fixture.h"
#include "store/db.h"
#include "store/queries_autoreply.h"
#include "store/queries_jobs.h"
#include "store/queries_templates.h"

namespace contacts_test {
namespace {

// 2025-03-07 16:05:00 at UTC+7.
constexpr int64_t kRunAt = 1741338300;
// The reason given when no recipient is left after exclusions; the schedule toast appends it to
// its own prefix.
constexpr const char* kExcludedText = "Tất cả người nhận đã chọn đều nằm trong danh sách loại trừ";

// Opens A's window and sets no page answers: the bar is reached through evaluated scripts, which
// need no reply.
class ThreadUi : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    open_account("A");
  }
  // The result says whether the kind was consumed, not whether the action worked; failures show up
  // as toasts.
  bool event(const std::string& kind, const Json& payload) { return thread_ui::on_event(state, "A", kind, payload); }

  // The arguments of every evaluation of `hook` in A's window, in order.
  std::vector<Json> hooks(const std::string& hook) {
    // A call must begin with exactly this guard, which makes it a no-op in a page that has not set
    // up `__za`.
    const std::string head = "window.__za && window.__za." + hook + "(";
    std::vector<Json> out;
    std::lock_guard lk(shell.mu);
    for (const auto& e : shell.evals) {
      if (e.label != "zalo-A" || e.script.rfind(head, 0) != 0) continue;
      // Cuts off the head and the last two characters that close the call; what remains must be
      // one JSON value. A hook called with an empty argument list would make the parse throw.
      out.push_back(Json::parse(e.script.substr(head.size(), e.script.size() - head.size() - 2)));
    }
    return out;
  }
  std::vector<Json> toasts() { return hooks("toast"); }
  // Null when no info was sent, so a comparison with a real value fails instead of reading past
  // the list.
  Json last_info() {
    auto all = hooks("setThreadInfo");
    return all.empty() ? Json() : all.back();
  }
  std::string add_template(const std::string& id, const std::string& name) {
    db::Template t;
    t.id = id;
    t.accountId = "A";
    t.name = name;
    t.text = "nội dung " + name;
    auto lk = state.db();
    EXPECT_TRUE(db::upsert_template(lk.db, t).ok());
    return id;
  }
  // `created` gives rules distinct creation times, so a test that expects them in a certain order
  // does not depend on a tie.
  std::string add_rule(const std::string& id, const std::string& keywords, const std::string& reply,
                       int64_t created = 1) {
    db::AutoReply r;
    r.id = id;
    r.accountId = "A";
    r.keywords = keywords;
    r.matchMode = "contains";
    r.scope = "all";
    r.reply = reply;
    r.createdAt = created;
    auto lk = state.db();
    EXPECT_TRUE(db::upsert_auto_reply(lk.db, r).ok());
    return id;
  }
  // An empty result means that no override row exists. A failed read also returns empty but fails
  // the test, so the two cannot be confused.
  std::optional<db::ThreadAutoReply> override_of(const std::string& target) {
    auto lk = state.db();
    auto r = db::get_thread_autoreply(lk.db, "A", target);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> note_of(const std::string& target) {
    auto lk = state.db();
    auto r = db::get_thread_note(lk.db, "A", target);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::nullopt;
  }
  std::vector<db::Job> jobs() {
    auto lk = state.db();
    auto r = db::list_jobs(lk.db, std::nullopt, std::nullopt, -1);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::vector<db::Job>{};
  }
  std::vector<db::Batch> batches() {
    auto lk = state.db();
    auto r = db::list_batches(lk.db, std::nullopt, 100);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::vector<db::Batch>{};
  }
  // `clear` asks the page to empty the text box; it defaults to false because a refused action
  // must leave what the user typed.
  static Json toast_of(const std::string& text, bool ok, bool clear = false) {
    return Json{{"text", text}, {"ok", ok}, {"clearComposer", clear}};
  }
};

TEST_F(ThreadUi, OnlyTheBarsFiveKindsAreConsumed) {
  // "Export" and the empty kind show that the match is exact and case-sensitive. An unconsumed
  // kind must also leave no event and no script behind.
  for (const char* kind : {"ready", "status", "quick-reply", "export-progress", "members-progress", "Export", ""})
    EXPECT_FALSE(event(kind, Json{{"id", "u1"}, {"name", "An"}})) << kind;
  EXPECT_TRUE(event_names().empty());
  EXPECT_TRUE(shell.evals.empty());
  for (const char* kind : {"export", "schedule", "note-save", "thread-open", "autoreply-set"})
    EXPECT_TRUE(event(kind, nullptr)) << kind;  // even with a payload that is no object
}

TEST_F(ThreadUi, ExportAsksTheFrontEndOrSaysWhichConversationIsMissing) {
  EXPECT_TRUE(event("export", Json{{"id", ""}, {"name", "An"}}));
  EXPECT_EQ(toasts(), std::vector<Json>{toast_of(thread_ui::kNoThreadText, false)});
  EXPECT_TRUE(event_names().empty());

  EXPECT_TRUE(event("export", Json{{"id", "u1"}, {"name", "An"}}));
  auto sent = shell.events_named("zalo-export");
  ASSERT_EQ(sent.size(), 1u);
  // The payload passes the id under a new key, `targetId`, and adds the account, which the page's
  // own event does not carry.
  EXPECT_EQ(sent[0].payload.dump(), (Json{{"accountId", "A"}, {"targetId", "u1"}, {"name", "An"}}).dump());
  EXPECT_EQ(toasts().size(), 1u);  // nothing more shown
}

TEST_F(ThreadUi, ScheduleWithoutConversationTextOrTimeMakesNothing) {
  // A payload that would be accepted; each case replaces one field, so the refusal is due to that
  // field.
  const Json good{{"id", "u1"}, {"name", "An"}, {"text", "Chào"}, {"runAt", kRunAt}};
  struct Case {
    const char* what;
    const char* key;
    Json value;
  };
  // The largest value, 18446744073709551615, fits an unsigned but not a signed 64-bit integer. The
  // blank text includes a no-break space, which must count as blank too.
  const Case cases[] = {
      {"runAt 0", "runAt", 0},
      {"negative runAt", "runAt", -5},
      {"fraction", "runAt", 1741338300.5},
      {"runAt as text", "runAt", "1741338300"},
      {"runAt null", "runAt", nullptr},
      {"runAt past 64 bits", "runAt", Json::parse("18446744073709551615")},
      {"blank text", "text", " \n\u00a0\t"},
      {"text not a string", "text", 5},
      {"empty id", "id", ""},
      {"id not a string", "id", 12345},
  };
  for (const auto& c : cases) {
    Json p = good;
    p[c.key] = c.value;
    EXPECT_TRUE(event("schedule", p)) << c.what;
  }
  Json no_time = good;
  no_time.erase("runAt");
  event("schedule", no_time);
  // Ten cases plus the payload without `runAt` give eleven toasts, all with the same text
  // whichever field is at fault.
  EXPECT_EQ(toasts(), std::vector<Json>(std::size(cases) + 1, toast_of(thread_ui::kScheduleMissingText, false)));
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(event_names().empty());
}

TEST_F(ThreadUi, ScheduleMakesOneBatchOfOneJobWithTheTextAsTyped) {
  // Outer blanks, a line break and a `{name}` placeholder: the job must hold them all unchanged,
  // so nothing is trimmed or filled in when scheduling.
  const std::string typed = "  Dạ {name} ơi,\nshop có hàng rồi ạ  ";
  EXPECT_TRUE(event("schedule", Json{{"id", "u1"}, {"name", "An"}, {"text", typed}, {"runAt", kRunAt}}));
  auto made = jobs();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].accountId, "A");
  EXPECT_EQ(made[0].targetId, "u1");
  EXPECT_EQ(made[0].targetName, "An");
  EXPECT_EQ(made[0].text, typed);
  EXPECT_EQ(made[0].runAt, kRunAt);
  EXPECT_EQ(made[0].status, "pending");
  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].name, "Gửi sau: An");
  // kRunAt is 09:05 UTC, shown as 16:05 at UTC+7. The last `true` clears the composer, since the
  // text now lives in the job.
  EXPECT_EQ(toasts(), std::vector<Json>{toast_of("Đã lên lịch gửi cho An lúc 16:05 07/03 (xem tab Lịch gửi)", true,
                                                 true)});
  EXPECT_EQ(shell.events_named("jobs-changed").size(), 1u);

  // Without a name the batch name is trimmed by the job creation.
  event("schedule", Json{{"id", "u2"}, {"text", "x"}, {"runAt", kRunAt}});
  // With an empty name "Gửi sau: " ends in a space, and the stored name is expected without it.
  b = batches();
  ASSERT_EQ(b.size(), 2u);
  // Accepts either position, so the check does not depend on how two batches made at the same
  // clock time are ordered.
  EXPECT_TRUE(b[0].name == "Gửi sau:" || b[1].name == "Gửi sau:") << b[0].name << " / " << b[1].name;
}

TEST_F(ThreadUi, ScheduleForAnExcludedConversationShowsWhy) {
  // Written straight to the table because exclusion is a column of the contact's row, and no sync
  // has created one in this test.
  exec("INSERT INTO contacts(account_id, id, kind, name, updated_at, excluded) VALUES('A', 'u1', 'friend', 'An', 0, 1)");
  event("schedule", Json{{"id", "u1"}, {"name", "An"}, {"text", "Chào"}, {"runAt", kRunAt}});
  EXPECT_EQ(toasts(), std::vector<Json>{toast_of(std::string("Không lên lịch được: ") + kExcludedText, false)});
  EXPECT_TRUE(jobs().empty());
}

TEST_F(ThreadUi, NotesAreStoredAsTypedAndABlankOneIsRemoved) {
  event("note-save", Json{{"id", "u1"}, {"name", "An"}, {"text", " size M, ship Q3 "}});
  EXPECT_EQ(note_of("u1"), " size M, ship Q3 ");
  event("note-save", Json{{"id", "u1"}, {"name", "An"}, {"text", "  \n "}});
  // A text of blanks deletes the row; storing it would leave a note that looks empty but exists.
  EXPECT_EQ(note_of("u1"), std::nullopt);
  EXPECT_TRUE(toasts().empty());
  EXPECT_TRUE(hooks("setThreadInfo").empty());  // the bar is not refreshed

  // Removing the table makes the next save fail inside the store.
  exec("DROP TABLE thread_notes");
  event("note-save", Json{{"id", "u1"}, {"text", "x"}});
  auto t = toasts();
  ASSERT_EQ(t.size(), 1u);
  // The database text follows the toast's own prefix directly, without the "db: " that the direct
  // calls put in front.
  EXPECT_EQ(t[0]["text"], "Không lưu được ghi chú: no such table: thread_notes");
  EXPECT_EQ(t[0]["ok"], false);
}

TEST_F(ThreadUi, OpeningAConversationSendsItsBarEverythingAboutIt) {
  add_rule("r1", "giá, ship", "Dạ giá 100k ạ", 1);
  add_rule("r2", "chào", "Chào bạn", 2);
  // Names and ids are ordered oppositely, so finding t2 before t1 below proves that templates are
  // sorted by name.
  add_template("t1", "b cảm ơn");
  add_template("t2", "A chào");
  put("auto_reply_enabled:A", "1");
  exec("INSERT INTO contacts(account_id, id, kind, name, updated_at, excluded) VALUES('A', 'u1', 'friend', 'An', 0, 1)");
  exec("INSERT INTO contact_tags(account_id, contact_id, tag) VALUES('A', 'u1', 'vip'), ('A', 'u1', 'Khách quen')");
  event("note-save", Json{{"id", "u1"}, {"text", "ship <b>Q3</b>"}});
  // This event also refreshes the bar, so the info compared below must be read after the
  // `thread-open` that follows.
  event("autoreply-set", Json{{"id", "u1"}, {"name", "An"}, {"mode", "on"}, {"source", "template"}, {"refId", "t2"}});

  // Markup in the name is expected back character for character, as is that in the note: both are
  // carried as JSON strings and not altered on the way.
  EXPECT_TRUE(event("thread-open", Json{{"id", "u1"}, {"name", "An <img src=x onerror=alert(1)>"}}));
  // The complete object in its expected order, since the dumps are compared. The override is named
  // by a readable label beside its id, so the bar needs no lookup of its own.
  const Json expected{
      {"id", "u1"},
      {"name", "An <img src=x onerror=alert(1)>"},
      {"note", "ship <b>Q3</b>"},
      {"autoReply", {{"mode", "on"}, {"source", "template"}, {"refId", "t2"}, {"label", "mẫu \"A chào\""}}},
      {"rules", Json::array({Json{{"id", "r1"}, {"label", "giá, ship → Dạ giá 100k ạ"}},
                             Json{{"id", "r2"}, {"label", "chào → Chào bạn"}}})},
      {"templates", Json::array({Json{{"id", "t2"}, {"name", "A chào"}}, Json{{"id", "t1"}, {"name", "b cảm ơn"}}})},
      {"globalOn", true},
      {"excluded", true},
      {"tags", Json::array({"Khách quen", "vip"})},
  };
  EXPECT_EQ(last_info().dump(), expected.dump());

  // Another conversation of nobody known: the empty forms.
  event("thread-open", Json{{"id", "u9"}, {"name", "Lạ"}});
  const Json info = last_info();
  EXPECT_EQ(info["note"], "");
  // Comparing the whole object proves that a conversation without an override sends the mode
  // alone, with no source, reference or label.
  EXPECT_EQ(info["autoReply"], (Json{{"mode", "default"}}));
  EXPECT_EQ(info["excluded"], false);
  EXPECT_EQ(info["tags"], Json::array());

  // Without an id nothing is sent.
  const size_t before = hooks("setThreadInfo").size();
  event("thread-open", Json{{"name", "An"}});
  // The event is still consumed, but without an id there is no conversation to describe.
  EXPECT_EQ(hooks("setThreadInfo").size(), before);
}

TEST_F(ThreadUi, UnreadablePartsFallBackOneByOne) {
  add_template("t1", "Chào");
  // Four of the sources are removed together, while templates and contacts stay readable.
  exec("DROP TABLE thread_notes");
  exec("DROP TABLE thread_autoreply");
  exec("DROP TABLE auto_replies");
  exec("DROP TABLE contact_tags");
  event("thread-open", Json{{"id", "u1"}, {"name", "An"}});
  const Json info = last_info();
  EXPECT_EQ(info["note"], "");
  EXPECT_EQ(info["autoReply"], (Json{{"mode", "default"}}));
  EXPECT_EQ(info["rules"], Json::array());
  // The templates still arrive, so one failed read neither stops the later ones nor suppresses the
  // whole message.
  EXPECT_EQ(info["templates"], (Json::array({Json{{"id", "t1"}, {"name", "Chào"}}})));
  EXPECT_EQ(info["tags"], Json::array());
  // False because the setting was not stored in this test, not because of a dropped table.
  EXPECT_EQ(info["globalOn"], false);
}

TEST_F(ThreadUi, AutoReplyChoicesAreStoredToldAndShownBack) {
  add_template("t1", "Giá sỉ");
  add_rule("r1", "ship", "Ship 30k");
  // `mode` is Json so that null can be sent. `stored` is empty where no row may remain afterwards.
  struct Case {
    Json mode;
    const char* source;
    const char* ref;
    std::optional<std::string> stored;  // mode of the row afterwards
    std::string toast;
    std::string label;  // in the next setThreadInfo
  };
  // "default" removes the row. An unknown mode is stored as it came and null as an empty string;
  // both get the toast of the common rule. "off" with an empty reference is labelled as a deleted
  // rule because the lookup finds nothing.
  const Case cases[] = {
      {"on", "template", "t1", "on", "Đã bật tự trả lời riêng cho An", "mẫu \"Giá sỉ\""},
      {"off", "rule", "", "off", "Đã tắt tự trả lời cho An", "luật đã xoá"},
      {"on", "rule", "r1", "on", "Đã bật tự trả lời riêng cho An", "luật \"ship → Ship 30k\""},
      {"default", "rule", "r1", std::nullopt, "An: theo luật chung", ""},
      {"xyz", "rule", "r1", "xyz", "An: theo luật chung", "luật \"ship → Ship 30k\""},
      {nullptr, "rule", "r1", "", "An: theo luật chung", "luật \"ship → Ship 30k\""},
  };
  int64_t n = 0;
  // All cases use conversation u1, so each overwrites the one before; "default" comes after a
  // stored "on" and therefore has a row to delete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.dump());
    // Moves the time between cases so that `updated_at` shows whether this case really rewrote the
    // row.
    clock.advance(std::chrono::seconds(10));
    EXPECT_TRUE(event("autoreply-set",
                      Json{{"id", "u1"}, {"name", "An"}, {"mode", c.mode}, {"source", c.source}, {"refId", c.ref}}));
    ++n;
    auto row = override_of("u1");
    ASSERT_EQ(row.has_value(), c.stored.has_value());
    if (row) {
      EXPECT_EQ(row->mode, *c.stored);
      EXPECT_EQ(row->target_name, "An");
      EXPECT_EQ(row->source, c.source);
      EXPECT_EQ(row->ref_id, c.ref);
      EXPECT_EQ(row->updated_at, clock.now());
    }
    EXPECT_EQ(toasts().back(), toast_of(c.toast, true));
    // One event for each choice, the removal included, since the front end's list changes then as
    // well.
    EXPECT_EQ(shell.events_named("thread-autoreply").size(), static_cast<size_t>(n));
    const Json info = last_info();
    EXPECT_EQ(info["id"], "u1");
    if (row) {
      EXPECT_EQ(info["autoReply"]["mode"], row->mode);
      EXPECT_EQ(info["autoReply"]["label"], c.label);
    } else {
      EXPECT_EQ(info["autoReply"], (Json{{"mode", "default"}}));
    }
  }
  // The event names just the account; a listener has to read the overrides again.
  EXPECT_EQ(shell.events_named("thread-autoreply")[0].payload, (Json{{"accountId", "A"}}));

  // Without a conversation id nothing is stored and nothing claims it was.
  const size_t events_before = shell.events_named("thread-autoreply").size();
  for (const char* mode : {"on", "off", "default"}) {
    event("autoreply-set", Json{{"id", ""}, {"name", "X"}, {"mode", mode}, {"source", "rule"}, {"refId", "r1"}});
    // Without this guard an empty id would become the key of a row belonging to no conversation.
    EXPECT_FALSE(override_of(""));
    EXPECT_EQ(toasts().back(), toast_of(thread_ui::kNoThreadText, false)) << mode;
  }
  EXPECT_EQ(shell.events_named("thread-autoreply").size(), events_before);
}

TEST_F(ThreadUi, AFailedAutoReplyWriteIsShownAndTheBarRefreshedWithoutEvent) {
  exec("DROP TABLE thread_autoreply");
  // `source` and `refId` are left out on purpose; the error shown must be that of the store and
  // not of the payload.
  event("autoreply-set", Json{{"id", "u1"}, {"name", "An"}, {"mode", "off"}});
  auto t = toasts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["text"], "Không lưu được: no such table: thread_autoreply");
  EXPECT_EQ(t[0]["ok"], false);
  EXPECT_TRUE(shell.events_named("thread-autoreply").empty());
  // The refresh reads the same missing table and falls back to the default, so the bar shows what
  // is in force and not the choice that failed.
  EXPECT_EQ(last_info()["autoReply"], (Json{{"mode", "default"}}));
}

TEST_F(ThreadUi, RuleLabels) {
  const std::string fifty = "Dạ sản phẩm này giá 250.000đ, miễn phí ship nội th";  // 50 characters
  ASSERT_EQ(text::code_points(fifty), 50u);
  // Cut by code points and not bytes: most accented letters here take several bytes, and a byte
  // cut could split one.
  const std::string forty(text::first_code_points(fifty, 40));
  struct Case {
    std::string keywords, reply, label;
  };
  // 50 characters are cut to 40 plus an ellipsis, and exactly 40 stay whole. Commas separate
  // keywords and semicolons do not; the first three are shown. Blank pieces are dropped and the
  // others trimmed, no-break spaces included, while a line break in the reply stays.
  const Case cases[] = {
      {"giá, ship; phí", fifty, "giá, ship; phí → " + forty + "…"},
      {"giá", forty, "giá → " + forty},
      {"a,b,c,d,e", "x", "a, b, c → x"},
      {" \n, Giá SỈ \n\n ,\u00a0ship\u00a0,", "hai\ndòng", "Giá SỈ, ship → hai\ndòng"},
      {"", "", " → "},
  };
  for (const auto& c : cases) {
    db::AutoReply r;
    r.keywords = c.keywords;
    r.reply = c.reply;
    EXPECT_EQ(thread_ui::rule_label(r), c.label) << c.keywords;
  }
}

TEST_F(ThreadUi, OverrideLabelsOfDeletedTemplatesAndRules) {
  add_template("t1", "Chào");
  add_rule("r1", "ship", "Ship 30k");
  // Held for the whole test because `override_label` works on the open connection passed to it and
  // the lock has to cover every use.
  auto lk = state.db();
  auto label = [&](const char* source, const char* ref) {
    // Filled by position: account, conversation, name, mode, source, reference, time. Reordering
    // the struct's fields would shift these values without a compile error where types agree.
    db::ThreadAutoReply ov{"A", "u1", "", "on", source, ref, 0};
    return thread_ui::override_label(lk.db, ov);
  };
  EXPECT_EQ(label("template", "t1"), "mẫu \"Chào\"");
  // r1 exists, but as a rule: the source decides which table is searched, and there is no second
  // try in the other one.
  EXPECT_EQ(label("template", "r1"), "mẫu đã xoá");
  EXPECT_EQ(label("rule", "r1"), "luật \"ship → Ship 30k\"");
  // An empty source is treated as a rule.
  EXPECT_EQ(label("", "r1"), "luật \"ship → Ship 30k\"");
  EXPECT_EQ(label("rule", "t1"), "luật đã xoá");
  // Same override, template now gone: the label is looked up at each call, so it follows the
  // deletion.
  db::execute(lk.db, "DELETE FROM templates");
  EXPECT_EQ(label("template", "t1"), "mẫu đã xoá");
  // Another account's rule is not this one's.
  db::ThreadAutoReply other{"B", "u1", "", "on", "rule", "r1", 0};
  EXPECT_EQ(thread_ui::override_label(lk.db, other), "luật đã xoá");
}

TEST_F(ThreadUi, ListAndClearOverrides) {
  add_rule("r1", "ship", "Ship 30k");
  event("autoreply-set", Json{{"id", "u1"}, {"name", "An"}, {"mode", "off"}, {"source", "rule"}, {"refId", "r1"}});
  // Five seconds apart, so the expected order, newest first, is certain.
  clock.advance(std::chrono::seconds(5));
  event("autoreply-set", Json{{"id", "u2"}, {"name", "Bình"}, {"mode", "on"}, {"source", "rule"}, {"refId", "r1"}});
  auto listed = thread_ui::list_thread_autoreply(state, "A");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The list leaves the label of an "off" override empty although r1 exists, because no reply is
  // sent then.
  EXPECT_EQ(Json(*listed).dump(),
            Json::array({Json{{"targetId", "u2"},
                              {"targetName", "Bình"},
                              {"mode", "on"},
                              {"label", "luật \"ship → Ship 30k\""},
                              {"updatedAt", clock.now()}},
                         Json{{"targetId", "u1"},
                              {"targetName", "An"},
                              {"mode", "off"},
                              {"label", ""},
                              {"updatedAt", clock.now() - 5}}})
                .dump());
  EXPECT_TRUE(thread_ui::list_thread_autoreply(state, "B")->empty());

  const size_t events_before = shell.events_named("thread-autoreply").size();
  ASSERT_TRUE(thread_ui::clear_thread_autoreply(state, "A", "u2").ok());
  EXPECT_FALSE(override_of("u2"));
  EXPECT_TRUE(override_of("u1"));
  // Clearing what is not there is no failure, and tells the same.
  ASSERT_TRUE(thread_ui::clear_thread_autoreply(state, "A", "nobody").ok());
  // Both clears are announced, the one that removed nothing as well, so a caller need not check
  // first whether an override exists.
  EXPECT_EQ(shell.events_named("thread-autoreply").size(), events_before + 2);
  // `refreshThread` gets null and no id: the page is asked to refresh and is not told which
  // conversation was cleared.
  EXPECT_EQ(hooks("refreshThread"), (std::vector<Json>{nullptr, nullptr}));

  exec("DROP TABLE thread_autoreply");
  EXPECT_EQ(thread_ui::list_thread_autoreply(state, "A").error(), "db: no such table: thread_autoreply");
  EXPECT_EQ(thread_ui::clear_thread_autoreply(state, "A", "u1").error(), "db: no such table: thread_autoreply");
  // Still two: the failed clear returns before the page is asked to refresh.
  EXPECT_EQ(hooks("refreshThread").size(), 2u);
}

TEST_F(ThreadUi, WithoutItsWindowEverythingButThePageStillHappens) {
  // From here the page cannot be reached, while the store and the events remain available.
  shell.close_view("zalo-A");
  EXPECT_TRUE(event("autoreply-set", Json{{"id", "u1"}, {"name", "An"}, {"mode", "off"}}));
  EXPECT_TRUE(event("thread-open", Json{{"id", "u1"}, {"name", "An"}}));
  EXPECT_TRUE(event("schedule", Json{{"id", "u1"}, {"name", "An"}, {"text", "Chào"}, {"runAt", kRunAt}}));
  // The override and the job are saved although no toast could confirm them; a closed window is no
  // reason to drop the user's action.
  EXPECT_TRUE(override_of("u1"));
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(shell.evals.empty());
}

}  // namespace
}  // namespace contacts_test
