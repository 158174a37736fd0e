// Every command's decoder fed random argument objects (fixed seed): it never
// crashes and always ends in decoded arguments or an invalid-args text; the
// same objects through the stubbed table get exactly one answer each.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/access.h"
#include "app/commands.h"
#include "commands_fixture.h"

using shell::Json;

namespace {

// With 98 rows this makes up to 196,000 decoder calls, affordable because Gen draws most values
// from its pools instead of building them. A row stops early at its first problem.
constexpr int kCasesPerCommand = 2000;
// Kept far lower than the decoder count because each of these is a routed call with its own
// promise: 98 rows times 40 is 3,920 calls, all sent before the first answer is awaited.
constexpr int kRoutedPerCommand = 40;

// Every choice comes from rng_, so the same seed and the same sequence of calls give the same
// values. Adding or removing a single draw shifts everything after it. One Gen must not be shared
// between threads.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be above zero, since it is the divisor.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  // Joins zero to four pieces, several of them broken or truncated UTF-8, so the result need not
  // be valid text.
  std::string text() {
    static const char* pieces[] = {"", "a", "đ", "Nguyễn", "\xff", "\xc3", "\xe2\x82", "\"", "\\", "\n",
                                   "\x00", "{}", "h:", "p:0901234567", "zalo-", "🙂", "%s", "${x}"};
    std::string s;
    int n = pick(5);
    for (int i = 0; i < n; ++i) {
      const char* p = pieces[pick(static_cast<int>(std::size(pieces)))];
      // Both "" and "\x00" read as empty C strings, so the NUL byte has to be added by hand. It
      // happens at odd positions only: drawing "" twice gives nothing at i = 0 and one NUL at i =
      // 1, a string of length 1.
      s += (p[0] == '\0' && i % 2) ? std::string(1, '\0') : std::string(p);
    }
    return s;
  }

  Json number() {
    switch (pick(9)) {
      case 0:
        return std::numeric_limits<int64_t>::min();
      case 1:
        return std::numeric_limits<int64_t>::max();
      case 2:
        return std::numeric_limits<uint64_t>::max();
      case 3:
        // One above the largest int64_t, so it fits only an unsigned 64-bit value.
        return uint64_t{1} << 63;
      case 4:
        return -1;
      case 5:
        // Runs from -1.0 to 2.0 in steps of a half, so whole numbers stored as floating point turn
        // up beside real fractions.
        return 0.5 * pick(7) - 1.0;
      case 6:
        return pick(2) ? 1e308 : -1e308;
      case 7:
        return static_cast<int64_t>(rng_());
      default:
        return pick(100);
    }
  }

  Json any(int depth = 0) {
    // From depth 3 on only the four scalar kinds remain, which ends the recursion. Callers passing
    // 2 therefore get at most one container, holding scalars.
    int kinds = depth >= 3 ? 4 : 6;
    switch (pick(kinds)) {
      case 0:
        return nullptr;
      case 1:
        return chance(50);
      case 2:
        return number();
      case 3:
        return text();
      case 4: {
        Json a = Json::array();
        for (int i = pick(5); i > 0; --i) a.push_back(any(depth + 1));
        return a;
      }
      default: {
        static const char* keys[] = {"id", "name", "fbId", "url", "phone", "viaGroupId", "joined", "x", ""};
        Json o = Json::object();
        // A key drawn twice overwrites its earlier value, so the object can end up with fewer
        // members than the count drawn.
        for (int i = pick(5); i > 0; --i) o[keys[pick(static_cast<int>(std::size(keys)))]] = any(depth + 1);
        return o;
      }
    }
  }

  // A value that may or may not fit the argument's type, mostly close to it.
  Json fresh_value_for(app::ArgType t) {
    if (chance(35)) return any();
    switch (t) {
      case app::ArgType::Text:
        return text();
      case app::ArgType::Integer:
      case app::ArgType::Unsigned:
      case app::ArgType::Number:
        return number();
      case app::ArgType::Boolean:
        return chance(50);
      case app::ArgType::Any:
      case app::ArgType::Record:
        return chance(50) ? any() : Json::object();
      case app::ArgType::TextList:
      case app::ArgType::IntegerList: {
        Json a = Json::array();
        for (int i = pick(4); i > 0; --i)
          a.push_back(t == app::ArgType::TextList && chance(80) ? Json(text()) : number());
        return a;
      }
      case app::ArgType::Targets: {
        Json a = Json::array();
        for (int i = pick(3); i > 0; --i) {
          if (chance(30)) {
            Json row = Json::array();
            // Zero to six cells, so rows come out empty, short and long.
            for (int k = pick(7); k > 0; --k) row.push_back(chance(70) ? Json(text()) : any(2));
            a.push_back(row);
          } else {
            Json o = {{"id", text()}, {"name", text()}};
            if (chance(30)) o["phone"] = chance(50) ? Json(text()) : any(2);
            if (chance(20)) o.erase(chance(50) ? "id" : "name");
            a.push_back(o);
          }
        }
        return a;
      }
      case app::ArgType::Groups: {
        Json a = Json::array();
        for (int i = pick(3); i > 0; --i) {
          Json o = {{"fbId", text()}, {"name", text()}, {"url", text()}};
          if (chance(30)) o["joined"] = any(2);
          if (chance(20)) o.erase("url");
          a.push_back(chance(20) ? Json::array({text(), text(), text(), any(2)}) : o);
        }
        return a;
      }
    }
    return nullptr;
  }

