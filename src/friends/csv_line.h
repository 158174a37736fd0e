#pragma once
// One line of a CSV file as its cells. Shared by every list import that reads
// spreadsheet exports: member lists, phone lists, Facebook group lists.
#include <string>
#include <string_view>
#include <vector>

namespace friends {

// The cells of one line (without its line end), at least one. Only a comma
// outside double quotes separates; a double quote turns quoting on or off and
// is dropped, wherever it stands; inside quotes two double quotes give one.
// Cells are not trimmed; an unclosed quote runs to the end of the line.
std::vector<std::string> split_csv_line(std::string_view line);

// The files we write for spreadsheets hold names that strangers chose; a cell
// that begins with "=", "+", "-", "@", a tab or a CR would be run as a formula.
// Such a cell is written with one leading apostrophe, the spreadsheet's own
// mark for text. A cell that already begins with apostrophes before one of
// those characters gets one more, so that reading it back is exact.
std::string spreadsheet_cell(std::string_view text);

// The reverse, for a cell as split_csv_line gives it: the one apostrophe that
// spreadsheet_cell added is removed; any other cell is kept as it is.
std::string spreadsheet_text(std::string_view cell);

}  // namespace friends
