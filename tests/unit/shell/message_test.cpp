#include <atomic>
#include <condition_variable>
#include <deque>
#include <numeric>
#include <string>
#include <thread>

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

// A page's own scripts and its frames can post into the view's channel but
// never learn the view's token: a text that does not begin with it is
// refused before it is parsed, whatever its size or shape.
TEST(Message, APageMessageMustBeginWithItsViewToken) {
  const std::string token = "0f3a9c2e7b1d4e5f8a6b0c9d2e1f3a4b";
  const auto limits = shell::page_limits(token, nullptr);
  const std::string event = R"({"cmd":"bridge_event","args":{"kind":"k","token":")" + token + R"("}})";
  EXPECT_EQ(refusal(token + event, limits).substr(0, 21), "accepted bridge_event");
  EXPECT_EQ(refusal(token + R"({"cmd":"echo"})", limits), "accepted echo {}");
  for (const std::string& bad : std::vector<std::string>{
           event,                                   // the token only among the arguments
           " " + token + event,                     // not in front
           token.substr(0, 31) + event,             // one character short
           "1f3a9c2e7b1d4e5f8a6b0c9d2e1f3a4b" + event,  // another view's
           token.substr(0, 20),                     // shorter than the token
           std::string(),
           R"({"cmd":"list_accounts","args":{}})",
           std::string(100000, '[') + std::string(100000, ']'),
           std::string(shell::kPageMessageBytes + 10, 'x'),
       })
    EXPECT_EQ(refusal(bad, limits), "message without its view token") << bad.substr(0, 80);
  // Behind the token: the size cap (of the message after it), the nesting
  // limit and the JSON itself.
  EXPECT_EQ(refusal(token + std::string(shell::kPageMessageBytes, ' '), limits), "malformed message");
  EXPECT_EQ(refusal(token + std::string(shell::kPageMessageBytes + 1, ' '), limits).substr(0, 11), "message of ");
  EXPECT_EQ(refusal(token + nested(100000), limits), "message nested deeper than 32 levels");
  EXPECT_EQ(refusal(token + token + event, limits), "malformed message");
  // The ui view has no token and nothing in front.
  EXPECT_EQ(refusal(R"({"cmd":"echo","args":{"p":1}})", shell::ui_limits()), R"(accepted echo {"p":1})");
  EXPECT_EQ(refusal(token + R"({"cmd":"echo"})", shell::ui_limits()), "malformed message");
}

// The tree is built by appending members, so a wide object keeps its order
// and every value, and a key repeated far into it is still found.
TEST(Message, AWideObjectKeepsItsMembersAndItsRepeats) {
  std::string members;
  for (int i = 0; i < 7398; ++i) members += fmt::format(R"({}"k{}":[{},{{"v":"{}"}}])", i ? "," : "", i, i, i);
  auto wide = shell::parse_message(R"({"cmd":"bridge_result","args":{"data":{)" + members + "}}}", shell::ui_limits());
  ASSERT_TRUE(std::holds_alternative<shell::Message>(wide));
  const Json& data = std::get<shell::Message>(wide).args["data"];
  ASSERT_EQ(data.size(), 7398u);
  int i = 0;
  for (const auto& [k, v] : data.items()) {
    ASSERT_EQ(k, fmt::format("k{}", i));
    ASSERT_EQ(v, (Json{i, {{"v", std::to_string(i)}}}));
    ++i;
  }
  EXPECT_EQ(refusal(R"({"cmd":"bridge_result","args":{"data":{)" + members + R"(,"k7000":1}}})"),
            "invalid args `data` for command `bridge_result`: duplicate field `k7000`");
  // Values of every kind, as the tree's own parser reads them.
  const char* kinds = R"({"cmd":"x","args":{"a":null,"b":true,"c":-3,"d":18446744073709551615,"e":1.5,"f":"\u00e9",)"
                      R"("g":[],"h":{},"i":[[1],{"j":[null]}]}})";
  auto got = shell::parse_message(kinds, shell::ui_limits());
  ASSERT_TRUE(std::holds_alternative<shell::Message>(got));
  EXPECT_EQ(std::get<shell::Message>(got).args, Json::parse(kinds)["args"]);
  EXPECT_EQ(std::get<shell::Message>(got).args.dump(), Json::parse(kinds)["args"].dump());
}