  // Values come from a pool per type, made once: building JSON is what costs.
  const Json& value_for(app::ArgType t) {
    // Indexed by the enumerator's numeric value: a new ArgType needs a larger pools_ array as well
    // as a case in fresh_value_for.
    auto& pool = pools_[static_cast<size_t>(t)];
    if (pool.empty())
      for (int i = 0; i < kPool; ++i) pool.push_back(fresh_value_for(t));
    // The reference stays valid as long as this Gen does, because a pool is never changed once
    // filled.
    return pool[static_cast<size_t>(pick(kPool))];
  }

  Json args_for(const app::CommandInfo& c) {
    if (chance(3)) return value_for(app::ArgType::Any);  // not even an object
    Json args = Json::object();
    args.get_ref<Json::object_t&>().reserve(c.args.size() + 1);
    // Required and optional keys alike are left out 15% of the time, so missing-key errors occur
    // as well as wrong types.
    for (const auto& a : c.args)
      if (!chance(15)) args[a.key] = value_for(a.type);
    if (chance(20)) args[text()] = value_for(app::ArgType::Any);
    return args;
  }

 private:
  static constexpr int kPool = 512;
  std::mt19937_64 rng_;
  std::array<std::vector<Json>, 11> pools_;
};

// Looks for the text on both sides of the argument's name and leaves the name itself unchecked.
bool is_argument_error(const std::string& text, std::string_view cmd) {
  return text.find("invalid args `") != std::string::npos &&
         text.find("` for command `" + std::string(cmd) + "`: ") != std::string::npos;
}

shell::Caller caller_for(std::string_view cmd) {
  return app::access::is_bridge_command(cmd) ? app_test::zalo_caller() : app_test::ui_caller();
}

}  // namespace

// Each command has its own seed, so a failure repeats whatever thread ran it.
TEST(CommandFuzz, DecodersAnswerArgumentsOrAnErrorText) {
  const auto& rows = app::command_list();
  // Sized before the threads start; each worker writes only the slot of the row it took, so no
  // lock is needed.
  std::vector<std::string> problems(rows.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic increment hands each row to exactly one worker.
    for (size_t i = next++; i < rows.size(); i = next++) {
      const auto& c = rows[i];
      Gen gen(0x5eed'cafe + i);
      const shell::Caller caller = caller_for(c.name);
      int decoded = 0;
      for (int k = 0; k < kCasesPerCommand && problems[i].empty(); ++k) {
        Json args = gen.args_for(c);
        auto bad = app::check_args(c.name, caller, args);
        // A problem text includes the arguments, dumped with bad UTF-8 replaced: a strict dump
        // would throw on such strings, and an exception leaving a worker thread ends the whole
        // program.
        if (!bad)
          ++decoded;
        else if (!is_argument_error(*bad, c.name))
          problems[i] = *bad + "\n" + args.dump(-1, ' ', false, Json::error_handler_t::replace);
      }
      // The generator must reach the command itself too, not only the errors.
      if (problems[i].empty() && decoded == 0) problems[i] = "no case decoded";
    }
  };
  std::vector<std::thread> threads;
  // hardware_concurrency() may return 0 when the count is unknown; the clamp still starts one
  // thread.
  for (unsigned t = 0; t < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(problems[i], "") << rows[i].name;
}

TEST(CommandFuzz, StubbedTableAnswersEachCallOnce) {
  app_test::CommandFixture f(app::Handlers::Stubbed);
  Gen gen(0xfeed'beef);
  struct Call {
    std::string cmd;
    std::optional<std::string> expected_error;
    // Shared with the callback, so an extra answer arriving late still has a live counter to
    // raise.
    std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
    std::future<std::pair<bool, Json>> got;
  };
  std::vector<Call> calls;
  for (const auto& c : app::command_list()) {
    for (int i = 0; i < kRoutedPerCommand; ++i) {
      Json args = gen.args_for(c);
      Call call;
      call.cmd = std::string(c.name);
      // Must come before send_async, which moves args away.
      call.expected_error = app::check_args(c.name, caller_for(c.name), args);
      auto p = std::make_shared<std::promise<std::pair<bool, Json>>>();
      call.got = p->get_future();
      auto counter = call.answers;
      // Only the first answer fills the promise. A second set_value would throw, so later answers
      // are just counted and show up in the final check.
      f.shell.send_async(caller_for(c.name), call.cmd, std::move(args), [p, counter](bool ok, Json v) {
        if (counter->fetch_add(1) == 0) p->set_value({ok, std::move(v)});
      });
      calls.push_back(std::move(call));
    }
  }
  for (auto& call : calls) {
    SCOPED_TRACE(call.cmd);
    ASSERT_EQ(call.got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [ok, v] = call.got.get();
    if (call.expected_error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(v, *call.expected_error);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(v, "stub");
    }
  }
  // Leaves a moment for stray second answers before the counters are read; the waits above end at
  // the first answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& call : calls) EXPECT_EQ(call.answers->load(), 1) << call.cmd;
}
