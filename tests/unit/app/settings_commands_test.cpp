/*
 * Checks the settings records in two layers: the JSON reader on its own, then the same kind of
 * record sent through the command table. The reader tests are tables that pair a JSON value with
 * the exact error text, where an empty text means the record was read. The command tests look at
 * the answer and, for account settings, also at the stored keys, the PIN held by the shell and the
 * change event. A save is read first, then validated, then stored, so a refused one must leave
 * neither a key nor an event behind.
 */
#include "app/settings_commands.h"

#include <gtest/gtest.h>

#include "app/commands.h"
#include "commands_fixture.h"
#include "unit/settings/settings_fixture.h"

namespace {

using settings::AccountSettings;
using settings::AppSettings;
using Json = nlohmann::ordered_json;

// A complete, valid record. The reader cases start from a copy and spoil or drop a field or two,
// so the expected error can come from nothing else.
Json account_json() {
  return Json{{"schedulerPaused", false}, {"quietEnabled", true},  {"quietFrom", "22:00"},
              {"quietTo", "07:00"},       {"dailyCap", 5},         {"phoneDailyCap", 20},
              {"hiddenPin", ""},          {"autoReplyEnabled", true}, {"fbUserAgent", "desktop"},
              {"fbDailyCap", 50}};
}

TEST(SettingsJson, AppReaderCases) {
  // The unknown key "x" is ignored. Nothing is converted: "yes" and 1 are both refused as
  // booleans. A wrong type names the field and the value found, and a value that is not an object
  // is refused as a whole.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"notifications", false}, {"preventSleep", true}, {"closeToTray", false}, {"autostart", true}, {"x", 1}},
       ""},
      {Json{{"notifications", false}, {"preventSleep", true}, {"autostart", true}}, "missing field `closeToTray`"},
      {Json{{"notifications", "yes"}, {"preventSleep", true}, {"closeToTray", false}, {"autostart", true}},
       "field `notifications`: invalid type: string \"yes\", expected a boolean"},
      {Json{{"notifications", 1}, {"preventSleep", true}, {"closeToTray", false}, {"autostart", true}},
       "field `notifications`: invalid type: integer `1`, expected a boolean"},
      {Json::array(), "invalid type: sequence, expected struct AppSettings"},
  };
  for (const auto& [j, want] : cases) {
    // A new record for each case, so no field keeps a value from the case before.
    AppSettings s;
    EXPECT_EQ(settings::read_value(j, s), want) << j.dump();
    // The expected values alternate between false and true, so two neighbouring fields read into
    // each other's place would show.
    if (want.empty()) EXPECT_EQ(s, (AppSettings{false, true, false, true}));
  }
}

TEST(SettingsJson, AccountReaderCases) {
  auto without = [](std::initializer_list<const char*> keys) {
    Json j = account_json();
    for (auto k : keys) j.erase(k);
    return j;
  };
  auto with = [](const char* key, Json v) {
    Json j = account_json();
    j[key] = std::move(v);
    return j;
  };
  // Three fields may be absent, and fbDailyCap may also be null; hiddenPin may not be absent.
  // 9223372036854775808 is one more than the largest signed 64-bit integer, so it is refused for
  // its value, while 1.5 and "50" are refused for their type.
  const std::pair<Json, std::string> cases[] = {
      {account_json(), ""},
      {without({"phoneDailyCap", "fbUserAgent", "fbDailyCap"}), ""},
      {with("fbDailyCap", nullptr), ""},
      {without({"hiddenPin"}), "missing field `hiddenPin`"},
      {without({"schedulerPaused", "hiddenPin"}), "missing field `schedulerPaused`"},  // first in field order
      {with("dailyCap", 1.5), "field `dailyCap`: invalid type: floating point `1.5`, expected i64"},
      {with("phoneDailyCap", Json(uint64_t{9223372036854775808ull})),
       "field `phoneDailyCap`: invalid value: integer `9223372036854775808`, expected i64"},
      {with("fbDailyCap", "50"), "field `fbDailyCap`: invalid type: string \"50\", expected i64"},
      {with("quietFrom", 2200), "field `quietFrom`: invalid type: integer `2200`, expected a string"},
      {with("dailyCap", -3), ""},  // negative caps are the validation's business
  };
  for (const auto& [j, want] : cases) {
    AccountSettings s;
    EXPECT_EQ(settings::read_value(j, s), want) << j.dump();
  }
  // The table above checks just the error texts. This checks the values: the three absent fields
  // take their defaults, 20, "desktop" and 50, while dailyCap keeps the 5 from the record.
  AccountSettings s;
  ASSERT_EQ(settings::read_value(without({"phoneDailyCap", "fbUserAgent", "fbDailyCap"}), s), "");
  EXPECT_EQ(s.phoneDailyCap, 20);
  EXPECT_EQ(s.fbUserAgent, "desktop");
  EXPECT_EQ(s.fbDailyCap, 50);
  EXPECT_EQ(s.dailyCap, 5);
}

