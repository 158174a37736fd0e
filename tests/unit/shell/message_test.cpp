#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/message.h"

using shell::Json;

namespace {

std::string refusal(std::string_view text, const shell::MessageLimits& limits = shell::page_limits()) {
  auto r = shell::parse_message(text, limits);
  if (auto* m = std::get_if<shell::Message>(&r)) return "accepted " + m->cmd + " " + m->args.dump();
  return std::get<shell::MessageRefusal>(r).text;
}

std::string nested(size_t levels) {
  return R"({"cmd":"bridge_result","args":{"data":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
}

}  // namespace

TEST(Message, ReadsCommandAndArguments) {
  EXPECT_EQ(refusal(R"({"cmd":"echo","args":{"n":1}})"), R"(accepted echo {"n":1})");
  EXPECT_EQ(refusal(R"({"cmd":"echo"})"), "accepted echo {}");
  for (const char* bad : {"", "[1]", R"({"args":{}})", R"({"cmd":5})", "{\"cmd\":\"x\"", "\"text\""})
    EXPECT_EQ(refusal(bad), "malformed message") << bad;
}

// A deeply nested message used to be built into a tree and copied, which ran
// the stack out; it is refused from its text now.
TEST(Message, DeepNestingIsRefusedBeforeParsing) {
  std::string deep = nested(100000);  // 200 KB
  EXPECT_EQ(refusal(deep), "message nested deeper than 32 levels");
  EXPECT_EQ(refusal(deep, shell::ui_limits()), "message nested deeper than 32 levels");
  // The envelope and args take two levels.
  EXPECT_EQ(refusal(nested(30)).substr(0, 8), "accepted");
  EXPECT_EQ(refusal(nested(31)), "message nested deeper than 32 levels");
  // Brackets inside strings, escaped quotes included, are text.
  std::string text = R"({"cmd":"x","args":{"s":"\"[[[[)" + std::string(100, '[') + R"(\\"}})";
  EXPECT_EQ(refusal(text).substr(0, 10), "accepted x");
  EXPECT_EQ(shell::nesting_depth(R"({"a":"{[\"]","b":[{}]})", 10), 3);
}

TEST(Message, PageMessagesHaveASizeCap) {
  std::string big = R"({"cmd":"bridge_result","args":{"data":")" + std::string(10 << 20, 'a') + "\"}}";
  EXPECT_EQ(refusal(big), fmt::format("message of {} bytes is over the limit of 8388608 bytes", big.size()));
  // The cap counts bytes of text; the ui view's messages (a long recipient
  // list) have none.
  std::string text = R"({"cmd":"x","args":{"data":")" + std::string(100, 'a') + "\"}}";
  EXPECT_EQ(refusal(text, {text.size(), 32, {}, nullptr}).substr(0, 10), "accepted x");
  EXPECT_EQ(refusal(text, {text.size() - 1, 32, {}, nullptr}).substr(0, 10), "message of");
  EXPECT_EQ(refusal(text, shell::ui_limits()).substr(0, 10), "accepted x");
}

