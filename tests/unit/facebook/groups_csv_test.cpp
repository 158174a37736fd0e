/*
 * Checks how a Facebook group list is read from and written to CSV, working up from one cell to
 * the heading line, whole texts, and finally import and export against a database. The early tests
 * call functions on strings and need no setup; the GroupsCsvCommands tests run on a fixture with
 * three accounts, a directory, a settable clock and a shell whose events can be read back. The
 * same golden rows serve the writer test and the export test, so both are held to one file's
 * bytes. The last test closes the loop by importing an exported file into a second account.
 */
#include "facebook/groups_csv.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.h"

#include "store/db.h"
#include "store/queries_facebook.h"
#include "unit/bridge/accounts_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using facebook::CsvColumns;
using facebook::slug_of;

// Origin handed to the parser. Expected addresses start with it even when the link in the file
// used another host, such as m.facebook.com.
constexpr const char* kOrigin = "https://www.facebook.com";
// 2025-01-05 14:30:00 at UTC+7.
constexpr int64_t kJan5At1430 = 1736062200;

using testing_support::slurp;

// Binary mode keeps \r, \n and invalid bytes as given. The stream closes on return, so the bytes
// can be read through the path straight afterwards.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Ids in result order, so one comparison checks the count, the order and the dropping of
// duplicates together.
std::vector<std::string> slugs(const std::vector<db::FoundGroup>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g.fbId);
  return out;
}

std::vector<db::FoundGroup> parse(const std::string& text) { return facebook::parse_groups_csv(text, kOrigin); }

// ---- one cell ----

TEST(GroupSlug, Table) {
  // Two routes are covered. A cell holding "/groups/" gives the part after it, up to a slash,
  // query, fragment or blank; a cell without it counts as a whole, and by stricter rules. So "12"
  // and "chợ" fail as bare ids, while "ab" and "chợ" pass inside a link.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://www.facebook.com/groups/123456789/", "123456789"},
      {"https://www.facebook.com/groups/Cho.Sai-Gon_1", "Cho.Sai-Gon_1"},     // case kept
      {"https://m.facebook.com/groups/123?ref=share", "123"},                 // query cut off
      {"https://www.facebook.com/groups/abc#top", "abc"},                     // fragment cut off
      {"  \"https://facebook.com/groups/ab/posts/9\"  ", "ab"},               // blanks, quotes; 2 chars fine here
      {"xem /groups/chợ đêm nhé", "chợ"},                                     // up to the first space, any letters
      {"https://www.facebook.com/groups/Feed/", "Feed"},                      // the site words are lower case
      {"https://www.facebook.com/groups/feed/", std::nullopt},
      {"https://www.facebook.com/groups/joins/", std::nullopt},
      {"https://www.facebook.com/groups/search/groups/?q=x", std::nullopt},
      {"https://www.facebook.com/groups/create", std::nullopt},
      {"https://www.facebook.com/groups/discover", std::nullopt},
      {"https://www.facebook.com/groups/", std::nullopt},
      {"https://www.facebook.com/groups//x", std::nullopt},
      {"https://www.facebook.com/profile.php?id=1000123", std::nullopt},  // a Facebook link, not a group
      {"https://www.facebook.com/GROUPS/123", std::nullopt},              // "/groups/" is case-sensitive
      {"123456", "123456"},
      {"abc", "abc"},
      {"a.b-c_d", "a.b-c_d"},
      {"12", std::nullopt},      // too short
      {"hai tu", std::nullopt},  // a space
      {"a/b/c", std::nullopt},
      {"chợ", std::nullopt},     // not ASCII
      {"", std::nullopt},
      {"  \"\"  ", std::nullopt},
      // Not a group whatever the spelling: dot segments, and a path, query or
      // fragment once decoded (a backslash is a slash in a web address).
      {"https://www.facebook.com/groups/../", std::nullopt},
      {"https://www.facebook.com/groups/./", std::nullopt},
      {"https://www.facebook.com/groups/%2e%2e/", std::nullopt},
      {"https://www.facebook.com/groups/%2E./", std::nullopt},
      {"https://www.facebook.com/groups/.%2e", std::nullopt},
      {"https://www.facebook.com/groups/%2e", std::nullopt},
      {"https://www.facebook.com/groups/..\\", std::nullopt},
      {"https://www.facebook.com/groups/abc\\..", std::nullopt},
      {"https://www.facebook.com/groups/a%2Fb/", std::nullopt},
      {"https://www.facebook.com/groups/a%2fb/", std::nullopt},
      {"https://www.facebook.com/groups/a%5Cb/", std::nullopt},
      {"https://www.facebook.com/groups/a%3Fb/", std::nullopt},
      {"https://www.facebook.com/groups/a%23b/", std::nullopt},
      {"...", "..."},                                                          // not a dot segment
      {"https://www.facebook.com/groups/caf%C3%A9/", "caf%C3%A9"},             // kept as the file wrote it
      {"https://www.facebook.com/groups/%252e%252e/", "%252e%252e"},           // decoded once: %2e%2e
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(slug_of(cell), want) << cell;
}

