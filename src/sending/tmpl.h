#pragma once
// The template language of every user-written text that goes out: the
// variables {name} {date} {time} {weekday} (and their twins {ten} {ngay} {gio}
// {thu}, any case, blanks allowed inside the braces) and random alternatives
// {a|b|c}, nested ones resolved innermost first. Local time is UTC+7.
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace tmpl {

// Renders `text` for the recipient `name` (inserted unchanged, never
// interpreted). The clock is read once, so date, time and weekday agree; the
// random source is the caller's own. Never fails.
std::string render(std::string_view text, std::string_view name, runtime::Random& rng,
                   const runtime::Clock& clock);
// Same, on the system clock.
std::string render(std::string_view text, std::string_view name, runtime::Random& rng);

// True when the text holds at least one "{" and one "}", in any order; the
// sender keeps the rendered text beside the stored one only for such texts.
bool is_dynamic(std::string_view text);

}  // namespace tmpl
