#pragma once
// Standard base64 (RFC 4648, with padding), as images cross the page bridge
// and minisign writes its keys and signatures.
#include <optional>
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);
// Whitespace (space, CR, LF) between groups is skipped; anything else that is
// not base64 is refused.
std::optional<std::string> decode(std::string_view text);

}  // namespace base64