TEST(GroupsCsvRead, TheAddressIsBuiltWithTheIdEncoded) {
  // The id must end up encoded exactly once. A valid escape stays, so caf%C3%A9 does not grow into
  // caf%25C3%25A9; a raw é becomes its UTF-8 bytes C3 A9; a % that starts no escape becomes %25.
  // The closing slash is added where the line had none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.facebook.com/groups/123/", "https://www.facebook.com/groups/123/"},
      {"https://www.facebook.com/groups/Cho.Sai-Gon_1", "https://www.facebook.com/groups/Cho.Sai-Gon_1/"},
      {"https://www.facebook.com/groups/caf%C3%A9/", "https://www.facebook.com/groups/caf%C3%A9/"},
      {"https://www.facebook.com/groups/café/", "https://www.facebook.com/groups/caf%C3%A9/"},
      {"https://www.facebook.com/groups/%252e%252e/", "https://www.facebook.com/groups/%252e%252e/"},
      {"https://www.facebook.com/groups/100%/", "https://www.facebook.com/groups/100%25/"},
      {"https://www.facebook.com/groups/a;b=c&d/", "https://www.facebook.com/groups/a%3Bb%3Dc%26d/"},
      {"...", "https://www.facebook.com/groups/.../"},
  };
  for (const auto& [line, want] : cases) {
    auto gs = parse(line + "\n");
    // Has to be ASSERT: with an empty result, gs[0] below would read past the end.
    ASSERT_EQ(gs.size(), 1u) << line;
    EXPECT_EQ(gs[0].url, want) << line;
  }
}

TEST(GroupPrivacyWords, Table) {
  // Case is ignored for Vietnamese letters too, and the word may sit inside a longer text, as in
  // "Private group". Text that names neither kind gives "unknown", as a blank cell does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Riêng tư", "private"},      {"RIÊNG TƯ", "private"},  {"Private group", "private"},
      {"Công khai", "public"},      {"PUBLIC", "public"},     {"công khai, riêng", "private"},  // riêng first
      {"Đóng", "unknown"},          {"", "unknown"},          {"  ", "unknown"},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(facebook::privacy_of(cell), want) << cell;
}

// ---- the first line ----

TEST(GroupsCsvHeader, DetectionTable) {
  // Expected zero-based column for each role. An empty optional means that no column has the role,
  // which differs from 0, the first column.
  struct Case {
    std::string line;
    std::optional<size_t> link, id, name, privacy;
    bool header;
  };
  const std::optional<size_t> no;
  // Cells are trimmed and matched without regard to case, and the first column to fit a role keeps
  // it: "id,FB_ID" gives id 0. In "Liên kết,fbid,slug,name,group" link, id and name land on 0, 1
  // and 3, and columns 2 and 4 fill no role. A name heading may carry more words, as "Tên nhóm của
  // tôi" does.
  const std::vector<Case> cases = {
      {"Tên,URL,ID,Quyền riêng tư", 1, 2, 0, 3, true},  // our own export
      {" Tên nhóm của tôi , ĐƯỜNG DẪN ", 1, no, 0, no, true},
      {"Link nhóm,Tên", no, no, 1, no, true},         // "link" followed by more text is no link heading
      {"url,link", 0, no, no, no, true},              // the second link heading matches a taken role only
      {"Liên kết,fbid,slug,name,group", 0, 1, 3, no, true},
      {"id,FB_ID", no, 0, no, no, true},
      {"ten,privacy", no, no, 0, 1, true},
      {"Quyền riêng tư,x", no, no, no, 0, false},  // privacy alone does not make a header
      {"https://www.facebook.com/groups/1/,Công khai", no, no, no, no, false},
      {"\"URL\",\"Tên\"", 0, no, 1, no, true},  // quotes are dropped by the splitter
  };
  for (const auto& c : cases) {
    CsvColumns got = facebook::detect_columns(c.line);
    EXPECT_EQ(got.link, c.link) << c.line;
    EXPECT_EQ(got.id, c.id) << c.line;
    EXPECT_EQ(got.name, c.name) << c.line;
    EXPECT_EQ(got.privacy, c.privacy) << c.line;
    // Checked apart from the columns because the two can differ: "Quyền riêng tư,x" does find a
    // privacy column, yet its line is still data and must not be skipped.
    EXPECT_EQ(got.header(), c.header) << c.line;
  }
}

