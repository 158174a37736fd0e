#include "sending/tmpl.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/tz.h"
#include "base/text_unicode.h"

namespace tmpl {
namespace {

// Internal markers between the passes; the template text may hold them too.
constexpr char kVarOpen = '\x01';
constexpr char kVarClose = '\x02';
constexpr char kLitOpen = '\x03';
constexpr char kLitClose = '\x04';

// Position in this table is the variable's index in its marker.
constexpr std::array<std::string_view, 8> kNames = {"name", "date", "time", "weekday",
                                                     "ten",  "ngay", "gio",  "thu"};

// Sunday first, as tz::LocalTime counts.
constexpr std::array<std::string_view, 7> kWeekdays = {"Chủ nhật", "Thứ Hai", "Thứ Ba", "Thứ Tư",
                                                       "Thứ Năm",  "Thứ Sáu", "Thứ Bảy"};

// Longest name in UTF-8 bytes if every code point took four.
constexpr size_t kMaxNameBytes = 7 * 4;

int variable_index(std::string_view inner) {
  std::string_view t = text::trim(inner);
  if (t.empty() || t.size() > kMaxNameBytes) return -1;
  // Lower-casing maps ASCII to ASCII, so any ASCII byte but a letter rules a name out.
  bool ascii = true;
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return -1;
    }
  }
  std::string lower;
  if (ascii) {
    lower.assign(t);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    // Full case mapping: a Kelvin sign lower-cases to "k", so "WEE\u212ADAY" is a name.
    lower = text::to_lower(t);
  }
  for (size_t i = 0; i < kNames.size(); ++i)
    if (lower == kNames[i]) return static_cast<int>(i);
  return -1;
}

// Pass 1: brace pairs that hold only a variable name become markers.
std::string mark_variables(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    size_t open = t.find('{', i);
    if (open == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, open - i));
    size_t next = open + 1;
    while (next < t.size() && t[next] != '{' && t[next] != '}') ++next;
    if (next == t.size() || t[next] == '{') {
      // A later "{" gets its own chance to open a variable.
      out.push_back('{');
      i = open + 1;
      continue;
    }
    std::string_view inner = t.substr(open + 1, next - open - 1);
    int idx = variable_index(inner);
    if (idx >= 0) {
      out.push_back(kVarOpen);
      out.push_back(static_cast<char>('0' + idx));
      out.push_back(kVarClose);
    } else {
      out.push_back('{');
      out.append(inner);
      out.push_back('}');
    }
    i = next + 1;
  }
  return out;
}

// One resolved alternative pair: the bytes [open, close] of the buffer give
// way to the chosen alternative [from, to).
struct Choice {
  size_t open, close, from, to;
};

// Pass 2: pairs are resolved innermost first, leftmost first (in the order of
// their closing braces), one draw per pair that holds a bar. A stack gives the
// same pairs and the same draws as rescanning the buffer after each pair, in
// linear time. Pairs without a bar stay as written.
std::string resolve_alternatives(const std::string& b, runtime::Random& rng) {
  struct Frame {
    size_t open;
    std::vector<size_t> bars;
  };
  std::vector<Frame> stack;
  std::vector<Choice> choices;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    if (c == '{') {
      stack.push_back(Frame{i, {}});
    } else if (c == '|') {
      if (!stack.empty()) stack.back().bars.push_back(i);
    } else if (c == '}' && !stack.empty()) {
      Frame f = std::move(stack.back());
      stack.pop_back();
      if (f.bars.empty()) continue;
      // Bars of nested pairs are gone with them, so these split exactly this pair.
      auto k = static_cast<size_t>(rng.uniform(0, static_cast<int64_t>(f.bars.size())));
      size_t from = k == 0 ? f.open + 1 : f.bars[k - 1] + 1;
      size_t to = k == f.bars.size() ? i : f.bars[k];
      choices.push_back(Choice{f.open, i, from, to});
    }
  }
  if (choices.empty()) return b;
  std::sort(choices.begin(), choices.end(), [](const Choice& x, const Choice& y) { return x.open < y.open; });

  // Copy the buffer, stepping into each chosen alternative and resuming after
  // its pair; choices inside skipped text are passed over.
  std::string out;
  out.reserve(b.size());
  struct Resume {
    size_t end, next;
  };
  std::vector<Resume> resume;
  size_t i = 0, ci = 0;
  for (;;) {
    size_t limit = resume.empty() ? b.size() : resume.back().end;
    if (i >= limit) {
      if (resume.empty()) break;
      i = resume.back().next;
      resume.pop_back();
      continue;
    }
    while (ci < choices.size() && choices[ci].open < i) ++ci;
    if (ci < choices.size() && choices[ci].open == i) {
      resume.push_back(Resume{choices[ci].to, choices[ci].close + 1});
      i = choices[ci].from;
      ++ci;
      continue;
    }
    size_t stop = limit;
    if (ci < choices.size()) stop = std::min(stop, choices[ci].open);
    out.append(b, i, stop - i);
    i = stop;
  }
  return out;
}

// Pass 3: literal-brace stand-ins and variable markers, in one left-to-right
// pass, so an inserted value (a name holding marker bytes) is never rescanned.
std::string fill(const std::string& b, const std::array<std::string_view, 4>& values) {
  std::string out;
  out.reserve(b.size() + 32);
  for (size_t i = 0; i < b.size(); ++i) {
    size_t run = i;
    while (run < b.size() && b[run] != kLitOpen && b[run] != kLitClose && b[run] != kVarOpen) ++run;
    out.append(b, i, run - i);
    if (run == b.size()) break;
    i = run;
    char c = b[i];
    if (c == kLitOpen) {
      out.push_back('{');
    } else if (c == kLitClose) {
      out.push_back('}');
    } else if (c == kVarOpen && i + 2 < b.size() && b[i + 1] >= '0' && b[i + 1] <= '7' && b[i + 2] == kVarClose) {
      out.append(values[static_cast<size_t>(b[i + 1] - '0') % 4]);
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string render(std::string_view text, std::string_view name, runtime::Random& rng,
                   const runtime::Clock& clock) {
  const tz::LocalTime now = tz::at(clock.now());
  const std::string date = fmt::format("{:02}/{:02}/{}", now.day, now.month, now.year);
  const std::string time = fmt::format("{:02}:{:02}", now.hour, now.minute);
  const std::array<std::string_view, 4> values = {name, date, time, kWeekdays[static_cast<size_t>(now.weekday)]};
  return fill(resolve_alternatives(mark_variables(text), rng), values);
}

std::string render(std::string_view text, std::string_view name, runtime::Random& rng) {
  static const runtime::RealClock clock;
  return render(text, name, rng, clock);
}

bool is_dynamic(std::string_view text) {
  return text.find('{') != std::string_view::npos && text.find('}') != std::string_view::npos;
}

}  // namespace tmpl