// ---- through the command table ----

class SettingsCommands : public settings_test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    shell.set_command_handler(app::make_command_handler(state));
  }
  // Waits for the answer even when the command runs as a task, so a test can check its effects on
  // the next line.
  testing_support::FakeShell::Answer call(const std::string& cmd, Json args) {
    return shell.send(app_test::ui_caller(), cmd, std::move(args));
  }
};

TEST_F(SettingsCommands, AppSettingsRoundTrip) {
  // Nothing has been saved yet, so these are the defaults. Comparing the text checks the order of
  // the keys as well.
  auto a = call("app_settings", Json::object());
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"notifications":true,"preventSleep":true,"closeToTray":true,"autostart":false})");
  Json s{{"notifications", false}, {"preventSleep", false}, {"closeToTray", true}, {"autostart", true}};
  auto saved = call("save_app_settings", Json{{"settings", s}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value, s);
  // A save needs the full record: one field alone is not merged into the stored settings, and the
  // error names the first one missing.
  auto bad = call("save_app_settings", Json{{"settings", Json{{"notifications", false}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `settings` for command `save_app_settings`: missing field `preventSleep`");
}

TEST_F(SettingsCommands, AccountSettingsRunOffTheCallingThread) {
  shell.put_pin("acc", "1357");
  const auto me = std::this_thread::get_id();
  std::thread::id seen;
  // The hook notes which thread asks the shell for the PIN. It has run by the time call returns,
  // so seen can be read without a lock.
  shell.on_secret = [&] { seen = std::this_thread::get_id(); };
  auto a = call("account_settings", Json{{"accountId", "acc"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["hiddenPin"], "1357");
  // A default id means that the hook never ran. Without this check the next one would pass even if
  // the PIN had not been read.
  EXPECT_NE(seen, std::thread::id());
  EXPECT_NE(seen, me);
  EXPECT_EQ(app::find_command("account_settings")->runs, app::Runs::Task);
  EXPECT_EQ(app::find_command("save_account_settings")->runs, app::Runs::Task);
}

TEST_F(SettingsCommands, SaveAccountSettingsWithoutTheOptionalKeys) {
  // Left out are phoneDailyCap, fbUserAgent and fbDailyCap, the three fields the reader fills in.
  Json s{{"schedulerPaused", false}, {"quietEnabled", false}, {"quietFrom", "22:00"}, {"quietTo", "07:00"},
         {"dailyCap", 0},            {"hiddenPin", "2468"},   {"autoReplyEnabled", false}};
  auto a = call("save_account_settings", Json{{"accountId", "acc"}, {"settings", s}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(),
            R"({"schedulerPaused":false,"quietEnabled":false,"quietFrom":"22:00","quietTo":"07:00","dailyCap":0,)"
            R"("phoneDailyCap":20,"hiddenPin":"2468","autoReplyEnabled":false,"fbUserAgent":"desktop",)"
            R"("fbDailyCap":50})");
  // The defaults are written to the store under "name:account" keys and not merely shown in the
  // answer.
  EXPECT_EQ(get("phone_daily_cap:acc"), "20");
  EXPECT_EQ(get("fb_user_agent:acc"), "desktop");
  EXPECT_EQ(get("fb_daily_cap:acc"), "50");
  EXPECT_EQ(shell.pin("acc"), "2468");
  ASSERT_EQ(shell.events_named("settings-changed").size(), 1u);
}

TEST_F(SettingsCommands, BadRecordAndFailedChecksAnswerTheirTexts) {
  // Complete and well typed, so it passes the reader; validation refuses it because quiet hours
  // are on and both ends are 22:00.
  Json s{{"schedulerPaused", false}, {"quietEnabled", true}, {"quietFrom", "22:00"}, {"quietTo", "22:00"},
         {"dailyCap", 0},            {"hiddenPin", ""},      {"autoReplyEnabled", false}};
  auto same = call("save_account_settings", Json{{"accountId", "acc"}, {"settings", s}});
  EXPECT_FALSE(same.ok);
  EXPECT_EQ(same.value, "Giờ bắt đầu và kết thúc khung giờ im lặng phải khác nhau");
  // The equal hours are still there, yet the answer is now about the missing field: reading comes
  // before validation.
  s.erase("hiddenPin");
  auto missing = call("save_account_settings", Json{{"accountId", "acc"}, {"settings", s}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `settings` for command `save_account_settings`: missing field `hiddenPin`");
  // Checked once at the end, which covers both refused saves.
  EXPECT_EQ(kv_dump(), "");
  EXPECT_TRUE(shell.events_named("settings-changed").empty());
}

}  // namespace