// ---- whole files ----

TEST(GroupsCsvRead, BareLinksOneALineWithoutHeader) {
  // Covers two leading byte order marks, a doubled \r, blank lines and a last line without a
  // newline. Three groups survive: the second 111 is a duplicate, lan.anh is a link without
  // "/groups/", and "12" and "hai tu" do not qualify as bare ids.
  auto gs = parse(
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      "https://www.facebook.com/groups/111/?ref=bookmarks\r\r\n"
      "\n   \t\n"
      "https://www.facebook.com/groups/joins/\n"
      "https://www.facebook.com/groups/feed/\r\n"
      "https://www.facebook.com/groups/search/\n"
      "https://www.facebook.com/groups/create/\n"
      "https://www.facebook.com/groups/discover/\n"
      "https://www.facebook.com/groups/cho.dem#x\n"
      "https://www.facebook.com/groups/111/\n"
      "https://www.facebook.com/lan.anh\n"
      "987654\n"
      "12\n"
      "hai tu");
  EXPECT_EQ(slugs(gs), (std::vector<std::string>{"111", "cho.dem", "987654"}));
  // The comparison above does not stop the test when it fails, so this guard keeps the indexes
  // below in range.
  ASSERT_EQ(gs.size(), 3u);
  // Built from the id and not copied from the line, so ?ref=bookmarks here and #x in the next one
  // are gone.
  EXPECT_EQ(gs[0].url, "https://www.facebook.com/groups/111/");
  EXPECT_EQ(gs[1].url, "https://www.facebook.com/groups/cho.dem/");
  EXPECT_EQ(gs[0].name, "");
  // A privacy that the file does not state stays empty instead of turning into "unknown". That
  // word appears later, in the stored row that the import test reads.
  EXPECT_FALSE(gs[0].privacy);
  EXPECT_FALSE(gs[0].members);
  EXPECT_FALSE(gs[0].joined);
}

TEST(GroupsCsvRead, HeaderColumnsNamePrivacyAndTheFirstLineWins) {
  // The name in row 2 holds a comma and doubled quotes, and must stay one cell for the link to be
  // found in column 2. Row 3 repeats chodem with another name and privacy, neither of which may
  // replace what row 1 gave.
  auto gs = parse(
      "STT,Tên nhóm,Đường dẫn,Quyền riêng tư\n"
      "1,  Chợ Đêm Sài Gòn  ,https://www.facebook.com/groups/chodem/,Công khai\n"
      "2,\"Mua, bán \"\"đồ cũ\"\"\",https://m.facebook.com/groups/222?x=1,Nhóm riêng tư\n"
      "3,Trùng,https://www.facebook.com/groups/chodem/,Riêng tư\n"
      "4,Thiếu ô\n"  // no link cell; "4" and "Thiếu ô" are no bare id scan (the header has a link column)
      "5,Ngắn,https://www.facebook.com/groups/333/\n");
  ASSERT_EQ(slugs(gs), (std::vector<std::string>{"chodem", "222", "333"}));
  EXPECT_EQ(gs[0].name, "Chợ Đêm Sài Gòn");
  EXPECT_EQ(gs[0].privacy, "public");
  EXPECT_EQ(gs[1].name, "Mua, bán \"đồ cũ\"");
  EXPECT_EQ(gs[1].privacy, "private");
  EXPECT_EQ(gs[1].url, "https://www.facebook.com/groups/222/");  // rebuilt on the site's origin
  EXPECT_FALSE(gs[2].privacy);                                   // line shorter than the privacy column
}

