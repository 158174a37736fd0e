#pragma once
// Reading a list file picked by the user (member lists, phone lists): the
// whole file as UTF-8 text, refused above a size cap before it is read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace friends {

// Larger files are no list a person picks by hand; they are refused before
// anything is read into memory.
inline constexpr uint64_t kListMaxBytes = 16ull << 20;

// The decoded text of the file (see decode_text); a failure reads
// "đọc file: " and the reason.
Result<std::string> read_list_file(const std::string& path);

// UTF-8 with every invalid sequence replaced by U+FFFD, without the byte
// order marks at its very start.
std::string decode_text(std::string_view bytes);

// The lines between line feeds, each without a carriage return right before
// its line feed; a last line without one counts.
std::vector<std::string_view> text_lines(std::string_view text);

// Empty or Unicode white space only.
bool blank(std::string_view line);

// A first line that names the separator ("sep=;" as spreadsheets write it),
// whatever case and leading blanks.
bool separator_hint(std::string_view line);

}  // namespace friends
