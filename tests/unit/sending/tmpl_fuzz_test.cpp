// Random bytes and random brace structures through the renderer: no crash, no
// hang, valid UTF-8 out for valid UTF-8 in, and the same output as a direct
// (slow) rendering that rescans the text after every pair.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "base/text_unicode.h"
#include "sending/tmpl.h"

namespace {

// The lead byte decides n, the number of continuation bytes, and gives the top bits of cp. Bytes
// 80 to C1 and F5 to FF cannot start a character and are refused.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, which must be a valid index. A text ending in E1
    // BA has n = 2 but only one byte left, so it fails here before anything is read past the end.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: E0 9F BF decodes to
    // 7FF, which fits in two bytes. Two-byte forms need no such test, since the lowest lead, C2,
    // already gives 80.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// The rendering rules applied literally: pass 1 by brace pairs, pass 2 by
// rescanning from the start after every pair, pass 3 by index.
std::string reference_render(std::string_view t, std::string_view name, runtime::Random& rng,
                             const std::string& date, const std::string& time, const std::string& weekday) {
  // The second four repeat the first four in the same order, so index modulo 4 picks the value:
  // "ngay" is 5, and 5 % 4 = 1 is the date.
  static const char* names[] = {"name", "date", "time", "weekday", "ten", "ngay", "gio", "thu"};
  std::string b;
  size_t i = 0;
  while (i < t.size()) {
    size_t open = t.find('{', i);
    if (open == std::string_view::npos) {
      b.append(t.substr(i));
      break;
    }
    b.append(t.substr(i, open - i));
    size_t next = t.find_first_of("{}", open + 1);
    // Only a brace whose next brace is a closing one forms a pair here. In "{{name}" the first
    // brace is copied as text, and the scan restarts right behind it to find the second.
    if (next == std::string_view::npos || t[next] == '{') {
      b += '{';
      i = open + 1;
      continue;
    }
    std::string_view inner = t.substr(open + 1, next - open - 1);
    // Trimming and lower-casing serve the lookup only; an unknown word goes back with its own case
    // and blanks.
    std::string lower = text::to_lower(text::trim(inner));
    int idx = -1;
    for (int k = 0; k < 8; ++k)
      if (lower == names[k]) idx = k;
    // A name becomes a three-byte marker instead of its value, so braces or bars inside the value
    // never reach the choice pass.
    if (idx >= 0)
      b += std::string("\x01") + char('0' + idx) + "\x02";
    else
      b += "{" + std::string(inner) + "}";
    i = next + 1;
  }
  // Each round takes the first closing brace with an opening one before it, and the nearest such
  // opening one: the innermost pair, leftmost first. The replacement holds no braces, so every
  // round removes a pair and the loop ends.
  for (;;) {
    size_t last = std::string::npos, close = std::string::npos;
    for (size_t k = 0; k < b.size(); ++k) {
      if (b[k] == '{') last = k;
      if (b[k] == '}' && last != std::string::npos) {
        close = k;
        break;
      }
    }
    if (close == std::string::npos) break;
    std::string inner = b.substr(last + 1, close - last - 1);
    std::string repl;
    if (inner.find('|') != std::string::npos) {
      // Starting with one empty alternative makes "a|" split into "a" and "", and "|" into two
      // empty ones.
      std::vector<std::string> alts{""};
      for (char c : inner) {
        if (c == '|')
          alts.emplace_back();
        else
          alts.back() += c;
      }
      repl = alts[static_cast<size_t>(rng.uniform(0, static_cast<int64_t>(alts.size()) - 1))];
    } else {
      // A pair without a bar is literal. Its braces are parked as bytes 3 and 4, or the next
      // rescan would find the same pair again.
      repl = "\x03" + inner + "\x04";
    }
    b = b.substr(0, last) + repl + b.substr(close + 1);
  }
  // Runs after all choices are settled. Bytes 3 and 4 that were in the text from the start turn
  // into braces as well.
  for (char& c : b) {
    if (c == '\x03') c = '{';
    if (c == '\x04') c = '}';
  }
  const std::string values[] = {std::string(name), date, time, weekday};
  for (int k = 0; k < 8; ++k) {
    std::string marker = std::string("\x01") + char('0' + k) + "\x02";
    // The search continues behind the inserted value, so a value holding its own marker could not
    // keep the loop running.
    for (size_t p = b.find(marker); p != std::string::npos; p = b.find(marker, p + values[k % 4].size()))
      b.replace(p, 3, values[k % 4]);
  }
  return b;
}

// The date, time and weekday strings handed to reference_render spell out this instant at UTC+7
// and have to change with it.
constexpr int64_t kNowMs = 1741199400LL * 1000;  // 06/03/2025 01:30, Thứ Năm

// Repeated entries make braces and bars frequent enough to nest. Each piece is valid UTF-8 by
// itself, so any sequence of them is too. The length counts pieces, not bytes.
std::string random_structure(runtime::Random& g, size_t pieces) {
  static const char* alphabet[] = {"{", "{", "{", "}", "}", "}", "|", "|", "a", "bc", " ", "\t", "name", "TEN",
                                   " Thu ", "\xC2\xA0ngay", "Gio", "weekday", "date", "ế", "Chào", "\x01", "\x02",
                                   "\x03", "\x04", "0", "3", "7", "8", "\xF0\x9F\x98\x80"};
  std::string s;
  for (size_t i = 0; i < pieces; ++i)
    s += alphabet[g.uniform(0, static_cast<int64_t>(std::size(alphabet)) - 1)];
  return s;
}

TEST(TmplFuzz, BraceStructuresMatchTheDirectRendering) {
  runtime::SeededRandom gen(20250306);
  runtime::VirtualClock clock(kNowMs);
  // Some names contain braces and bars, which must come out as plain text.
  const char* names[] = {"Lan", "{a|b}", "Nguyễn {ten}", "|", "x}"};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text = random_structure(gen, static_cast<size_t>(gen.uniform(0, 60)));
    std::string name = names[iter % 5];
    uint64_t seed = static_cast<uint64_t>(iter) * 7919 + 1;
    // Two sources with one seed give both renderers the same picks, as long as they draw in the
    // same order with the same ranges.
    runtime::SeededRandom a(seed), b(seed);
    std::string got = tmpl::render(text, name, a, clock);
    std::string want = reference_render(text, name, b, "06/03/2025", "01:30", "Thứ Năm");
    ASSERT_EQ(got, want) << "text: " << text << " name: " << name;
    ASSERT_TRUE(valid_utf8(got)) << text;
    // Same number of draws: both sources are in the same state afterwards.
    ASSERT_EQ(a.uniform(0, 1'000'000), b.uniform(0, 1'000'000)) << text;
  }
}

