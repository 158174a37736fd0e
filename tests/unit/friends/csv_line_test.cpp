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

}  // namespace
