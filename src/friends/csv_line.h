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

}  // namespace friends
