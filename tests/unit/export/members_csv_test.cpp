/*
 * Pins the text of a member list CSV down to the byte, the file name it is saved under, and what
 * happens when that name is already taken. Rows come from a small builder, go through the
 * exporter, and are then compared with literals or a golden file, or read back. Two readers do the
 * reading back: friends::parse_csv, and a local parser that mimics the friend-request import and
 * returns plain structs. The one test that writes files does so in a fresh scratch folder.
 */
#include "export/members_csv.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.h"

#include "friends/members_file.h"

namespace {

namespace fs = std::filesystem;
using exporter::GroupMember;

// 5 January 2025, 14:30:00 at UTC+7.
constexpr int64_t kJan5At1430 = 1736062200;

// The underscore in friend_ is there because friend is a C++ keyword. The defaults describe an
// ordinary member: not a friend, not the account, no avatar. Pass std::nullopt as uid for a row
// without an ID.
GroupMember member(std::optional<std::string> uid, std::string name, std::string role = "member", bool friend_ = false,
                   bool me = false, std::optional<std::string> avatar = std::nullopt) {
  GroupMember m;
  m.uid = std::move(uid);
  m.name = std::move(name);
  m.role = std::move(role);
  m.isFriend = friend_;
  m.me = me;
  m.avatar = std::move(avatar);
  return m;
}

using testing_support::slurp;

fs::path scratch() {
  // The process id keeps test processes running side by side apart, and this counter keeps calls
  // within one process apart. Removing the folder before creating it clears what an earlier
  // process with the same id may have left.
  static int n = 0;
  auto d = fs::temp_directory_path() / ("vireolan-csv-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// ---- the friend-request import's reader of this file, as that import reads it ----

std::vector<std::string> split_csv_line(const std::string& line) {
  // Starting with one empty field means n unquoted commas give n + 1 fields, and an empty line
  // still gives one.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      // Inside quotes a doubled quote stands for one literal quote, and the extra step skips its
      // second half. The cell "Bé ""Na""" is read as Bé "Na".
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else {
        // Any other quote only switches the mode and is not copied. If it is never closed, later
        // commas count as text and the rest of the line stays one field.
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  // An all-blank cell must return here, because substr throws when its start is npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string lower_ascii(std::string s) {
  // The cast to unsigned char matters for UTF-8 text: tolower is undefined for negative char
  // values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct ImportRow {
  std::string uid, name;
  bool isFriend = false, own = false;
};
struct Imported {
  std::string groupName, groupId;
  std::vector<ImportRow> rows;
};

Imported parse_members_file(std::string text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Lines are cut before quotes are looked at, so a line break inside a quoted cell would split
  // its row in two. The export has to turn breaks into blanks for this reader to work.
  for (std::string line; std::getline(in, line);) {
    // getline removes only the LF, so the CR of each CRLF would otherwise stick to the last cell.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trim(line).empty()) lines.push_back(line);
  }
  Imported out;
  if (lines.empty()) return out;
  // Lower-casing ASCII is enough here: this file's headers differ from the
  // reader's names only in ASCII capitals.
  auto header = split_csv_line(lines[0]);
  // Returns the leftmost header cell that equals any of the given names, or -1, which the cell
  // lookup below turns into empty text.
  auto col = [&](std::initializer_list<const char*> names) -> int {
    for (size_t i = 0; i < header.size(); ++i) {
      std::string h = lower_ascii(trim(header[i]));
      for (const char* n : names)
        if (h == n) return static_cast<int>(i);
    }
    return -1;
  };
  const int uid = col({"id", "uid", "userid", "user id"}), name = col({"ten", "tên", "name"}),
            fr = col({"ban be", "bạn bè", "friend", "isfriend"}), note = col({"note", "ghi chu", "ghi chú"}),
            gid = col({"nhom id", "nhóm id", "groupid", "group id"}), gname = col({"nhom", "nhóm", "group"});
  // ASSERT cannot be used in a function that returns a value, so a missing ID column is recorded
  // as a failure and parsing goes on.
  EXPECT_GE(uid, 0);
  for (size_t l = 1; l < lines.size(); ++l) {
    auto f = split_csv_line(lines[l]);
    // A column that was not found and a row that is too short both read as an empty cell.
    auto at = [&](int i) { return i >= 0 && static_cast<size_t>(i) < f.size() ? trim(f[i]) : std::string(); };
    ImportRow r{at(uid), at(name), false, at(note) == "Tôi"};
    const std::string flag = lower_ascii(at(fr));
    r.isFriend = flag == "1" || flag == "co" || flag == "có" || flag == "yes" || flag == "true";
    // The first row with a non-empty cell sets the group, and later rows cannot change it.
    if (out.groupId.empty()) out.groupId = at(gid);
    if (out.groupName.empty()) out.groupName = at(gname);
    out.rows.push_back(std::move(r));
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(MembersCsv, AnEmptyGroupIsTheSeventyOneBytesOfMarkAndHeader) {
  // The mark takes 3 bytes and the closing CRLF takes 2, which leaves 66 for the header names. A
  // group without members still gets this header.
  const std::string bytes = exporter::members_csv("Nhóm", "g1", {});
  EXPECT_EQ(bytes.size(), 71u);
  EXPECT_EQ(bytes, std::string(exporter::kMembersCsvHead));
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

TEST(MembersCsv, Fields) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Lan Anh", "Lan Anh"},
      {"  blanks kept  ", "  blanks kept  "},
      {"Trần, Na", "\"Trần, Na\""},
      {"a;b", "\"a;b\""},
      {"Bé \"Na\"", "\"Bé \"\"Na\"\"\""},
      {"hai\ndòng", "hai dòng"},
      {"hai\r\ndòng", "hai  dòng"},
      {"\"x\"\r\n,", "\"\"\"x\"\"  ,\""},
      {"Lê 😀 Tí", "Lê 😀 Tí"},
      // A cell a spreadsheet would run gets the apostrophe that makes it text.
      {"=1+2", "'=1+2"},
      {"+84 912", "'+84 912"},
      {"-Tí-", "'-Tí-"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", " =1"},  // a CR never leads: line breaks are blanks
      {"=HYPERLINK(\"x\"),y", "\"'=HYPERLINK(\"\"x\"\"),y\""},
      {"'=1", "''=1"},  // already marked by its owner: one more, so it reads back whole
      {"'Tèo", "'Tèo"},
      {"a=b", "a=b"},
      {"", ""},
  };
  // The cases fix the order of the steps: line breaks become blanks, then the apostrophe is
  // decided, then the cell is quoted. So CR followed by =1 becomes a blank and =1 with no
  // apostrophe, while the HYPERLINK cell has its apostrophe inside the quotes.
  for (const auto& c : cases) EXPECT_EQ(exporter::csv_field(c.in), c.out) << c.in;
}

TEST(MembersCsv, MatchesTheGoldenFileByteForByte) {
  const std::vector<GroupMember> rows = {
      member("200000000001", "Minh Tuấn", "owner", true, false, "https://s.zalo.me/a/1.jpg?sig=x,y"),
      member("100000000001", "", "admin", true, true),  // the account itself, no name
      member(std::nullopt, "Trần \"Bé\", Na", "Admin", false),
      member("450000000002", "Lê Văn 😀 Tí", "member", false),
      member(std::nullopt, "Hai\r\nDòng; mới", "", true),
      member("450000000003", "=HYPERLINK(\"x\")", "owner ", false),
      member("460000000001", "", "member", true),   // ID-only, friend
      member("460000000002", "", "member", false),  // ID-only
  };
  const std::string bytes = exporter::members_csv("Chợ Đêm, Sài Gòn", "g300000000010", rows);
  // The golden file is found beside this source through __FILE__, so the test needs the source
  // tree when it runs.
  const fs::path golden = fs::path(__FILE__).parent_path() / "members_golden.csv";
  EXPECT_EQ(bytes, slurp(golden)) << "regenerate only after checking the bytes: " << golden;
}

TEST(MembersCsv, PathIsTheSafeGroupNameAndTheMinuteAtUtcPlus7) {
  const fs::path dir = "/tmp/out";
  EXPECT_EQ(exporter::members_csv_path(dir, "Chợ Đêm: Sài Gòn", kJan5At1430),
            dir / "members_Chợ Đêm_ Sài Gòn_2025-01-05_1430.csv");
  // No usable character is left in this name, so a fixed word replaces it. Seconds are cut off,
  // not rounded: 59 seconds later is still 1430, and 60 gives 1431.
  EXPECT_EQ(exporter::members_csv_path(dir, "???", kJan5At1430 + 59),
            dir / "members_conversation_2025-01-05_1430.csv");
  EXPECT_EQ(exporter::members_csv_path(dir, "a/b", kJan5At1430 + 60), dir / "members_a_b_2025-01-05_1431.csv");
  // A long name of 4-byte letters still makes a name a file system takes.
  std::string long_name;
  // 70 letters of 4 bytes make 280 bytes, more than the 255 checked below, so the name has to be
  // shortened by bytes and not by letters.
  for (int i = 0; i < 70; ++i) long_name += "𝒜";
  const fs::path p = exporter::members_csv_path(dir, long_name, kJan5At1430);
  EXPECT_LE(p.filename().native().size(), 255u);
}

TEST(MembersCsv, WriteNeverReplacesAFileAndReportsTheSystemError) {
  const fs::path dir = scratch();
  const fs::path p = dir / "members.csv";
  auto first = exporter::write_members_csv(p, "Nhóm", "g1", {member("1", "A"), member("2", "B")});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, p);
  const std::string two_rows = slurp(p);
  // Both rows differ from the sample only in single characters, so each has the sample's length.
  EXPECT_EQ(two_rows.size(), 71u + 2 * std::string("1,A,1,Thành viên,Không,,Nhóm,g1,\r\n").size());
  // The name is taken: the next free one, the first file left whole.
  auto second = exporter::write_members_csv(p, "Nhóm", "g1", {});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, dir / "members (2).csv");
  EXPECT_EQ(slurp(*second), std::string(exporter::kMembersCsvHead));
  EXPECT_EQ(slurp(p), two_rows);
  EXPECT_EQ(*exporter::write_members_csv(p, "Nhóm", "g1", {}), dir / "members (3).csv");
  // A folder or a dangling link holding the name counts as taken too.
  fs::create_directories(dir / "taken.csv");
  // fs::exists follows links and says false for a dangling one. A check built on it would take
  // this name as free and write through the link, creating the target that must stay absent below.
  fs::create_symlink(dir / "nowhere", dir / "taken (2).csv");
  EXPECT_EQ(*exporter::write_members_csv(dir / "taken.csv", "Nhóm", "g1", {}), dir / "taken (3).csv");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // The parent folder is not created on the way; the system's own error text comes back.
  auto missing = exporter::write_members_csv(dir / "no" / "such.csv", "Nhóm", "g1", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  fs::remove_all(dir);
}

TEST(MembersCsv, FormulaNamesReadBackWhole) {
  const std::vector<std::string> names = {"=1+2",      "+84 912 345 678", "-Tí-", "@SUM(A1)", "\t=cmd|' /C calc'!A0",
                                          "'=đã đánh dấu", "''+hai dấu",   "'Tèo", "=a,b;c\"d\"", "Bình thường"};
  std::vector<GroupMember> rows;
  for (size_t i = 0; i < names.size(); ++i) rows.push_back(member("4500000000" + std::to_string(10 + i), names[i]));
  // The group name and id also begin with formula characters, since they are cells of each row
  // too.
  const std::string bytes = exporter::members_csv("=Gia đình", "-g1", rows);
  // No written cell begins a formula.
  std::istringstream lines(bytes.substr(3));
  for (std::string line; std::getline(lines, line);) {
    // Cells after the first follow a comma, so comma plus lead character, with or without an
    // opening quote, finds them. The first cell of a row is its number, and no name here contains
    // such a pair itself.
    for (const char* lead : {",=", ",+", ",-", ",@", ",\t", ",\"=", ",\"+", ",\"-", ",\"@"})
      EXPECT_EQ(line.find(lead), std::string::npos) << line;
  }
  auto back = friends::parse_csv(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->groupName, "=Gia đình");
  EXPECT_EQ(back->groupId, "-g1");
  ASSERT_EQ(back->rows.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The reader trims every cell, as it always did.
    const std::string want = names[i][0] == '\t' ? names[i].substr(1) : names[i];
    EXPECT_EQ(back->rows[i].name, want) << i;
    EXPECT_EQ(back->rows[i].uid, rows[i].uid) << i;
  }
}

TEST(MembersCsv, TheImportReadsEveryRowBack) {
  const std::vector<GroupMember> rows = {
      member("200000000001", "Minh Tuấn", "owner", true),
      member("100000000001", "Lan Anh", "admin", true, true),
      member("450000000001", "Trần \"Bé\", Na", "member", false),
      member("450000000004", "Hai\ndòng", "member", true),
      member("450000000005", " Cách ", "member", false),
      member("450000000002", "Lê Văn 😀 Tí", "member", false),
      member(std::nullopt, "Không ID", "member", false),
      member("460000000001", "", "member", true),
  };
  // The local reader does not take marking apostrophes off, so no name in this table begins with a
  // formula character.
  const Imported back = parse_members_file(exporter::members_csv("Chợ Đêm, Sài Gòn", "g300000000010", rows));
  EXPECT_EQ(back.groupName, "Chợ Đêm, Sài Gòn");
  EXPECT_EQ(back.groupId, "g300000000010");
  ASSERT_EQ(back.rows.size(), rows.size());  // the line break did not split its row
  for (size_t i = 0; i < rows.size(); ++i) {
    // The file cannot tell a missing uid from an empty one; both come back as empty text.
    EXPECT_EQ(back.rows[i].uid, rows[i].uid.value_or("")) << i;
    EXPECT_EQ(back.rows[i].isFriend, rows[i].isFriend) << i;
    EXPECT_EQ(back.rows[i].own, rows[i].me) << i;
  }
  EXPECT_EQ(back.rows[2].name, "Trần \"Bé\", Na");
  EXPECT_EQ(back.rows[3].name, "Hai dòng");
  EXPECT_EQ(back.rows[4].name, "Cách");
  EXPECT_EQ(back.rows[5].name, "Lê Văn 😀 Tí");
}

}  // namespace
