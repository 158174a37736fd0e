// The friend-request settings as a command argument.
#include <gtest/gtest.h>

#include "app/commands_decode.h"
#include "app/friends_commands.h"

namespace {

using Json = nlohmann::ordered_json;

TEST(FriendSettingsArgument, ObjectArrayAndRefusals) {
  // The accepted input is deliberately odd: a gap of 5000, negative recall days and an unknown
  // key. The reader checks presence and type, so out-of-range numbers pass and "extra" is ignored.
  const Json full = Json::parse(
      R"({"enabled":true,"autoRecall":false,"perDay":0,"gapSecs":5000,"recallDays":-1,"message":"m","phoneMessage":"p","extra":1})");
  // The array form is positional, in the order the object keys are written here. phoneMessage
  // comes last and may be absent, so six or seven elements are accepted and five are refused by
  // length.
  struct Case {
    Json arg;
    std::string why;  // empty: accepted
  } cases[] = {
      {full, ""},
      {Json::parse(R"({"enabled":true,"autoRecall":false,"perDay":1,"gapSecs":20,"recallDays":0,"message":"m"})"), ""},
      {Json::parse(R"({"enabled":true,"autoRecall":false,"perDay":1,"gapSecs":20,"recallDays":0,"message":"m","phoneMessage":null})"), ""},
      {Json::parse(R"([true,false,1,20,0,"m"])"), ""},
      {Json::parse(R"([true,false,1,20,0,"m","p"])"), ""},
      {Json::parse(R"({"enabled":true,"autoRecall":false,"perDay":1,"gapSecs":20,"recallDays":0})"), "missing field `message`"},
      {Json::parse(R"({"enabled":true,"autoRecall":false,"perDay":1.5,"gapSecs":20,"recallDays":0,"message":"m"})"), "field `perDay`"},
      {Json::parse(R"({"enabled":"1","autoRecall":false,"perDay":1,"gapSecs":20,"recallDays":0,"message":"m"})"), "field `enabled`"},
      {Json::parse(R"([true,false,1,20,0])"), "invalid length 5"},
      {Json("x"), "invalid type"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that comparing it with a default one shows whether a
    // refusal left a field half read.
    friends::Settings s;
    const std::string why = friends::read_value(c.arg, s);
    if (c.why.empty()) {
      EXPECT_EQ(why, "") << c.arg;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.arg << " -> " << why;
      EXPECT_EQ(s, friends::Settings{}) << "nothing read on a refusal";
    }
  }
  friends::Settings s;
  ASSERT_EQ(friends::read_value(full, s), "");
  EXPECT_EQ(s.perDay, 0);  // bounded only when stored
  EXPECT_EQ(s.gapSecs, 5000);
  EXPECT_EQ(s.phoneMessage, "p");
  // The record still holds "p" from the reading above. Six elements must replace that with the
  // default text, not leave the old value behind.
  ASSERT_EQ(friends::read_value(Json::parse(R"([true,true,3,30,2,"m"])"), s), "");
  EXPECT_EQ(s.phoneMessage, friends::kDefaultPhoneMessage);
}

}  // namespace

namespace {

// The command layer lets the array form through to the record's reader.
TEST(FriendSettingsArgument, TheArrayFormPassesTheCommandLayer) {
  shell::Caller ui;
  ui.label = "ui";
  app::cmd::FriendSaveSettings args;
  // Six elements again, so phoneMessage is also optional here. A plain string is refused at this
  // layer, before the record's reader sees it.
  EXPECT_EQ(app::decode_args("friend_save_settings", Json::parse(R"({"accountId":"a","settings":[true,false,1,20,0,"m"]})"),
                             ui, args),
            std::nullopt);
  EXPECT_TRUE(args.settings.value.is_array());
  EXPECT_NE(app::decode_args("friend_save_settings", Json::parse(R"({"accountId":"a","settings":"x"})"), ui, args),
            std::nullopt);
}

}  // namespace
