/*
 * Decides from an error's text alone whether the user has to act: own_words drops the lines that
 * quote the page, then needs_user looks for six lower-case phrases in the lower-cased rest.
 */
#include "facebook/needs_user.h"

#include <array>
#include <string>

#include "base/text_unicode.h"

namespace facebook {

namespace {

constexpr std::string_view kPageQuote = "• Facebook hiện:";

// The text without the lines that quote the page.
std::string own_words(std::string_view error) {
  std::string out;
  while (!error.empty()) {
    const size_t nl = error.find('\n');
    std::string_view line = error.substr(0, nl);
    // Without a newline the line above took the whole rest, and the empty view set here ends the
    // loop.
    error = nl == std::string_view::npos ? std::string_view{} : error.substr(nl + 1);
    if (text::trim(line).starts_with(kPageQuote)) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

}  // namespace

bool needs_user(std::string_view error) {
  static constexpr std::array<std::string_view, 6> kPhrases = {
      "xác minh", "đăng nhập", "checkpoint", "bị chặn", "không được đăng", "chuyển hồ sơ"};
  const std::string lower = text::to_lower(own_words(error));
  for (auto p : kPhrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace facebook