TEST(GroupsCsvRead, AnEmptyIdColumnFallsBackToGroupLinksOnly) {
  // The heading has an id column but no link column, and both id cells are empty. The reader then
  // searches the other cells, for group links alone: "abcdef" has the shape of a bare id, yet here
  // it is ordinary text.
  auto gs = parse(
      "id,name,ghi chú\n"
      ",Một,https://www.facebook.com/groups/111/\n"
      ",Hai,abcdef\n");  // a bare id in another cell is not looked at
  EXPECT_EQ(slugs(gs), (std::vector<std::string>{"111"}));
  // With the id cell filled in, a bare id is enough and the row needs no link.
  auto by_id = parse("ID,Tên\nxyz123,Ba\n");
  EXPECT_EQ(slugs(by_id), (std::vector<std::string>{"xyz123"}));
  EXPECT_EQ(by_id[0].name, "Ba");
}

TEST(GroupsCsvRead, SepLineIsDroppedAndItsSeparatorIgnored) {
  // Cells are still split at commas, so each line here is one cell. "Tên;URL" is then neither a
  // heading nor an id and yields nothing, while the links are found inside the longer text. In the
  // last row the text after the closing quote has to stay in the cell, or 222 would be lost.
  auto gs = parse(
      "SEP=;\n"
      "Tên;URL\n"  // one cell: no heading matches
      "Một;https://www.facebook.com/groups/111/\n"
      "\"Hai\";https://www.facebook.com/groups/222/?a\n");
  EXPECT_EQ(slugs(gs), (std::vector<std::string>{"111", "222"}));
}

TEST(GroupsCsvRead, PrivacyColumnWithoutHeaderAppliesToEveryLineIncludingTheFirst) {
  // "Riêng tư" is close enough to a privacy heading to mark column 1, though the line is still
  // read as data. "Công khai" in the same place marks no column, as the detection table shows. The
  // second line has no such cell, so its privacy stays empty.
  auto gs = parse(
      "https://www.facebook.com/groups/111/,Riêng tư\n"
      "https://www.facebook.com/groups/222/\n");
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0].privacy, "private");  // the first line is data: "riêng tư" named its column
  EXPECT_FALSE(gs[1].privacy);
}

TEST(GroupsCsvRead, BadBytesBecomeReplacementCharacters) {
  // FF and FE cannot occur in UTF-8, and C3 opens a two-byte character that the comma cuts short.
  // Each of the three becomes one U+FFFD, the bytes EF BF BD, and the comma must still end the
  // cell so that the link is found.
  auto gs = parse("Tên,URL\n\xFF\xFEnh\xC3,https://www.facebook.com/groups/111/\n");
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].fbId, "111");
  EXPECT_EQ(gs[0].name, "\xEF\xBF\xBD\xEF\xBF\xBDnh\xEF\xBF\xBD");
}

// ---- writing ----

db::FbGroup group(std::string name, std::string fb_id) {
  // The row id follows from the Facebook id, which lets the import test expect "row-111" for a row
  // it stored. Rows belong to "fb" unless the caller changes that, and the address is joined
  // without encoding, so ids passed in should need none.
  db::FbGroup g;
  g.id = "row-" + fb_id;
  g.accountId = "fb";
  g.name = std::move(name);
  g.fbId = fb_id;
  g.url = "https://www.facebook.com/groups/" + fb_id + "/";
  return g;
}

// Between them the rows hold a comma, quotes, a semicolon and a line break, three privacy values
// and three sources. The writer test passes this list as it stands, while the export test reads
// its rows back from the database. Both compare with one golden file, so a new row has to go in at
// its place by name.
std::vector<db::FbGroup> golden_groups() {
  auto a = group("Chợ Đêm, Sài Gòn", "chodem");
  a.privacy = "public";
  a.members = "12K";
  a.source = "joined";
  a.lastPostedAt = kJan5At1430;
  a.postable = true;
  auto b = group("Mua \"bán\"; đồ cũ", "222");
  b.privacy = "private";
  b.joined = false;
  b.source = "search";
  b.members = "1,2 triệu";
  b.postable = false;
  auto c = group("Hai\r\ndòng", "333");
  c.privacy = "unknown";
  c.source = "import";
  return {a, c, b};  // by name, as the list reads
}

