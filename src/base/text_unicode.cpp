/*
 * Walks UTF-8 with ICU's macros and converts to UTF-16 only for lower-casing. Lengths are held as
 * int32_t, as ICU expects, so texts must stay under 2 GiB. trim and first_code_points return views
 * into their input, which must outlive them.
 */
#include "base/text_unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace text {

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  // For all-blank text begin already equals end, so the loop is skipped and the view is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string to_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale gives the same result whatever the machine's language; Turkish rules would map
  // "I" to a dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

size_t code_points(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  size_t n = 0;
  for (int32_t i = 0; i < len; ++n) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    (void)c;
  }
  return n;
}

std::string_view first_code_points(std::string_view s, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  for (size_t count = 0; i < len && count < n; ++count) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    (void)c;
  }
  // i lies on a code point boundary: the first two of "Máy" take three bytes.
  return s.substr(0, static_cast<size_t>(i));
}

}  // namespace text
