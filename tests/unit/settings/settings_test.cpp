/*
 * Fixes how settings are read, parsed, checked, saved and written as JSON, and how the hidden-chat
 * PIN is kept in the credential store. The table tests start from a default record, apply one
 * case's change and compare whole records, so a slip in another field shows too. A save checks the
 * record, writes the PIN, then the key-value rows, sends an event and answers what it reads back.
 * What a read showed is remembered in state.pins_seen and affects the next save, so several PIN
 * tests change the store's failures between the two.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace {

using settings::AccountSettings;
using settings::AppSettings;
using settings_test::LogCapture;
using settings_test::SettingsFixture;
using Json = nlohmann::ordered_json;

// ---- reading with defaults ----

struct ReadCase {
  // Printed when a case fails; it plays no part in the check.
  const char* name;
  const char* kind;  // nullptr: no such account
  std::vector<std::pair<std::string, std::string>> stored;  // setting name -> text
  std::function<void(AccountSettings&)> expect;             // changes from the default record
};

class ReadRules : public SettingsFixture {};

TEST_F(ReadRules, StoredTextsReadAsTheRulesSay) {
  // An expect function that changes nothing means the plain defaults must come back. Negative and
  // unreadable caps differ: a phone cap of "-1" reads as 0, but "abc" gives its default of 20. For
  // the daily cap both end at 0, which is its default anyway.
  const ReadCase cases[] = {
      {"fresh zalo account", "zalo", {}, [](AccountSettings&) {}},
      {"fresh facebook account", "facebook", {}, [](AccountSettings& s) { s.quietEnabled = true; }},
      {"kind other than exactly facebook", "Facebook", {}, [](AccountSettings&) {}},
      {"no such account", nullptr, {}, [](AccountSettings&) {}},
      {"stored quiet_enabled wins over kind", "facebook", {{"quiet_enabled", "0"}}, [](AccountSettings&) {}},
      {"stored quiet_enabled on for zalo", "zalo", {{"quiet_enabled", "1"}},
       [](AccountSettings& s) { s.quietEnabled = true; }},
      {"only 1 is true", "zalo",
       {{"scheduler_paused", "true"}, {"quiet_enabled", " 1"}, {"auto_reply_enabled", ""}},
       [](AccountSettings&) {}},
      {"1 is true", "zalo", {{"scheduler_paused", "1"}, {"auto_reply_enabled", "1"}},
       [](AccountSettings& s) { s.schedulerPaused = s.autoReplyEnabled = true; }},
      {"quiet times unchanged, not checked", "zalo", {{"quiet_from", " 7:5x"}, {"quiet_to", ""}},
       [](AccountSettings& s) {
         // Leading blanks and wrong forms come back as stored; times are checked on saving, not on
         // reading.
         s.quietFrom = " 7:5x";
         s.quietTo = "";
       }},
      {"caps with blanks and plus", "zalo",
       {{"daily_cap", " 15 "}, {"phone_daily_cap", "+7"}, {"fb_daily_cap", "\xC2\xA0" "30\xE2\x80\x83"}},
       [](AccountSettings& s) {
         // Blanks around a number are dropped, including the no-break space and the em space
         // around 30. That literal is split in two because a hex escape would otherwise swallow
         // the digits after it.
         s.dailyCap = 15;
         s.phoneDailyCap = 7;
         s.fbDailyCap = 30;
       }},
      {"negative caps read 0", "zalo", {{"daily_cap", "-5"}, {"phone_daily_cap", "-1"}, {"fb_daily_cap", "-30"}},
       [](AccountSettings& s) { s.phoneDailyCap = s.fbDailyCap = 0; }},
      {"letters: daily 0, others their defaults", "zalo",
       {{"daily_cap", "12a"}, {"phone_daily_cap", "abc"}, {"fb_daily_cap", "x"}}, [](AccountSettings&) {}},
      {"empty: daily 0, others their defaults", "zalo",
       {{"daily_cap", ""}, {"phone_daily_cap", ""}, {"fb_daily_cap", " "}}, [](AccountSettings&) {}},
      {"overflow is no number", "zalo", {{"daily_cap", "9223372036854775808"}, {"phone_daily_cap", "1e3"}},
       [](AccountSettings&) {}},
      {"largest cap", "zalo", {{"daily_cap", "9223372036854775807"}},
       [](AccountSettings& s) { s.dailyCap = INT64_MAX; }},
      {"user agent outside the four keys", "facebook", {{"fb_user_agent", "Desktop"}},
       [](AccountSettings& s) { s.quietEnabled = true; }},
      {"user agent kept", "facebook", {{"fb_user_agent", "kaios"}},
       [](AccountSettings& s) {
         // The account's kind still switches quiet hours on, since just the user agent is stored.
         s.quietEnabled = true;
         s.fbUserAgent = "kaios";
       }},
      {"old PIN row is not part of the record", "zalo", {{"hidden_pin", "1234"}}, [](AccountSettings&) {}},
  };
  int n = 0;
  std::vector<db::Account> accounts;
  std::vector<AccountSettings> wanted;
  for (const auto& c : cases) {
    // Each case gets its own account, acc0, acc1 and so on, so the rows of one cannot affect
    // another.
    const std::string id = "acc" + std::to_string(n++);
    if (c.kind) add_account(id, c.kind);
    for (const auto& [name, value] : c.stored) put(db::account_key(name, id), value);
    AccountSettings want;
    c.expect(want);
    // Taken last in the loop body, so it is gone before the next round's helpers open the store
    // again.
    auto lk = state.db();
    EXPECT_EQ(settings::load(lk.db, id), want) << c.name << ": " << Json(settings::load(lk.db, id)).dump();
    db::Account a;
    a.id = id;
    // An empty kind stands for the missing account here, and must give the same record as the
    // single load did.
    a.kind = c.kind ? c.kind : "";
    accounts.push_back(a);
    wanted.push_back(want);
  }
  // All accounts at once read by the same rules, each from its own keys only.
  put(db::account_key("daily_cap", "acc1:x"), "3");  // an id that starts like another's
  // Neither a row of an account outside the list nor a key without an account part may change a
  // result.
  put(db::account_key("scheduler_paused", "nobody"), "1");
  put("daily_cap", "4");
  auto lk = state.db();
  const std::vector<AccountSettings> all = settings::load_many(lk.db, accounts);
  ASSERT_EQ(all.size(), accounts.size());
  // cases, accounts and wanted were filled in step, so one index fits all three.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], wanted[i]) << cases[i].name << ": " << Json(all[i]).dump();
}

TEST_F(ReadRules, ManyAccountsSkipUnreadableValues) {
  add_account("a", "zalo");
  add_account("b", "facebook");
  put(db::account_key("daily_cap", "a"), "9");
  put(db::account_key("daily_cap", "b"), "8");
  auto lk = state.db();
  // Values that are not text read as absent, as they do one at a time.
  lk.db.exec("INSERT INTO kv(key, value) VALUES('scheduler_paused:a', x'31'), ('quiet_from:b', x'3233')");
  db::Account a, b;
  a.id = "a";
  a.kind = "zalo";
  b.id = "b";
  b.kind = "facebook";
  // Out of order and with b twice: the answer must follow the request entry by entry, repeats
  // included.
  const std::vector<AccountSettings> got = settings::load_many(lk.db, {b, a, b});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], settings::load(lk.db, "b"));
  EXPECT_EQ(got[1], settings::load(lk.db, "a"));
  EXPECT_EQ(got[2], got[0]);
  EXPECT_EQ(got[1].dailyCap, 9);
  // The stored blob x'31' is the byte of "1"; read as text it would have paused this account.
  EXPECT_FALSE(got[1].schedulerPaused);
  // Likewise x'3233' would read as "23" if blobs were taken for text, so the default shows that it
  // was skipped.
  EXPECT_EQ(got[0].quietFrom, "22:00");
  EXPECT_TRUE(got[0].quietEnabled);
  // With the table gone both records fall back to defaults, one of which depends on the kind.
  lk.db.exec("DROP TABLE kv");
  const std::vector<AccountSettings> none = settings::load_many(lk.db, {a, b});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0], AccountSettings{});
  EXPECT_TRUE(none[1].quietEnabled);  // the kind still counts
}

TEST_F(ReadRules, UnreadableStoreGivesDefaults) {
  add_account("fb", "facebook");
  auto lk = state.db();
  lk.db.exec("DROP TABLE kv");
  EXPECT_EQ(settings::load(lk.db, "fb").quietEnabled, true);  // the account still counts
  lk.db.exec("DROP TABLE accounts");
  // Without the accounts table the kind cannot be looked up either, so quiet hours are off again.
  EXPECT_EQ(settings::load(lk.db, "fb"), AccountSettings{});
  EXPECT_EQ(settings::load_app(lk.db), AppSettings{});
}

TEST_F(ReadRules, AppFlags) {
  {
    auto lk = state.db();
    // The fields are notifications, preventSleep, closeToTray and autostart, in that order.
    EXPECT_EQ(settings::load_app(lk.db), (AppSettings{true, true, true, false}));
  }
  put("app:notifications", "0");
  // Any stored text other than "1" is false, even though the default for a missing row is true.
  put("app:prevent_sleep", "true");
  put("app:close_to_tray", "1");
  put("app:autostart", "1");  // never read from the table
  auto lk = state.db();
  EXPECT_EQ(settings::load_app(lk.db), (AppSettings{false, false, true, false}));
}

TEST(ParseI64, Cases) {
  // Blanks are allowed around the number but not inside, with at most one sign and plain ASCII
  // digits after it. The 64-bit limits themselves parse; one step past either gives no value, not
  // the nearest limit.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-12", -12},
      {" \t42\n", 42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // Arabic-Indic digit three
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(settings::parse_i64(text), want) << text;
}

// ---- JSON forms ----

TEST(SettingsJson, KeysInOrder) {
  // The ordered JSON type keeps keys as inserted, so comparing text checks their order as well as
  // their values.
  EXPECT_EQ(Json(AppSettings{}).dump(),
            R"({"notifications":true,"preventSleep":true,"closeToTray":true,"autostart":false})");
  EXPECT_EQ(Json(AccountSettings{}).dump(),
            R"({"schedulerPaused":false,"quietEnabled":false,"quietFrom":"22:00","quietTo":"07:00",)"
            R"("dailyCap":0,"phoneDailyCap":20,"hiddenPin":"","autoReplyEnabled":false,)"
            R"("fbUserAgent":"desktop","fbDailyCap":50})");
}

// ---- validation ----

class Validation : public SettingsFixture {};

// Cases with two faults show which check comes first: equal times win over a negative cap, and a
// PIN with outer blanks wins over a bad user agent.
TEST_F(Validation, FirstFailedCheckStoresNothing) {
  const std::string kFormat = "Giờ im lặng không hợp lệ (dạng HH:MM)";
  const std::string kSame = "Giờ bắt đầu và kết thúc khung giờ im lặng phải khác nhau";
  const std::string kNegative = "Giới hạn mỗi ngày không được âm";
  const std::string kBlank = "Mã ẩn không được có khoảng trắng đầu/cuối";
  const std::string kAgent = "Giao diện Facebook (User-Agent) không hợp lệ";
  struct Case {
    std::function<void(AccountSettings&)> edit;
    std::string want;  // empty: accepted
  } cases[] = {
      {[](AccountSettings&) {}, ""},
      {[](AccountSettings& s) { s.quietTo = "24:00"; }, kFormat},
      {[](AccountSettings& s) { s.quietFrom = "7:60"; }, kFormat},
      {[](AccountSettings& s) { s.quietFrom = "7:00:00"; }, kFormat},
      {[](AccountSettings& s) { s.quietFrom = "bảy giờ"; }, kFormat},
      {[](AccountSettings& s) { s.quietFrom = " +7:5 "; }, ""},
      {[](AccountSettings& s) {
         // The two differ as text but are the same time, so times are compared after parsing.
         s.quietFrom = "7:00";
         s.quietTo = "07:00";
       },
       kSame},
      {[](AccountSettings& s) {
         // The cap is wrong as well, but the times are checked earlier and their message is the
         // one returned.
         s.quietFrom = "7:00";
         s.quietTo = "07:00";
         s.dailyCap = -1;
       },
       kSame},
      {[](AccountSettings& s) {
         // With quiet hours off the times are not looked at, not even to see that they are equal.
         s.quietEnabled = false;
         s.quietFrom = "không phải giờ";
         s.quietTo = "không phải giờ";
       },
       ""},
      {[](AccountSettings& s) { s.dailyCap = -1; }, kNegative},
      {[](AccountSettings& s) { s.phoneDailyCap = -1; }, kNegative},
      {[](AccountSettings& s) { s.fbDailyCap = INT64_MIN; }, kNegative},
      {[](AccountSettings& s) { s.hiddenPin = " 1234"; }, kBlank},
      {[](AccountSettings& s) { s.hiddenPin = "1234\xC2\xA0"; }, kBlank},  // no-break space
      {[](AccountSettings& s) { s.hiddenPin = "12 34"; }, settings::kPinFormText},
      {[](AccountSettings& s) { s.hiddenPin = "abc!"; }, settings::kPinFormText},
      {[](AccountSettings& s) { s.hiddenPin = "123"; }, settings::kPinFormText},
      {[](AccountSettings& s) { s.hiddenPin = "1234567"; }, settings::kPinFormText},
      {[](AccountSettings& s) { s.hiddenPin = "Ù¡Ù¢Ù£Ù¤"; }, settings::kPinFormText},  // Arabic-Indic digits
      {[](AccountSettings& s) { s.hiddenPin = "2468"; }, ""},
      {[](AccountSettings& s) { s.hiddenPin = "024680"; }, ""},
      {[](AccountSettings& s) {
         // A lone blank is not taken for an empty PIN, and its message comes before the one about
         // the user agent.
         s.hiddenPin = " ";
         s.fbUserAgent = "x";
       },
       kBlank},
      {[](AccountSettings& s) { s.fbUserAgent = "Desktop"; }, kAgent},
      {[](AccountSettings& s) { s.fbUserAgent = "iphone"; }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    AccountSettings s;
    // The default is off, which would skip the time checks the first cases are about.
    s.quietEnabled = true;
    c.edit(s);
    // A new id per case means a row found later can only come from this save. n has moved on by
    // then, so a printed 1 means account v0.
    const std::string id = "v" + std::to_string(n++);
    // Removes the event of an earlier accepted case, which would otherwise be counted here.
    shell.events.clear();
    auto r = settings::save_account_settings(state, id, s);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << n << ": " << r.error();
      // Times are kept as typed: " +7:5 " comes back with its blanks and plus sign.
      EXPECT_EQ(r->quietFrom, s.quietFrom);
      EXPECT_EQ(shell.pin(id).value_or(""), s.hiddenPin);
      EXPECT_EQ(event_names(), std::vector<std::string>{"settings-changed"});
    } else {
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_EQ(r.error(), c.want) << n;
      // A successful save always writes this row, so its absence stands for nothing having been
      // stored.
      EXPECT_EQ(get(db::account_key("quiet_enabled", id)), std::nullopt) << n;
      EXPECT_TRUE(event_names().empty()) << n;
    }
  }
}

TEST_F(Validation, TimeStoredWhileQuietOffFailsOnceSwitchedOn) {
  AccountSettings s;
  s.quietFrom = "sáng sớm";
  // Quiet hours are off by default, so the text is stored unchecked.
  ASSERT_TRUE(settings::save_account_settings(state, "a", s).ok());
  auto back = settings::account_settings(state, "a");
  EXPECT_EQ(back.quietFrom, "sáng sớm");
  // Nothing but the switch changes, yet the save now checks the old text and refuses it.
  back.quietEnabled = true;
  auto r = settings::save_account_settings(state, "a", back);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Giờ im lặng không hợp lệ (dạng HH:MM)");
}

// ---- saving ----

class Saving : public SettingsFixture {};

TEST_F(Saving, WritesTheNineFieldsAndAnswersTheReRead) {
  AccountSettings s;
  s.schedulerPaused = true;
  s.quietEnabled = true;
  s.quietFrom = "23:30";
  s.quietTo = "6:15";
  s.dailyCap = 40;
  s.autoReplyEnabled = true;
  s.fbUserAgent = "android4";
  // Zero is a real value and must not come back as the default of 50.
  s.fbDailyCap = 0;
  s.hiddenPin = "2468";
  auto r = settings::save_account_settings(state, "acc", s);
  ASSERT_TRUE(r.ok()) << r.error();
  // The answer includes the PIN, which is read from the credential store while the rest comes from
  // the table.
  EXPECT_EQ(*r, s);
  // Nine rows and no PIN among them. The phone cap was left alone and is still written, with its
  // default of 20.
  EXPECT_EQ(kv_dump(),
            "auto_reply_enabled:acc=1\ndaily_cap:acc=40\nfb_daily_cap:acc=0\nfb_user_agent:acc=android4\n"
            "phone_daily_cap:acc=20\nquiet_enabled:acc=1\nquiet_from:acc=23:30\nquiet_to:acc=6:15\n"
            "scheduler_paused:acc=1\n");
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].name, "settings-changed");
  EXPECT_EQ(shell.events[0].payload.dump(), R"({"accountId":"acc"})");
  EXPECT_EQ(settings::account_settings(state, "acc"), s);
}

TEST_F(Saving, DatabaseFailureIsTheDbText) {
  {
    auto lk = state.db();
    lk.db.exec("DROP TABLE kv");
  }
  auto r = settings::save_account_settings(state, "acc", AccountSettings{});
  // The default record passes the checks and has no PIN to write, so the first failure is the
  // database's.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "db: no such table: kv");
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(Saving, AppSettingsStoredAutostartFollowedEventSent) {
  auto r = settings::save_app_settings(state, AppSettings{false, true, false, true});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (AppSettings{false, true, false, true}));
  // Three rows for four fields: autostart goes to the shell and is not stored here.
  EXPECT_EQ(kv_dump(), "app:close_to_tray=0\napp:notifications=0\napp:prevent_sleep=1\n");
  EXPECT_TRUE(shell.autostart);
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].name, "app-settings-changed");
  EXPECT_TRUE(shell.events[0].payload.is_null());
  EXPECT_EQ(settings::app_settings(state), (AppSettings{false, true, false, true}));
  // Saving the opposite shows that autostart is also switched off, not just on.
  ASSERT_TRUE(settings::save_app_settings(state, AppSettings{true, true, true, false}).ok());
  EXPECT_FALSE(shell.autostart);
}

TEST_F(Saving, AutostartFailureIsOnlyAWarning) {
  LogCapture logs;
  shell.autostart_failure = "permission denied";
  auto r = settings::save_app_settings(state, AppSettings{true, true, true, true});
  ASSERT_TRUE(r.ok());
  // The answer gives the state actually reached, not the one asked for.
  EXPECT_FALSE(r->autostart);
  EXPECT_NE(logs.text().find("autostart: permission denied"), std::string::npos) << logs.text();
  EXPECT_EQ(event_names(), std::vector<std::string>{"app-settings-changed"});
}

TEST_F(Saving, AppSettingsDatabaseFailureLeavesAutostartAlone) {
  {
    auto lk = state.db();
    lk.db.exec("DROP TABLE kv");
  }
  auto r = settings::save_app_settings(state, AppSettings{true, true, true, true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "db: no such table: kv");
  // The rows are written before autostart is changed, so a database failure leaves the desktop as
  // it was.
  EXPECT_FALSE(shell.autostart);
  EXPECT_TRUE(shell.events.empty());
  EXPECT_EQ(settings::app_settings(state), AppSettings{});  // unreadable: defaults
}

// ---- the hidden-chat PIN ----

class Pin : public SettingsFixture {};

TEST_F(Pin, RoundTripThroughTheCredentialStoreOnly) {
  AccountSettings s;
  s.hiddenPin = "4821";
  ASSERT_TRUE(settings::save_account_settings(state, "acc", s).ok());
  EXPECT_EQ(shell.pin("acc"), "4821");
  EXPECT_EQ(kv_dump().find("4821"), std::string::npos) << kv_dump();
  EXPECT_EQ(settings::account_settings(state, "acc").hiddenPin, "4821");
  // The star opens the result and leaves an optional, so "no PIN" and "could not read" stay apart.
  EXPECT_EQ(*settings::hidden_pin(state, "acc"), "4821");

  // An empty PIN, after one was stored and shown, means the entry is to be deleted.
  s.hiddenPin = "";
  auto r = settings::save_account_settings(state, "acc", s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->hiddenPin, "");
  EXPECT_EQ(shell.pin("acc"), std::nullopt);
  EXPECT_EQ(*settings::hidden_pin(state, "acc"), std::nullopt);
}

TEST_F(Pin, BlankPinStoredBeforeIsNoPin) {
  shell.put_pin("acc", " \t ");
  // For a send, blanks alone count as no PIN; the settings record below still shows what is
  // stored.
  EXPECT_EQ(*settings::hidden_pin(state, "acc"), std::nullopt);
  EXPECT_EQ(settings::account_settings(state, "acc").hiddenPin, " \t ");
  shell.put_pin("acc", " 12 ");
  EXPECT_EQ(*settings::hidden_pin(state, "acc"), " 12 ");  // not trimmed
}

TEST_F(Pin, WrittenOnlyWhenChanged) {
  AccountSettings s;
  s.hiddenPin = "1111";
  ASSERT_TRUE(settings::save_account_settings(state, "acc", s).ok());
  // Changes another field so that the second save has something to write while the PIN stays the
  // same.
  s.dailyCap = 3;
  ASSERT_TRUE(settings::save_account_settings(state, "acc", s).ok());
  EXPECT_EQ(shell.sets, 1);
  // A fresh reader (nothing shown yet) compares with the store.
  state.pins_seen.clear();
  // With nothing remembered the save reads the store, finds the same PIN and still does not write
  // it.
  ASSERT_TRUE(settings::save_account_settings(state, "acc", s).ok());
  EXPECT_EQ(shell.sets, 1);
  AccountSettings none;
  // No PIN before and none now, so there is nothing to delete either.
  ASSERT_TRUE(settings::save_account_settings(state, "other", none).ok());
  EXPECT_EQ(shell.deletes, 0);
}

TEST_F(Pin, OldKeyValuePinMovesToTheCredentialStore) {
  put("hidden_pin:acc", "777");
  // Reading is what moves the PIN: it returns the value, writes the store entry and then removes
  // the row. "777" is too short for a save to accept, but the move takes it as it is.
  EXPECT_EQ(settings::account_settings(state, "acc").hiddenPin, "777");
  EXPECT_EQ(shell.pin("acc"), "777");
  EXPECT_EQ(get("hidden_pin:acc"), std::nullopt);
  EXPECT_EQ(*settings::hidden_pin(state, "acc"), "777");
}

TEST_F(Pin, OldPinStaysWhenTheMoveFails) {
  put("hidden_pin:acc", "777");
  shell.set_failure = "keyring locked";
  // The row may go only after the store has taken the PIN, otherwise a locked keyring would lose
  // it.
  EXPECT_EQ(settings::account_settings(state, "acc").hiddenPin, "777");
  EXPECT_EQ(get("hidden_pin:acc"), "777");
  shell.set_failure.reset();
  shell.get_failure = "no answer";
  EXPECT_EQ(*settings::hidden_pin(state, "acc"), "777");  // an unreadable store counts as no entry
  EXPECT_EQ(get("hidden_pin:acc"), "777");
  // The one attempt is from the first read. While the store cannot be read no move is tried,
  // because an entry might already be there.
  EXPECT_EQ(shell.sets, 1);  // no write over an entry it could not read
}

// A locked keyring is not "no PIN": a send into a hidden chat would then fail
// for good with the page's missing-PIN text.
TEST_F(Pin, UnreadableStoreIsAnErrorForTheSend) {
  shell.put_pin("acc", "4821");
  shell.get_failure = "keyring locked";
  // No old row exists here, so there is nothing to fall back on and the store's own error is
  // returned.
  auto r = settings::hidden_pin(state, "acc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keyring locked");
  shell.get_failure.reset();
  EXPECT_EQ(*settings::hidden_pin(state, "acc"), "4821");
}

TEST_F(Pin, ClearingAnUnmovedOldPinRemovesItForGood) {
  put("hidden_pin:acc", "777");
  shell.set_failure = "keyring locked";
  // The move fails, but the PIN is still shown from the old row and can therefore be cleared by
  // the user.
  auto shown = settings::account_settings(state, "acc");
  shell.set_failure.reset();
  shown.hiddenPin = "";
  ASSERT_TRUE(settings::save_account_settings(state, "acc", shown).ok());
  // If this row stayed, the next read would move the cleared PIN back into the store.
  EXPECT_EQ(get("hidden_pin:acc"), std::nullopt);
  EXPECT_EQ(*settings::hidden_pin(state, "acc"), std::nullopt);
}

TEST_F(Pin, FailedReadNeverLeadsToADelete) {
  shell.put_pin("acc", "4821");
  // The settings screen is opened while the store cannot be read: it shows no PIN.
  shell.get_failure = "Cannot autolaunch D-Bus";
  auto shown = settings::account_settings(state, "acc");
  EXPECT_EQ(shown.hiddenPin, "");
  // The store comes back; the user saves other settings with that empty field.
  shell.get_failure.reset();
  shown.dailyCap = 9;
  // At this point the store is readable and holds 4821 while the record's PIN is empty. Comparing
  // just those two would delete an entry the user never saw.
  ASSERT_TRUE(settings::save_account_settings(state, "acc", shown).ok());
  EXPECT_EQ(shell.pin("acc"), "4821");
  EXPECT_EQ(shell.deletes, 0);
  EXPECT_EQ(get("daily_cap:acc"), "9");
}

TEST_F(Pin, UnreadableStoreAtSaveTimeDeletesNothing) {
  shell.put_pin("acc", "4821");
  shell.get_failure = "timeout";
  // The default record has an empty PIN, and with the store failing the save cannot tell whether
  // one exists. It succeeds and leaves the entry alone.
  AccountSettings s;
  ASSERT_TRUE(settings::save_account_settings(state, "acc", s).ok());
  EXPECT_EQ(shell.deletes, 0);
  shell.get_failure.reset();
  EXPECT_EQ(shell.pin("acc"), "4821");
}

TEST_F(Pin, StoreWriteFailureFailsTheSaveBeforeAnyOtherWrite) {
  LogCapture logs;
  shell.set_failure = "the credential store did not answer in time";
  AccountSettings s;
  s.hiddenPin = "5555";
  s.dailyCap = 7;
  // The PIN is written before the rows, so this failure leaves no half-saved settings behind.
  auto r = settings::save_account_settings(state, "acc", s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Không lưu được mã ẩn vào kho mật khẩu: the credential store did not answer in time");
  EXPECT_EQ(kv_dump(), "");
  EXPECT_TRUE(shell.events.empty());
  EXPECT_EQ(logs.text().find("5555"), std::string::npos);
}

TEST_F(Pin, DeletePinForgetsTheEntry) {
  AccountSettings s;
  s.hiddenPin = "8080";
  ASSERT_TRUE(settings::save_account_settings(state, "acc", s).ok());
  ASSERT_TRUE(settings::delete_pin(state, "acc").ok());
  EXPECT_EQ(shell.pin("acc"), std::nullopt);
  // A remembered PIN could make a later save of the same one look unchanged, and the entry would
  // not be written again.
  EXPECT_TRUE(state.pins_seen.empty());
  EXPECT_TRUE(settings::delete_pin(state, "acc").ok());  // nothing there: fine
}

TEST_F(Pin, NeverInALogLineOrTheTable) {
  LogCapture logs;
  // Three different values, one for each path: moved from the old row, saved normally, and refused
  // by the store.
  const std::string pins[] = {"493817", "771204", "650091"};
  put("hidden_pin:old", pins[0]);
  settings::account_settings(state, "old");  // moved
  AccountSettings s;
  s.hiddenPin = pins[1];
  ASSERT_TRUE(settings::save_account_settings(state, "acc", s).ok());
  settings::account_settings(state, "acc");
  // Stays on until the end, so the calls below take their failure paths, where messages are most
  // likely to be logged.
  shell.fail_all("locked");
  s.hiddenPin = pins[2];
  auto failed = settings::save_account_settings(state, "acc", s);
  ASSERT_FALSE(failed.ok());
  settings::account_settings(state, "acc");
  settings::hidden_pin(state, "old");
  settings::delete_pin(state, "acc");
  const std::string text = logs.text();
  // With nothing captured the searches below would pass without checking anything.
  EXPECT_FALSE(text.empty());
  for (const auto& pin : pins) {
    EXPECT_EQ(text.find(pin), std::string::npos) << text;
    // The error text goes to the user, so it must not repeat the PIN either.
    EXPECT_EQ(failed.error().find(pin), std::string::npos);
    EXPECT_EQ(kv_dump().find(pin), std::string::npos);
  }
}

}  // namespace
