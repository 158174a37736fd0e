#include "friends/csv_line.h"

#include <gtest/gtest.h>

namespace {

using Cells = std::vector<std::string>;

TEST(SplitCsvLine, Table) {
  const std::vector<std::pair<std::string, Cells>> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",", {"", ""}},
      {" a , b ", {" a ", " b "}},                     // never trimmed
      {"\"a,b\",c", {"a,b", "c"}},                     // comma inside quotes kept
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},   // doubled quote inside quotes
      {"ab\"c,d\"e", {"abc,de"}},                      // a quote toggles anywhere in a cell
      {"\"\"", {""}},                                  // an empty quoted cell
      {"\"open,end", {"open,end"}},                    // unclosed quote runs to the end
      {"a;b\tc", {"a;b\tc"}},                          // no other separator
      {"x,", {"x", ""}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(friends::split_csv_line(line), want) << line;
}

TEST(SpreadsheetCell, MarksFormulasAndReadsBackExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=1+2", "'=1+2"}, {"+84", "'+84"},   {"-x", "'-x"},     {"@A1", "'@A1"}, {"\t=1", "'\t=1"},
      {"\r=1", "'\r=1"}, {"'=1", "''=1"},   {"''@x", "'''@x"}, {"'abc", "'abc"}, {"'", "'"},
      {"''", "''"},      {"", ""},          {"a=b", "a=b"},    {" =1", " =1"},   {"Tèo", "Tèo"},
  };
  for (const auto& [text, cell] : cases) {
    EXPECT_EQ(friends::spreadsheet_cell(text), cell) << text;
    EXPECT_EQ(friends::spreadsheet_text(cell), text) << cell;
  }
  // A cell from another tool keeps what it holds, the mark before a formula aside.
  EXPECT_EQ(friends::spreadsheet_text("'=SUM(A1)"), "=SUM(A1)");
  EXPECT_EQ(friends::spreadsheet_text("'Tèo"), "'Tèo");
}

}  // namespace