TEST(TmplFuzz, RandomBytesNeverBreakTheRenderer) {
  runtime::SeededRandom gen(99);
  runtime::VirtualClock clock(kNowMs);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text(static_cast<size_t>(gen.uniform(0, 300)), '\0');
    for (char& c : text) {
      // Braces and bars often, any byte otherwise.
      int64_t r = gen.uniform(0, 9);
      // Three of ten values of r give a brace or bar; the rest draw any byte, which mostly yields
      // invalid UTF-8.
      c = r == 0 ? '{' : r == 1 ? '}' : r == 2 ? '|' : static_cast<char>(gen.uniform(0, 255));
    }
    std::string name(static_cast<size_t>(gen.uniform(0, 8)), '\0');
    for (char& c : name) c = static_cast<char>(gen.uniform(0, 255));
    runtime::SeededRandom rng(static_cast<uint64_t>(iter));
    std::string out = tmpl::render(text, name, rng, clock);
    // Valid output is only demanded when both text and name are valid, since bytes of either can
    // be copied through.
    if (valid_utf8(text) && valid_utf8(name)) ASSERT_TRUE(valid_utf8(out)) << text;
    runtime::SeededRandom again(static_cast<uint64_t>(iter));
    ASSERT_EQ(out, tmpl::render(text, name, again, clock));
  }
}

TEST(TmplFuzz, ValidTextStaysValid) {
  runtime::SeededRandom gen(4242);
  runtime::VirtualClock clock(kNowMs);
  for (int iter = 0; iter < 2000; ++iter) {
    // Valid input by construction, up to 200 pieces long, so the output check applies on every
    // round.
    std::string text = random_structure(gen, static_cast<size_t>(gen.uniform(0, 200)));
    runtime::SeededRandom rng(static_cast<uint64_t>(iter));
    std::string out = tmpl::render(text, "Trần Văn Bình", rng, clock);
    ASSERT_TRUE(valid_utf8(out)) << text;
  }
}

TEST(TmplFuzz, DeepAndLongTextsFinish) {
  runtime::SeededRandom rng(1);
  runtime::VirtualClock clock(kNowMs);
  const size_t depth = 100000;
  // Deep nesting of choices, of literal pairs, and a long run of unclosed braces.
  std::string nested_choice, nested_literal, unclosed(depth, '{');
  // At depth 2 this builds "{a|{a|x}}". Each level picks "a" or the result from inside, so a
  // single letter remains however deep it goes.
  for (size_t i = 0; i < depth; ++i) nested_choice += "{a|";
  nested_choice += "x";
  nested_choice += std::string(depth, '}');
  nested_literal = std::string(depth, '{') + "x" + std::string(depth, '}');
  std::string out = tmpl::render(nested_choice, "", rng, clock);
  EXPECT_TRUE(out == "a" || out == "x");
  EXPECT_EQ(tmpl::render(nested_literal, "", rng, clock), nested_literal);
  EXPECT_EQ(tmpl::render(unclosed, "", rng, clock), unclosed);
  std::string many;
  // "name|ten" as a whole is no placeholder, so each pair is a choice between two plain words of 4
  // and 3 bytes. That bounds the total between 300000 and 400000.
  for (size_t i = 0; i < depth; ++i) many += "{name|ten}";
  // Each pair gives the word name or ten.
  size_t n = tmpl::render(many, "", rng, clock).size();
  EXPECT_GE(n, depth * 3);
  EXPECT_LE(n, depth * 4);
}

}  // namespace