TEST(GroupsCsvWrite, HeadingIsItsExactBytes) {
  // Counts bytes, not characters. Vietnamese letters take more than one byte in UTF-8, so a
  // changed spelling or a different Unicode form of the same text shows up here.
  EXPECT_EQ(facebook::kGroupsCsvHead.size(), 106u);
  // An empty list still gives the heading. Refusing to export nothing is left to fb_export_groups,
  // which answers with kNothingToExport.
  EXPECT_EQ(facebook::groups_csv({}), std::string(facebook::kGroupsCsvHead));
}

TEST(GroupsCsvWrite, FieldQuoting) {
  // A semicolon is quoted although the comma is the separator, since some spreadsheet locales
  // split at semicolons. Line breaks are kept here inside the quotes; the blanks that the round
  // trip expects are therefore not made by this function.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"}, {"a,b", "\"a,b\""},     {"a;b", "\"a;b\""}, {"say \"x\"", "\"say \"\"x\"\"\""},
      {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(facebook::csv_field(in), out) << in;
}

TEST(GroupsCsvWrite, NoCellBeginsAFormula) {
  // A leading tab, minus or plus gets an apostrophe in front, so that a spreadsheet reads the cell
  // as text. Name, id and members are each covered. The cells not set here come from the defaults
  // of FbGroup, so changing one of those changes this expected line.
  auto g = group("\t=1+2", "-abc");
  g.members = "+12K";
  EXPECT_EQ(facebook::groups_csv({g}), std::string(facebook::kGroupsCsvHead) +
                                           "'\t=1+2,https://www.facebook.com/groups/-abc/,'-abc,,Có,'+12K,"
                                           "Đã tham gia,,\r\n");
}

TEST(GroupsCsvWrite, MatchesTheGoldenFileByteForByte) {
  // __FILE__ is fixed when the test is compiled, so the golden file is looked for beside the
  // source as it lay then. A relative path there makes the working directory matter.
  const fs::path golden = fs::path(__FILE__).parent_path() / "groups_golden.csv";
  EXPECT_EQ(facebook::groups_csv(golden_groups()), slurp(golden))
      << "regenerate only after checking the bytes: " << golden;
}

TEST(GroupsCsvWrite, FileNameTable) {
  // Each character that is not a letter or digit becomes one dash, then dashes at both ends of the
  // name are dropped. "Shop A/B" gives Shop-A-B; "!!!" leaves nothing, so the dash before the name
  // and the one before the date meet.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Shop A/B", "nhom-facebook-Shop-A-B-20250105-1430.csv"},
      {"  Chợ  Đêm! ", "nhom-facebook-Chợ--Đêm-20250105-1430.csv"},  // inner runs stay
      {"!!!", "nhom-facebook--20250105-1430.csv"},                   // nothing left: two dashes
      {"", "nhom-facebook--20250105-1430.csv"},
      {"Nhóm 2\xFF", "nhom-facebook-Nhóm-2-20250105-1430.csv"},     // a bad byte is not a letter
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(facebook::groups_csv_name(name, kJan5At1430), want) << name;

  // A long name is cut between characters so the file can be created.
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "ệ";  // 3 bytes each
  const std::string got = facebook::groups_csv_name(long_name, kJan5At1430);
  // 255 bytes is the usual limit for a file name on Linux. The expected name has 14 + 198 + 18 =
  // 230.
  EXPECT_LE(got.size(), 255u);
  // 198 bytes are 66 whole characters out of the 450 bytes given. Cutting at a byte count that is
  // no multiple of 3 would leave a broken character at the end.
  EXPECT_EQ(got, "nhom-facebook-" + long_name.substr(0, 198) + "-20250105-1430.csv");
}

// ---- the commands ----

class GroupsCsvCommands : public accounts_test::AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    // The clock takes milliseconds, the constant is in seconds. Export file names take their date
    // and time from this value.
    clock.set(kJan5At1430 * 1000);
    add("fb", "facebook", "Shop A/B");
    add("fb2", "facebook", "Shop C");
    add("zl", "zalo");
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    spit(p, bytes);
    return p;
  }
  // Takes the database for the length of the call and gives it back on return, so tests call it
  // outside their own state.db() blocks. On failure the test is marked as failed and an empty list
  // comes back, which avoids reading a result that holds none.
  std::vector<db::FbGroup> groups_of(const std::string& account) {
    auto lk = state.db();
    auto got = db::list_fb_groups(lk.db, account);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::vector<db::FbGroup>{};
  }
  // An event counts if its payload is exactly this one key and value; the comparison adds 0 or 1.
  // Events for other accounts are left out.
  size_t changed_events(const std::string& account) {
    size_t n = 0;
    for (const auto& e : shell.events_named("fb-groups-changed")) n += e.payload == Json{{"accountId", account}};
    return n;
  }
  // Inserts by SQL instead of through the import, so a test can set fields that an import would
  // choose itself, such as the source or the row id. Placeholders are numbered past the two fixed
  // times: synced_at and created_at are the literal 1, and ?7 is last_posted_at. A new column
  // needs its argument at the matching place.
  void store(const db::FbGroup& g) {
    auto lk = state.db();
    db::execute(lk.db,
                "INSERT INTO fb_groups(id, account_id, fb_id, name, url, note, synced_at, last_posted_at, created_at, "
                "privacy, joined, source, members, postable, profile_id) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, 1, ?8, ?9, ?10, ?11, ?12, ?13)",
                g.id, g.accountId, g.fbId, g.name, g.url, g.note, g.lastPostedAt, g.privacy, g.joined ? 1 : 0,
                g.source, g.members, g.postable, g.profileId);
  }
};

