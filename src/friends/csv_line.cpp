/*
 * Splits a CSV line into cells with one quoting flag, and marks formula-like spreadsheet cells
 * with an apostrophe that can be taken off again.
 */
#include "friends/csv_line.h"

namespace friends {

namespace {

// Whether, after its leading apostrophes, the text begins a formula.
bool formula_lead(std::string_view s) {
  const size_t at = s.find_first_not_of('\'');
  if (at == std::string_view::npos) return false;
  switch (s[at]) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
    default: return false;
  }
}

}  // namespace

std::string spreadsheet_cell(std::string_view text) {
  if (!formula_lead(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 1);
  out += '\'';
  out += text;
  return out;
}

std::string spreadsheet_text(std::string_view cell) {
  // "'=1" loses its apostrophe, while "'tis" keeps it, because the first character after it starts
  // no formula.
  if (cell.starts_with('\'') && formula_lead(cell)) cell.remove_prefix(1);
  return std::string(cell);
}

std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      // Pairs count inside quotes alone: "a""b" in quotes gives a"b, but a bare "" opens and
      // closes, adding nothing.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cell += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      cells.push_back(std::move(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  // No comma follows the last cell: "a," gives two cells.
  cells.push_back(std::move(cell));
  return cells;
}

}  // namespace friends