namespace {

// A UI thread of its own: what the inbox posts runs here, in order.
class UiLoop {
 public:
  UiLoop() : thread_([this] { run(); }) {}
  ~UiLoop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      fns_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !fns_.empty(); });
      if (fns_.empty()) return;
      auto fn = std::move(fns_.front());
      fns_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> fns_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// The inbox reads a page's messages on its own thread, in the order they
// came, and hands each command to the handler on the UI thread.
TEST(Message, ThePageInboxReadsOffTheUiThreadAndKeepsTheOrder) {
  const std::string token = "0f3a9c2e7b1d4e5f8a6b0c9d2e1f3a4b";
  UiLoop ui;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<std::string> refused;
  bool off_ui = true;
  shell::CommandHandler h = [&](const shell::Caller& c, const std::string&, Json args, shell::Reply reply) {
    {
      std::lock_guard lk(mu);
      off_ui = off_ui && std::this_thread::get_id() == ui.id() && c.label == "zalo-a";
      order.push_back(args["n"].get<int>());
    }
    reply(true, nullptr);
  };
  auto keep = [&](bool ok, Json v) {
    std::lock_guard lk(mu);
    if (!ok) refused.push_back(v.get<std::string>());
    cv.notify_all();
  };
  {
    shell::PageInbox inbox([&](std::function<void()> fn) { ui.post(std::move(fn)); });
    const shell::Caller page{"zalo-a", "https://chat.zalo.me/"};
    const std::string big(1 << 20, 'x');
    for (int n = 0; n < 50; ++n) {
      // Big and small ones mixed: the big are not overtaken.
      const std::string pad = n % 10 == 0 ? big : "";
      inbox.take(h, page, token + fmt::format(R"({{"cmd":"e","args":{{"n":{},"p":"{}"}}}})", n, pad),
                 shell::page_limits(token, nullptr), keep);
    }
    // Dropped at once, before anything is queued.
    inbox.take(h, page, R"({"cmd":"e","args":{"n":-1}})", shell::page_limits(token, nullptr), keep);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(refused, std::vector<std::string>{"message without its view token"});
    }
    inbox.take(h, page, token + "[", shell::page_limits(token, nullptr), keep);
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(120), [&] { return order.size() == 50 && refused.size() == 2; }));
    EXPECT_EQ(refused.back(), "malformed message");
  }
  std::vector<int> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
  EXPECT_TRUE(off_ui);
}

// Texts taken and not yet handed on are bounded in bytes: beyond the bound
// a text is refused, not kept; an oversized one is refused at once.
TEST(Message, ThePageInboxRefusesWhatWouldWaitBeyondItsBound) {
  const std::string token = "0f3a9c2e7b1d4e5f8a6b0c9d2e1f3a4b";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::function<void()>> posted;
  std::vector<std::string> refused;
  shell::CommandHandler h = [](const shell::Caller&, const std::string&, Json, shell::Reply reply) {
    reply(true, nullptr);
  };
  auto keep = [&](bool ok, Json v) {
    std::lock_guard lk(mu);
    if (!ok) refused.push_back(v.get<std::string>());
  };
  auto text = [&](size_t pad) { return token + R"({"cmd":"e","args":{"p":")" + std::string(pad, 'x') + "\"}}"; };
  const size_t one = text(40).size();
  auto limits = shell::page_limits(token, nullptr);
  limits.max_bytes = 200;
  // The UI thread is held: the first text stays counted until it is handed on.
  shell::PageInbox inbox(
      [&](std::function<void()> fn) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        posted.push_back(std::move(fn));
        cv.notify_all();
      },
      one + one / 2);
  const shell::Caller page{"zalo-a", "https://chat.zalo.me/"};
  inbox.take(h, page, text(40), limits, keep);
  inbox.take(h, page, text(40), limits, keep);
  inbox.take(h, page, text(300), limits, keep);
  {
    std::unique_lock lk(mu);
    EXPECT_EQ(refused, (std::vector<std::string>{fmt::format("{} bytes of messages wait to be read already", one),
                                                 "message of 327 bytes is over the limit of 200 bytes"}));
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return posted.size() == 1; }));
  }
  // Handed on: room again (once the inbox's thread has counted it out).
  for (int i = 0; i < 300; ++i) {
    inbox.take(h, page, text(40), limits, keep);
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return posted.size() == 2; })) break;
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(posted.size(), 2u);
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