TEST_F(GroupsCsvCommands, ImportStoresAsImportUnderTheAccountsProfileAndAnnounces) {
  {
    // The block ends before store() and the import ask for the database again.
    auto lk = state.db();
    db::execute(lk.db, "UPDATE accounts SET fb_profile_id = 'P1' WHERE id = 'fb'");
  }
  // Name, source, note and address all differ from what an import would write for 111, so the
  // checks at the end show that a known row keeps them. The odd ending of the address would vanish
  // if it were rebuilt from the id.
  auto known = group("Tên cũ", "111");
  known.source = "search";
  known.note = "ghi chú";
  known.url = "https://www.facebook.com/groups/111/?giữ";
  store(known);

  auto p = file("g.csv",
                "Tên,URL\n"
                ",https://www.facebook.com/groups/111/\n"  // known row, no name given: keeps its name
                "Mới,https://www.facebook.com/groups/222/\n"
                "Trùng,https://www.facebook.com/groups/222/\n");
  auto r = facebook::fb_import_groups(state, "fb", p.string());
  ASSERT_TRUE(r.ok()) << r.error();
  // Found counts distinct groups, so the repeated 222 does not make it 3. Added counts new rows,
  // and 111 was already stored.
  EXPECT_EQ(r->found, 2u);
  EXPECT_EQ(r->added, 1u);
  ASSERT_EQ(r->ids.size(), 2u);
  EXPECT_EQ(r->ids[0], "row-111");
  // Comparing the dumped text also fixes the order of the keys. The id of the new row is not known
  // beforehand, so the list is taken from the result itself.
  EXPECT_EQ(Json(*r).dump(), Json({{"found", 2}, {"added", 1}, {"ids", r->ids}}).dump());
  // One event for the whole import, not one for each group.
  EXPECT_EQ(changed_events("fb"), 1u);

  auto gs = groups_of("fb");
  ASSERT_EQ(gs.size(), 2u);
  // The list comes by name, so "Mới" stands before "Tên cũ" although its row was added later.
  EXPECT_EQ(gs[0].name, "Mới");
  EXPECT_EQ(gs[0].source, "import");
  EXPECT_EQ(gs[0].profileId, "P1");
  EXPECT_FALSE(gs[0].joined);
  EXPECT_EQ(gs[0].privacy, "unknown");
  EXPECT_EQ(gs[1].name, "Tên cũ");
  EXPECT_EQ(gs[1].source, "search");
  EXPECT_EQ(gs[1].note, "ghi chú");
  EXPECT_EQ(gs[1].url, "https://www.facebook.com/groups/111/?giữ");
}

