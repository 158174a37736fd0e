/*
 * Pins down what tmpl::render makes of placeholders, choices and literal braces, and how it draws
 * random picks and forms dates. The fixture's at() renders at a given second on a virtual clock;
 * fixed() builds on it and demands that no random number was drawn, while outcomes() gathers the
 * results of many seeded renders. ScriptedRandom steers the picks and records the ranges asked
 * for, which makes the order of resolution visible. A last test covers is_dynamic, which needs
 * neither clock nor random source.
 */
#include "sending/tmpl.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"

namespace {

// 2025-03-05 18:30:00 UTC = 2025-03-06 01:30 at UTC+7, a Thursday.
constexpr int64_t kThursdayEarly = 1741199400;

// Hands out scripted picks and records every range asked for.
class ScriptedRandom final : public runtime::Random {
 public:
  explicit ScriptedRandom(std::vector<int64_t> picks) : picks_(std::move(picks)) {}
  // Once the script runs out, the lowest value is returned, which selects the first alternative.
  // Picks are clamped to the range, so a scripted 5 for the range 0 to 1 gives 1.
  int64_t uniform(int64_t lo, int64_t hi) override {
    asked.emplace_back(lo, hi);
    int64_t v = next_ < picks_.size() ? picks_[next_++] : lo;
    return std::clamp(v, lo, hi);
  }
  std::vector<std::pair<int64_t, int64_t>> asked;

 private:
  std::vector<int64_t> picks_;
  size_t next_ = 0;
};

class TmplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the process in a zone far from UTC+7, so a renderer using local time would be caught:
    // kThursdayEarly is still the afternoon of March 5 in New York.
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  std::string at(std::string_view text, std::string_view name, int64_t secs, runtime::Random& rng) {
    // The clock takes milliseconds, while the tests give seconds.
    runtime::VirtualClock clock(secs * 1000);
    return tmpl::render(text, name, rng, clock);
  }
  std::string fixed(std::string_view text, std::string_view name = "Lan") {
    ScriptedRandom rng({});
    std::string out = at(text, name, kThursdayEarly, rng);
    // An empty record proves that the text was handled without any draw, which a matching output
    // alone would not show.
    EXPECT_TRUE(rng.asked.empty()) << "no draw expected for " << text;
    return out;
  }
  // Every output that many renders with a seeded source produce.
  std::set<std::string> outcomes(std::string_view text, std::string_view name = "Lan") {
    // One source serves all 400 renders, so its state moves on; seeding anew for each would repeat
    // a single outcome.
    runtime::SeededRandom rng(7);
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i) seen.insert(at(text, name, kThursdayEarly, rng));
    return seen;
  }
};

struct Fixed {
  const char* text;
  const char* want;
};

