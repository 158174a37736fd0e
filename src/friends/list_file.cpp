/*
 * Loads a file picked by the user into memory under the size cap, repairs its bytes into valid
 * UTF-8 and cuts text into lines. read_list_file ends in decode_text, so the CSV parsers start
 * from well-formed text without leading byte order marks. The line helpers copy nothing:
 * text_lines returns views into its argument, which must outlive them.
 */
#include "friends/list_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "base/text_unicode.h"

namespace friends {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string read_error(int code) { return fmt::format("đọc file: {}", std::strerror(code)); }

}  // namespace

Result<std::string> read_list_file(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return err(read_error(errno));
  struct stat st {};
  if (::fstat(::fileno(f.get()), &st) != 0) return err(read_error(errno));
  // On POSIX systems a directory can be opened for reading, so it is turned away here and not by a
  // failed read later.
  if (S_ISDIR(st.st_mode)) return err(read_error(EISDIR));
  const std::string too_big = fmt::format("đọc file: file quá lớn (hơn {} MB)", kListMaxBytes >> 20);
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > kListMaxBytes) return err(too_big);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    bytes.append(buf, n);
    // A file that grows while it is read (a pipe, a log) stops at the cap too.
    if (bytes.size() > kListMaxBytes) return err(too_big);
    // A short read means end of file or an error; ferror after the loop tells the two apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return err(read_error(errno ? errno : EIO));
  return decode_text(bytes);
}

std::string decode_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto len = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence and sets c negative for a malformed one, so start to i is
    // exactly the bytes to copy: "a\xFFb" keeps both letters around one U+FFFD.
    U8_NEXT(p, i, len, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  size_t skip = 0;
  while (std::string_view(out).substr(skip).starts_with(kBom)) skip += kBom.size();
  return out.substr(skip);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb" gives "a" and "b", and "a\n" gives "a" alone, since nothing is left after the line
  // feed.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

bool blank(std::string_view line) { return text::trim(line).empty(); }

bool separator_hint(std::string_view line) {
  line = text::trim(line);
  if (line.size() < 4) return false;
  std::string head(line.substr(0, 4));
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return head == "sep=";
}

}  // namespace friends