TEST_F(GroupsCsvCommands, ImportFailures) {
  const auto no_groups = file("none.csv", "Tên,URL\nMột,https://www.facebook.com/me/\n");
  const auto good = file("good.csv", "https://www.facebook.com/groups/111/\n");
  struct Case {
    std::string account, path, want;
  };
  // The expected texts show the order of checks: read the file, find groups in it, look up the
  // account, then test its kind. Swapping two steps changes which error a caller sees when both
  // apply. The tail after "đọc file: " is the system's own error text in English.
  const std::vector<Case> cases = {
      {"fb", (dir / "missing.csv").string(), "đọc file: No such file or directory"},
      {"fb", dir.string(), "đọc file: Is a directory"},
      {"fb", no_groups.string(), facebook::kNoGroupsInFile},
      {"nobody", no_groups.string(), facebook::kNoGroupsInFile},  // the file is read before the account
      {"nobody", good.string(), "Không tìm thấy tài khoản"},
      {"zl", good.string(), "Tài khoản này không phải Facebook"},
  };
  for (const auto& c : cases) {
    auto r = facebook::fb_import_groups(state, c.account, c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.want) << c.path;
  }
  // A failed import must leave no row behind and announce nothing.
  EXPECT_TRUE(groups_of("fb").empty());
  EXPECT_TRUE(shell.events_named("fb-groups-changed").empty());
}

TEST_F(GroupsCsvCommands, ImportTakesNoIdThatIsNoGroup) {
  // Six lines are refused and one is taken, so a bad line is skipped without failing the file. The
  // encoded slashes show why ids are checked after decoding: /groups/x/../../me leads to /me,
  // outside the groups.
  const auto p = file("odd.csv",
                      "URL\n"
                      "https://www.facebook.com/groups/../\n"
                      "https://www.facebook.com/groups/%2e%2e/\n"
                      "https://www.facebook.com/groups/%2E./\n"
                      "https://www.facebook.com/groups/..\\\n"
                      "https://www.facebook.com/groups/x%2F..%2F..%2Fme/\n"
                      "https://www.facebook.com/groups/x%3Fy\n"
                      "https://www.facebook.com/groups/555/\n");
  auto r = facebook::fb_import_groups(state, "fb", p.string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->found, 1u);
  auto gs = groups_of("fb");
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].fbId, "555");
  EXPECT_EQ(gs[0].url, "https://www.facebook.com/groups/555/");
  // Nothing but such ids: nothing found.
  const auto only = file("only.csv", "https://www.facebook.com/groups/../\n%2e%2e\n");
  // There is no heading here, so the second line is tried as a bare id and must fail on that route
  // as well.
  auto none = facebook::fb_import_groups(state, "fb", only.string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), facebook::kNoGroupsInFile);
}

TEST_F(GroupsCsvCommands, ImportRefusesAFileAboveTheCap) {
  const std::string want = "đọc file: file quá lớn (hơn 16 MB)";
  // A sparse file: its size says it is too big, before a byte of it is read.
  const fs::path big = dir / "big.csv";
  spit(big, "https://www.facebook.com/groups/111/\n");
  // One byte over the cap. The file still begins with a valid link, so reading just the part below
  // the cap would find group 111 and wrongly succeed.
  fs::resize_file(big, facebook::kImportMaxBytes + 1);
  auto r = facebook::fb_import_groups(state, "fb", big.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), want);
  // A stream that tells no size is cut off once it passes the cap.
  auto endless = facebook::fb_import_groups(state, "fb", "/dev/zero");
  // /dev/zero never reaches an end, so without a check during reading this call would not return.
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), want);
  EXPECT_TRUE(groups_of("fb").empty());
}

TEST_F(GroupsCsvCommands, ExportWritesTheListAndReplacesTheSameMinutesFile) {
  for (auto g : golden_groups()) store(g);
  const fs::path out = dir / "out";
  fs::create_directories(out);

  auto first = facebook::fb_export_groups(state, "fb", out.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (out / "nhom-facebook-Shop-A-B-20250105-1430.csv").string());
  // Rows come by name, and the bytes are the golden file's.
  EXPECT_EQ(slurp(*first), slurp(fs::path(__FILE__).parent_path() / "groups_golden.csv"));
  // Export also enters the written path in opener_paths. It changes no group, hence no event on
  // the next line.
  EXPECT_TRUE(state.opener_paths.allowed(*first));
  EXPECT_TRUE(shell.events_named("fb-groups-changed").empty());

  {
    auto lk = state.db();
    // Leaves one row, so the second export differs from the first and is shorter. Old content left
    // in the file would show up as "222" in the last check.
    db::execute(lk.db, "DELETE FROM fb_groups WHERE fb_id <> 'chodem'");
  }
  // The name carries hours and minutes but no seconds, so 14:30:20 gives the same path and the
  // file is replaced.
  pass(std::chrono::seconds(20));  // still 14:30
  auto second = facebook::fb_export_groups(state, "fb", out.string());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator{}), 1);  // no temporary left
  EXPECT_EQ(slurp(*second).find("222"), std::string::npos);
}