TEST_F(TmplTest, TextsWithoutChoices) {
  // Only innermost pairs resolve: in "{{{name}" the two outer braces never close and stay, giving
  // "{{Lan". Some literals are split after a hex escape because the escape would otherwise swallow
  // a following hex digit, as in "\x01" "0".
  const Fixed cases[] = {
      {"", ""},
      {"Chúc bạn một ngày vui", "Chúc bạn một ngày vui"},
      {"{name}", "Lan"},
      {"{ Ten }", "Lan"},
      {"{TEN}", "Lan"},
      {"{NaMe}", "Lan"},
      {"{tên}", "{tên}"},  // the diacritic makes it no name
      {"{{name}}", "{Lan}"},
      {"{x}", "{x}"},
      {"{}", "{}"},
      {"{ }", "{ }"},
      {"{", "{"},
      {"}", "}"},
      {"a } b { c", "a } b { c"},
      {"{Dear name}", "{Dear name}"},
      {"{\xC2\xA0name\t}", "Lan"},           // no-break space and tab trimmed
      {"{\xE2\x80\x83ten\xE3\x80\x80}", "Lan"},  // em space, ideographic space
      {"{WEE\xE2\x84\xAA" "DAY}", "Thứ Năm"},  // Kelvin sign lower-cases to k
      {"{date} {time} {weekday}", "06/03/2025 01:30 Thứ Năm"},
      {"{ngay} {gio} {thu}", "06/03/2025 01:30 Thứ Năm"},
      {"a|b", "a|b"},
      {"{a{b}", "{a{b}"},
      {"{name", "{name"},
      {"name}", "name}"},
      {"{{{name}", "{{Lan"},
      {"}{name}{", "}Lan{"},
      // Marker stand-ins typed into the text itself.
      {"\x03x\x04", "{x}"},
      {"\x03" "a|b\x04", "{a|b}"},  // stand-ins are no braces, so no choice
      {"\x01" "0\x02", "Lan"},
      {"\x01" "3\x02", "Thứ Năm"},
      {"\x01" "8\x02", "\x01" "8\x02"},
      {"\x01" "0", "\x01" "0"},
      // No backslash escape in this language.
      {"\\{x\\}", "\\{x\\}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.text), c.want) << c.text;
}

TEST_F(TmplTest, NameIsInsertedUnchangedAndNeverInterpreted) {
  struct Case {
    const char* text;
    const char* name;
    const char* want;
  } cases[] = {
      {"Chào {name}!", "", "Chào !"},
      {"Chào {name}!", " Lan ", "Chào  Lan !"},
      {"Chào {ten}", "{a|b} {date}", "Chào {a|b} {date}"},
      {"{name}", "Nguyễn Thị Lan", "Nguyễn Thị Lan"},
      // Marker bytes inside the name stay as they are: values are not rescanned.
      {"{name} {date}", "\x01" "1\x02", "\x01" "1\x02 06/03/2025"},
      {"{name}", "\x03x\x04", "\x03x\x04"},
      {"{name}{time}", "\x01", "\x01" "01:30"},
  };
  // fixed() also checks for draws here, so the bar in the name "{a|b} {date}" must not count as a
  // choice.
  for (const auto& c : cases) EXPECT_EQ(fixed(c.text, c.name), c.want) << c.text << " / " << c.name;
}

TEST_F(TmplTest, ChoicesGiveOnlyTheirAlternatives) {
  using S = std::set<std::string>;
  // A placeholder only counts when it fills its own braces, so "{name|x}" offers the word "name".
  // In "{a|{b}" the closing brace belongs to the inner pair, which leaves the outer one open and
  // its bar plain text.
  const std::pair<const char*, S> cases[] = {
      {"{Chào|Hi} {name}", S{"Chào Lan", "Hi Lan"}},
      {"{{name}|bạn}", S{"Lan", "bạn"}},
      {"{name|x}", S{"name", "x"}},
      {"{a|}", S{"a", ""}},
      {"{|}", S{""}},
      {"{ a | b }", S{" a ", " b "}},
      {"{Chào {name}|Hi {ten}}", S{"Chào Lan", "Hi Lan"}},
      {"{a|{b|c}}", S{"a", "b", "c"}},
      {"{a|{x}}", S{"a", "{x}"}},
      {"{x{y}|z}", S{"x{y}", "z"}},
      {"{a{b|c}", S{"{ab", "{ac"}},
      {"{a|{b}", S{"{a|{b}"}},
      {"{x|y}{1|2}", S{"x1", "x2", "y1", "y2"}},
      {"{a|b|c|d}", S{"a", "b", "c", "d"}},
      {"}{a|b}{", S{"}a{", "}b{"}},
      {"\\{a|b\\}", S{"\\a", "\\b\\"}},  // no backslash escape
      {"\x01{0|0}\x02", S{"Lan"}},  // a marker formed by the chosen alternative
      {"{{a|b}|{c|d}}", S{"a", "b", "c", "d"}},
      {"{date|{weekday}}", S{"date", "Thứ Năm"}},
  };
  // Comparing whole sets catches a missing alternative as well as one that should not appear.
  for (const auto& [text, want] : cases) EXPECT_EQ(outcomes(text), want) << text;
}

TEST_F(TmplTest, PairsResolveInnermostFirstLeftmostFirst) {
  struct Case {
    const char* text;
    std::vector<int64_t> picks;
    const char* want;
    // The expected ranges in order of drawing; a choice of three alternatives asks for 0 to 2.
    std::vector<std::pair<int64_t, int64_t>> asked;
  } cases[] = {
      {"{a|b} {c|d|e}", {1, 2}, "b e", {{0, 1}, {0, 2}}},
      {"{a|{b|c}}", {1, 1}, "c", {{0, 1}, {0, 1}}},  // inner draw first
      {"{a|{b|c}}", {1, 0}, "a", {{0, 1}, {0, 1}}},  // the inner draw happens anyway
      {"{{a|b|c}|d} {e|f}", {2, 0, 1}, "c f", {{0, 2}, {0, 1}, {0, 1}}},
      {"{x} {y|z}", {1}, "{x} z", {{0, 1}}},  // literal pairs draw nothing
  };
  // Traced for "{{a|b|c}|d} {e|f}" with picks 2, 0, 1: the inner choice gives "c", the outer then
  // takes its first alternative, that same "c", and the last pair gives "f".
  for (const auto& c : cases) {
    ScriptedRandom rng(c.picks);
    EXPECT_EQ(at(c.text, "Lan", kThursdayEarly, rng), c.want) << c.text;
    EXPECT_EQ(rng.asked, c.asked) << c.text;
  }
}

TEST_F(TmplTest, NestedChoiceIsNotFlattened) {
  runtime::SeededRandom rng(2025);
  std::map<std::string, int> n;
  const int runs = 8000;
  for (int i = 0; i < runs; ++i) ++n[at("{a|{b|c}}", "", kThursdayEarly, rng)];
  // Nesting gives "a" half of the runs, 4000, and the others 2000 each. Three equal alternatives
  // would give about 2667 each, well outside the margin of 250, while chance alone strays by some
  // 45 at one standard deviation.
  EXPECT_NEAR(n["a"], runs / 2, 250);
  EXPECT_NEAR(n["b"], runs / 4, 250);
  EXPECT_NEAR(n["c"], runs / 4, 250);
}

TEST_F(TmplTest, SameTextAndSeedGiveSameOutput) {
  const char* text = "{Chào|Xin chào|Hi} {name}, {hôm nay|ngày} {date} {là|đúng là} {weekday}. "
                     "{{Chúc|Mong} {bạn|anh chị} {vui|khỏe}|Cảm ơn {ten}}!";
  std::set<std::string> distinct;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    runtime::SeededRandom a(seed), b(seed);
    std::string x = at(text, "Lan", kThursdayEarly, a);
    EXPECT_EQ(x, at(text, "Lan", kThursdayEarly, b)) << seed;
    distinct.insert(x);
  }
  // Without this, a renderer that ignored its random source would pass the comparison above.
  EXPECT_GT(distinct.size(), 1u);
}

TEST_F(TmplTest, WeekdayNamesAtUtcPlus7) {
  // 12:00 UTC is 19:00 at UTC+7; 2025-03-03 is a Monday.
  constexpr int64_t kMondayNoonUtc = 1741003200;
  // The number is the length in UTF-8 bytes. "Thứ Hai" has seven letters and blanks, one of them
  // three bytes long, which makes 9; a name spelled with separate combining marks would differ.
  const std::pair<const char*, size_t> week[] = {
      {"Thứ Hai", 9}, {"Thứ Ba", 8}, {"Thứ Tư", 9}, {"Thứ Năm", 10},
      {"Thứ Sáu", 10}, {"Thứ Bảy", 11}, {"Chủ nhật", 12},
  };
  // Steps of 86400 seconds from noon land on seven consecutive days, as UTC+7 has no clock
  // changes.
  for (int d = 0; d < 7; ++d) {
    ScriptedRandom rng({});
    std::string got = at("{weekday}", "", kMondayNoonUtc + d * 86400, rng);
    EXPECT_EQ(got, week[d].first) << d;
    EXPECT_EQ(got.size(), week[d].second) << d;
    EXPECT_EQ(at("{thu}", "", kMondayNoonUtc + d * 86400, rng), got);
  }
}

TEST_F(TmplTest, LocalDayTurnsAt17Utc) {
  // The first two cases lie one second apart, and date, time and weekday must all turn over
  // together.
  const struct {
    int64_t secs;
    const char* want;
  } cases[] = {
      {1741193999, "05/03/2025 23:59 Thứ Tư"},  // 16:59:59 UTC
      {1741194000, "06/03/2025 00:00 Thứ Năm"},  // 17:00:00 UTC
      {1735664400, "01/01/2025 00:00 Thứ Tư"},   // new year at UTC+7
      {1741224300, "06/03/2025 08:25 Thứ Năm"},  // minutes and hours with a leading zero
  };
  for (const auto& c : cases) {
    ScriptedRandom rng({});
    EXPECT_EQ(at("{date} {time} {weekday}", "", c.secs, rng), c.want) << c.secs;
  }
}

TEST_F(TmplTest, SystemClockFormsAgreeWithEachOther) {
  runtime::SeededRandom rng(1);
  // Without a clock argument the current time is used, so only the shape can be checked: ten
  // characters with slashes after day and month.
  std::string a = tmpl::render("{date}", "", rng);
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[2], '/');
  EXPECT_EQ(a[5], '/');
  // Both alternatives of "{|}" are empty, so the result is the same whatever is drawn.
  EXPECT_EQ(tmpl::render("x{|}y", "", rng), "xy");
}

TEST(TmplIsDynamic, LooksOnlyForBothBraces) {
  // The order of the braces does not matter, as "}{" shows. True does not mean that rendering
  // changes the text: "{x}" counts as dynamic yet renders to itself.
  const std::pair<const char*, bool> cases[] = {
      {"", false}, {"abc", false}, {"{", false},  {"}", false}, {"{{", false},
      {"{x}", true}, {"}{", true},  {"a } b { c", true}, {"{name}", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tmpl::is_dynamic(text), want) << text;
}

}  // namespace
