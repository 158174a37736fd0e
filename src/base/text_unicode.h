#pragma once
// Unicode-aware helpers for short user-typed texts (UTF-8 in, UTF-8 out).
#include <string>
#include <string_view>

namespace text {

// The text without Unicode white space (the White_Space property: blanks,
// tabs, line breaks, no-break space, ...) at either end. Invalid bytes are
// kept as they are.
std::string_view trim(std::string_view s);

// Full Unicode lower-casing (root locale); invalid bytes become U+FFFD.
std::string to_lower(std::string_view s);

// Number of code points (an invalid byte counts as one).
size_t code_points(std::string_view s);

// The first `n` code points of the text (an invalid byte counts as one).
std::string_view first_code_points(std::string_view s, size_t n);

}  // namespace text