TEST_F(GroupsCsvCommands, ExportFailures) {
  store(group("Một", "111"));
  // Gives the Zalo account a group, so that its export has something to write. Import refuses this
  // kind of account, export does not.
  auto zalo_group = group("Zalo có nhóm", "999");
  zalo_group.accountId = "zl";
  zalo_group.id = "row-zl";
  store(zalo_group);
  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  // Read and execute without write: the directory can be entered, but no file can be created in
  // it.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not held back by permission bits, so the denied case below is left out for it.
  const bool root = ::geteuid() == 0;

  EXPECT_EQ(facebook::fb_export_groups(state, "nobody", dir.string()).error(), "Không tìm thấy tài khoản");
  EXPECT_EQ(facebook::fb_export_groups(state, "fb2", dir.string()).error(), facebook::kNothingToExport);
  EXPECT_EQ(facebook::fb_export_groups(state, "fb", (dir / "missing").string()).error(),
            "ghi file: No such file or directory");
  if (!root) EXPECT_EQ(facebook::fb_export_groups(state, "fb", locked.string()).error(), "ghi file: Permission denied");
  EXPECT_TRUE(facebook::fb_export_groups(state, "zl", dir.string()).ok());  // any account kind
  // Gives write permission back. The checks above are EXPECT, so this line is reached even when
  // one of them fails.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(GroupsCsvCommands, ExportThenImportIntoAnotherAccountKeepsEveryGroup) {
  auto gs = golden_groups();
  auto d = group("Nhóm số", "123456789");
  d.url = "https://www.facebook.com/groups/123456789/";
  gs.push_back(d);
  // Names and ids that a spreadsheet would run as formulas.
  for (auto [name, id] : {std::pair{"=HYPERLINK(\"https://x.example\",\"Bấm\")", "-abc"}, {"+84 912", "444"},
                          {"@SUM(A1)", "555"}, {"-Giảm giá", "666"}, {"'=đã đánh dấu", "777"}}) {
    // The apostrophe added on export has to come off again on import. The last name already begins
    // with one before its equals sign and must keep it, so the two directions have to agree on
    // which apostrophe is the marker.
    auto g = group(name, id);
    g.url = std::string("https://www.facebook.com/groups/") + id + "/";
    gs.push_back(g);
  }
  for (auto g : gs) store(g);
  auto path = facebook::fb_export_groups(state, "fb", dir.string());
  ASSERT_TRUE(path.ok()) << path.error();

  auto r = facebook::fb_import_groups(state, "fb2", *path);
  ASSERT_TRUE(r.ok()) << r.error();
  // Three golden rows, the numeric one and five formula-like ones make 9. The ids are distinct and
  // fb2 starts empty, so found and added are equal.
  EXPECT_EQ(r->found, 9u);
  EXPECT_EQ(r->added, 9u);
  const std::string bytes = slurp(*path);
  // Looks for risky characters where a cell can begin: after a line break or a comma, and for the
  // equals sign also behind an opening quote, since the HYPERLINK name holds a comma and quotes
  // and is therefore quoted.
  for (const char* lead : {"\n=", "\n+", "\n-", "\n@", "\n\t", ",=", ",+", ",-", ",@", ",\t", "\n\"=", ",\"="})
    EXPECT_EQ(bytes.find(lead), std::string::npos) << lead;
  auto before = groups_of("fb");
  auto after = groups_of("fb2");
  ASSERT_EQ(after.size(), before.size());
  // Both lists come by name, so the same index means the same group. Names added to this test
  // should be distinct, or the pairing may no longer hold.
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].fbId, before[i].fbId);
    std::string flat = before[i].name;  // a line break is exported as a blank
    std::replace(flat.begin(), flat.end(), '\r', ' ');
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    EXPECT_EQ(after[i].name, flat);
    EXPECT_EQ(after[i].url, before[i].url);
    EXPECT_EQ(after[i].privacy, before[i].privacy);
    // The source is not carried over: golden rows stored as "joined" or "search" arrive as
    // "import" too.
    EXPECT_EQ(after[i].source, "import");
  }
}

}  // namespace