// The tree keeps only the last of two equal keys, so a repeated key is found
// while parsing and refused as the argument error of the argument holding it.
TEST(Message, RepeatedKeyIsRefused) {
  struct Case {
    const char* text;
    const char* refusal;
  } cases[] = {
      {R"({"cmd":"add_jobs","args":{"accountId":"a","targets":[{"id":"u0","name":"A"},{"id":"u1","id":"u2","name":"B"}]}})",
       "invalid args `targets` for command `add_jobs`: duplicate field `id`"},
      {R"({"cmd":"save_account_settings","args":{"accountId":"a","settings":{"hiddenPin":"1","dailyCap":1,"hiddenPin":"2"}}})",
       "invalid args `settings` for command `save_account_settings`: duplicate field `hiddenPin`"},
      {R"({"cmd":"rename_account","args":{"id":"a","name":"x","id":"b"}})",
       "invalid args `id` for command `rename_account`: duplicate field `id`"},
      {R"({"cmd":"zalo_call","args":{"params":{"a":{"b":1,"b":2}}}})",
       "invalid args `params` for command `zalo_call`: duplicate field `b`"},
      {R"({"cmd":"rename_account","cmd":"list_accounts","args":{}})", "malformed message"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.refusal) << c.text;
  // Equal keys in different objects are no repeat.
  EXPECT_EQ(refusal(R"({"cmd":"x","args":{"t":[{"id":"1"},{"id":"2"}],"id":"3"}})").substr(0, 10), "accepted x");
}

TEST(Message, DeliverAnswersRefusalsAndPassesTheRest) {
  std::string got_cmd;
  Json got_args;
  shell::CommandHandler h = [&](const shell::Caller&, const std::string& cmd, Json args, shell::Reply reply) {
    got_cmd = cmd;
    got_args = std::move(args);
    reply(true, nullptr);
  };
  shell::Caller page{"zalo-a", "https://chat.zalo.me/"};
  std::vector<std::pair<bool, Json>> answers;
  auto keep = [&](bool ok, Json v) { answers.emplace_back(ok, std::move(v)); };
  shell::deliver(h, page, nested(50), shell::page_limits(), keep);
  shell::deliver(h, page, R"({"cmd":"bridge_event","args":{"kind":"k"}})", shell::page_limits(), keep);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, "message nested deeper than 32 levels");
  EXPECT_TRUE(answers[1].first);
  EXPECT_EQ(got_cmd, "bridge_event");
  EXPECT_EQ(got_args, (Json{{"kind", "k"}}));
}

// A page's own scripts can post into its view's channel but never learn the
// view's token: a big text that lacks it is refused before it is parsed.
TEST(Message, ABigPageMessageWithoutItsViewTokenIsRefusedUnread) {
  const std::string token = "0f3a9c2e7b1d4e5f8a6b0c9d2e1f3a4b";
  const auto limits = shell::page_limits(token, nullptr);
  const std::string pad(shell::kPageUntokenedBytes, 'x');
  auto event = [&](const std::string& token_field) {
    return R"({"cmd":"bridge_event","args":{"kind":"k","payload":")" + pad + "\"" + token_field + "}}";
  };
  EXPECT_EQ(refusal(event(R"(,"token":")" + token + "\""), limits).substr(0, 8), "accepted");
  for (const std::string& bad : {event(""), event(R"(,"token":"0f3a9c2e7b1d4e5f8a6b0c9d2e1f3a4")"),
                                 event(R"(,"token":"forged")"), "not json " + pad})
    EXPECT_EQ(refusal(bad, limits), "message without its view token") << bad.substr(0, 80);
  // Small texts go on to the command table, which answers them.
  EXPECT_EQ(refusal(R"({"cmd":"list_accounts","args":{}})", limits), "accepted list_accounts {}");
  // The size cap and the nesting limit come first, with their own texts.
  EXPECT_EQ(refusal(std::string(shell::kPageMessageBytes + 1, ' '), limits).substr(0, 11), "message of ");
  EXPECT_EQ(refusal(nested(100000), limits), "message nested deeper than 32 levels");
  // The ui view has no token and is not checked.
  EXPECT_EQ(refusal(R"({"cmd":"echo","args":{"p":")" + pad + "\"}}", shell::ui_limits()).substr(0, 13),
            "accepted echo");
}

// A flood of refusals costs a few log lines per view and interval, then one with the count.
TEST(Message, RefusalsAreLoggedSparinglyWithTheirCount) {
  using namespace std::chrono_literals;
  shell::RefusalLog log(2, 10s);
  const auto t0 = shell::RefusalLog::Clock::time_point{} + 1h;
  std::vector<std::string> lines;
  auto note = [&](const std::string& label, const std::string& line, std::chrono::milliseconds at) {
    for (auto& l : log.refused(label, line, t0 + at)) lines.push_back(std::move(l));
  };
  for (int i = 0; i < 5000; ++i) note("zalo-a", "a " + std::to_string(i), std::chrono::milliseconds(i));
  note("zalo-b", "b 0", 6s);  // another view has its own count
  note("zalo-a", "a late", 10s);
  note("zalo-a", "a later", 10001ms);
  note("zalo-a", "a last", 25s);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "a 0",
                       "a 1",
                       "b 0",
                       "zalo-a: 4998 more refused in 10 s, the last: a 4999",
                       "a late",
                       "a later",
                       "a last",
                   }));
}
