// Members files and phone lists read back, as recipients and as queued
// friend requests.
#include <fstream>

#include "friends/list_file.h"
#include "friends/members_file.h"
#include "friends/phones.h"
#include "friends_fixture.h"
#include "store/queries_contacts.h"

namespace friends_test {
namespace {

// The member export's own bytes for a small group: the account's own row,
// a friend, a stranger, a name with a comma and quotes, an id-only row.
const std::string kExported =
    "\xEF\xBB\xBFSTT,Tên,User ID,Vai trò,Bạn bè,Ghi chú,Nhóm,Nhóm ID,Avatar\r\n"
    "1,Minh Tuấn,200000000001,Trưởng nhóm,Có,,\"Chợ Đêm, Sài Gòn\",g300000000010,http://x/a.png\r\n"
    "2,Lan Anh,100000000001,Phó nhóm,Có,Tôi,\"Chợ Đêm, Sài Gòn\",g300000000010,\r\n"
    "3,\"Trần \"\"Bé\"\", Na\",450000000001,Thành viên,Không,,\"Chợ Đêm, Sài Gòn\",g300000000010,\r\n"
    "4,Khách Hai,450000000002,Thành viên,Không,,\"Chợ Đêm, Sài Gòn\",g300000000010,\r\n"
    "5,,460000000001,Thành viên,Không,Chỉ có ID (Zalo không hiện tên),\"Chợ Đêm, Sài Gòn\",g300000000010,\r\n";

class Imports : public FriendsFixture {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    auto p = dir / name;
    // Binary mode keeps the CRLF ends and the byte order mark as they are. The unnamed stream
    // closes at the end of the statement, so the bytes are written before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The values are pasted into the SQL text, so they must not contain a single quote.
  void contact(const std::string& id, const std::string& kind, const std::string& name) {
    exec(fmt::format("INSERT INTO contacts(account_id, id, kind, name, hidden, updated_at, excluded) VALUES('A', '{}', "
                     "'{}', '{}', 0, 0, 0)",
                     id, kind, name));
  }
  std::vector<friends::FriendRequest> stored_requests() { return *friends::friend_list(state, "A"); }
  // An error becomes a JSON string, so a failed import shows its text in the comparison instead of
  // stopping the test.
  Json summary(const Result<friends::ImportSummary>& r) { return r ? Json(*r) : Json(r.error()); }
};

TEST(MembersFile, TheExportersFileWithEveryColumn) {
  auto parsed = friends::parse_csv(friends::decode_text(kExported));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->groupId, "g300000000010");
  EXPECT_EQ(parsed->groupName, "Chợ Đêm, Sài Gòn");
  ASSERT_EQ(parsed->rows.size(), 5u);
  EXPECT_EQ(parsed->rows[0].uid, "200000000001");
  EXPECT_TRUE(parsed->rows[0].isFriend);
  // The word Tôi in the note column marks the account's own row. The row stays in the parsed list;
  // leaving it out is up to the importers.
  EXPECT_TRUE(parsed->rows[1].me);
  EXPECT_EQ(parsed->rows[2].name, "Trần \"Bé\", Na");
  EXPECT_FALSE(parsed->rows[2].isFriend);
  EXPECT_EQ(parsed->rows[4].name, "");
}

TEST(MembersFile, HandEditedVariants) {
  // In the second case the group is that of the first row, Nhóm A, not Nhóm B. In the third, x and
  // 0 in the friend column mean no and có means yes; tôi in small letters does not mark the own
  // row but Tôi does. The group id g9 comes from row 3 because the rows before it leave theirs
  // empty.
  struct Case {
    std::string text;
    std::string want;  // rows as uid/name/friend/me, then group id and name; or the error
  } cases[] = {
      // A separator hint in capitals and blank lines before the header.
      {"\xEF\xBB\xBF\xEF\xBB\xBFSEP=,\n\n  \nuid,name\n12345678,An\n", "12345678/An/0/0|-|"},
      // English headers in another order, capitals and spaces around them.
      {" Group ID ,Friend, USER ID ,Name,group\nx,yes,87654321,Bình,Nhóm A\n,TRUE,11111111,,Nhóm B\n",
       "87654321/Bình/1/0;11111111//1/0|x|Nhóm A"},
      // Without diacritics; a group id only in the third row.
      {"ten,id,ban be,ghi chu,nhom id\nA,11111111,x,,\nB,22222222,0,tôi,\nC,33333333,có,Tôi,g9\n",
       "11111111/A/0/0;22222222/B/0/0;33333333/C/1/1|g9|"},
      // Two qualifying columns: the leftmost wins.
      {"id,uid\n11111111,99999999\n", "11111111//0/0|-|"},
      // Short rows and invalid bytes are no error.
      {"uid,tên,nhóm\n1234567\n\xFF" "12345678,\xFE\n", "1234567//0/0;\xEF\xBF\xBD" "12345678/\xEF\xBF\xBD/0/0|-|"},
      {"user_id,name\n1,2\n", "file csv thiếu cột 'User ID'"},
      {"sep=;\n\n", "file csv trống"},
      {" \r\n\r\n", "file csv trống"},
  };
  for (const auto& c : cases) {
    auto parsed = friends::parse_csv(friends::decode_text(c.text));
    std::string got;
    if (!parsed) {
      got = parsed.error();
    } else {
      for (size_t i = 0; i < parsed->rows.size(); ++i) {
        const auto& r = parsed->rows[i];
        // Uids are printed as parsed, without a validity check: the 7-digit 1234567 of the fifth
        // case comes through. Bad uids are sorted out later, by the importers.
        got += (i ? ";" : "") + r.uid + "/" + r.name + "/" + (r.isFriend ? "1" : "0") + "/" + (r.me ? "1" : "0");
      }
      // A missing group id prints as a dash, while a missing group name is just an empty text and
      // looks the same as an empty one.
      got += "|" + parsed->groupId.value_or("-") + "|" + parsed->groupName;
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(MembersFile, ValidUids) {
  // Eight digits are enough and seven are not. Spaces around the number are allowed; a space
  // inside it, a plus sign or Arabic digits are not. The first entry spells out std::pair so that
  // the braced ones after it can take its type.
  for (auto [uid, ok] : {std::pair{"12345678", true}, {" 12345678 ", true}, {"1234567", false}, {"1234 5678", false},
                         {"+12345678", false}, {"", false}, {"١٢٣٤٥٦٧٨", false}})
    EXPECT_EQ(friends::valid_uid(uid), ok) << uid;
}

TEST_F(Imports, TargetsLeaveOutTheAccountAndRowsWithoutAnId) {
  auto t = friends::import_member_targets(file("m.csv", kExported));
  ASSERT_TRUE(t.ok()) << t.error();
  // Five rows give four targets: the own row goes, friends stay with their flag set, and the
  // id-only row stays with an empty name.
  EXPECT_EQ(Json(*t).dump(),
            R"([{"uid":"200000000001","name":"Minh Tuấn","groupId":"g300000000010","groupName":"Chợ Đêm, Sài Gòn","isFriend":true},)"
            R"({"uid":"450000000001","name":"Trần \"Bé\", Na","groupId":"g300000000010","groupName":"Chợ Đêm, Sài Gòn","isFriend":false},)"
            R"({"uid":"450000000002","name":"Khách Hai","groupId":"g300000000010","groupName":"Chợ Đêm, Sài Gòn","isFriend":false},)"
            R"({"uid":"460000000001","name":"","groupId":"g300000000010","groupName":"Chợ Đêm, Sài Gòn","isFriend":false}])");
  EXPECT_EQ(friends::import_member_targets(file("old.csv", "uid,name\n12345678,A\n")).error(),
            friends::kTargetsNoGroupText);
  EXPECT_EQ(friends::import_member_targets((dir / "missing.csv").string()).error(),
            "đọc file: No such file or directory");
  // x is not a valid uid. With a group named, a file without one usable row gives an empty list,
  // not an error.
  EXPECT_EQ(Json(*friends::import_member_targets(file("g.csv", "uid,nhóm id\nx,g1\n"))), Json::array());
}

TEST_F(Imports, FriendImportCountsEveryRowOnceAndQueuesInFileOrder) {
  contact("450000000002", "friend", "Khách Hai");  // a friend without the file's flag
  auto s = friends::friend_import(state, "A", file("m.csv", kExported), std::nullopt, std::nullopt);
  // The counts add up to the five rows: 2 added, 2 friends (one by the file's flag, one by the
  // stored contact) and the own row.
  EXPECT_EQ(summary(s).dump(),
            R"({"added":2,"alreadyListed":0,"alreadyFriends":2,"me":1,"invalid":0,"groupName":"Chợ Đêm, Sài Gòn"})");
  auto rows = stored_requests();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].uid, "450000000001");
  EXPECT_EQ(rows[1].uid, "460000000001");
  // Both rows carry the same createdAt, so the time alone cannot give the file order checked
  // above.
  EXPECT_EQ(rows[0].createdAt, rows[1].createdAt);
  EXPECT_EQ(rows[0].groupId, "g300000000010");
  EXPECT_EQ(rows[0].status, "queued");
  EXPECT_EQ(rows[0].id.size(), 32u);
  EXPECT_FALSE(rows[0].phone.has_value());
  // Again: nothing new, whatever became of the earlier requests.
  exec("UPDATE friend_requests SET status = 'recalled'");
  // The two rows added before now count as listed, so 0 + 2 + 2 + 1 is again five.
  EXPECT_EQ(summary(friends::friend_import(state, "A", file("m.csv", kExported), std::nullopt, std::nullopt)).dump(),
            R"({"added":0,"alreadyListed":2,"alreadyFriends":2,"me":1,"invalid":0,"groupName":"Chợ Đêm, Sài Gòn"})");
  EXPECT_TRUE(event_names().empty());  // the screen reloads by itself
}

TEST_F(Imports, TheGroupOfAFileThatNamesNone) {
  const std::string old = file("old.csv", "uid,name\n12345678,A\nabc,B\n");
  EXPECT_EQ(friends::friend_import(state, "A", old, std::nullopt, std::nullopt).error(), friends::kImportNoGroupText);
  // An empty group id counts as none, even with a group name beside it.
  EXPECT_EQ(friends::friend_import(state, "A", old, std::string(""), std::string("G")).error(),
            friends::kImportNoGroupText);
  // A group id given, no name anywhere: the stored group contact's name.
  EXPECT_EQ(friends::friend_import(state, "A", old, std::string("g1"), std::nullopt).error(),
            friends::kUnknownGroupNameText);
  contact("g1", "group", "");  // a stored group without a name is no better
  EXPECT_EQ(friends::friend_import(state, "A", old, std::string("g1"), std::nullopt).error(),
            friends::kUnknownGroupNameText);
  exec("UPDATE contacts SET name = 'Nhóm Một' WHERE id = 'g1'");
  EXPECT_EQ(summary(friends::friend_import(state, "A", old, std::string("g1"), std::nullopt)).dump(),
            R"({"added":1,"alreadyListed":0,"alreadyFriends":0,"me":0,"invalid":1,"groupName":"Nhóm Một"})");
  // The name looked up for the summary is stored with the request too, and the greeting's {group}
  // is filled from there.
  EXPECT_EQ(stored_requests()[0].groupName, "Nhóm Một");
  // A header without rows and a group given: all counts 0.
  EXPECT_EQ(summary(friends::friend_import(state, "A", file("h.csv", "uid\n"), std::string("g2"), std::string("G")))
                .dump(),
            R"({"added":0,"alreadyListed":0,"alreadyFriends":0,"me":0,"invalid":0,"groupName":"G"})");
}

TEST_F(Imports, AFileAboveTheCapIsRefusedBeforeItIsRead) {
  const std::string big = file("big.csv", "");
  // resize_file grows the empty file to one byte over the cap, so the test need not write 16 MB
  // itself.
  std::filesystem::resize_file(big, friends::kListMaxBytes + 1);
  EXPECT_EQ(friends::import_member_targets(big).error(), "đọc file: file quá lớn (hơn 16 MB)");
  EXPECT_EQ(phones::import_phone_targets(big).error(), "đọc file: file quá lớn (hơn 16 MB)");
  EXPECT_EQ(friends::read_list_file(dir.string()).error(), "đọc file: Is a directory");
}

// ---- phone lists ----

TEST(Phones, Normalising) {
  // Spaces, dots, dashes, a label and a stray quote are dropped before the digits are judged. A
  // leading 84 turns into 0 (84912345678 gives 0912345678), and nine digits without the 0 get one
  // (912345678). 849123456 also has nine digits but is refused: without its 84 just seven remain.
  // A 0 after the 84, as in 840912345678, is refused as well.
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"0912 345 678", "0912345678"},  {"0912.345.678", "0912345678"}, {"0912-345-678", "0912345678"},
      {"+84 912 345 678", "0912345678"}, {"84912345678", "0912345678"}, {"912345678", "0912345678"},
      {"SĐT: 0912345678", "0912345678"}, {"'0912345678", "0912345678"}, {"840912345678", std::nullopt},
      {"849123456", std::nullopt},     {"0012345678", std::nullopt},    {"1912345678", std::nullopt},
      {"091234567", std::nullopt},     {"09123456789", std::nullopt},   {"abc", std::nullopt},
      {"0", std::nullopt},             {"", std::nullopt},              {"０９１２３４５６７８", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(phones::normalize_phone(c.in), c.want) << c.in;
}

// "phone/name;..." then "|invalid", or the error.
std::string read_list(std::string_view text) {
  auto r = phones::parse_csv(text);
  if (!r) return r.error();
  std::string out;
  for (size_t i = 0; i < r->targets.size(); ++i) out += (i ? ";" : "") + r->targets[i].phone + "/" + r->targets[i].name;
  return out + "|" + std::to_string(r->invalid);
}

TEST(Phones, ReadingLists) {
  // A first row without a number is taken for a heading and not counted, which is why the list
  // with names first gives 1 invalid out of two rows. A semicolon does not separate: 0912345678;An
  // is one cell whose digits still make a number, while 0912345679;Bình 2 has eleven digits and is
  // invalid. A number listed twice is kept once, and the repeat is not counted as invalid.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"0912345678,An\n0987654321,Bình\n", "0912345678/An;0987654321/Bình|0"},
      {"Danh sách\n0912345678\n\n912345679\nabc\n", "0912345678/;0912345679/|1"},
      {"An,0912345678\nBình,0987654321\n", "|1"},
      // A numbering column first: the phone column is the specific one.
      {"Số thứ tự,Họ và tên,Số điện thoại\n1,An,0912345678\n2,Bình,'0987654321'\n",
       "0912345678/An;0987654321/Bình|0"},
      {"STT,Tên khách hàng,Số ĐT khách\n1,An,0912345678\n", "0912345678/An|0"},
      // The bare "số" still names the column when nothing more specific does.
      {"Số,Tên\n0912345678,An\n", "0912345678/An|0"},
      {"\"SĐT\",\"Name\"\n\"0912345678\",\"An\"\n", "0912345678/An|0"},
      {"Phone number;Name\n0912345678;An\n0912345679;Bình 2\n", "0912345678/|1"},
      {"Tel.\n0912345678\n0912345678\n", "0912345678/|0"},
      {"\xEF\xBB\xBFsep=,\nmobile,khach\n 0912345678 , An \n", "0912345678/An|0"},
      {"", "file csv trống"},
      {"sep=,\n \n", "file csv trống"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_list(c.text), c.want) << c.text;
}

TEST_F(Imports, PhoneTargetsAndPhoneRequests) {
  const std::string none = file("none.csv", "SĐT\nabc\n123\n");
  EXPECT_EQ(phones::import_phone_targets(none).error(), "File không có số điện thoại hợp lệ (10 số, bắt đầu bằng 0)");
  // The two commands part here: for targets a list without one good number is an error, for
  // requests it is a summary with 0 added and both rows invalid.
  EXPECT_EQ(summary(friends::friend_import_phones(state, "A", none)).dump(),
            R"({"added":0,"alreadyListed":0,"alreadyFriends":0,"me":0,"invalid":2,"groupName":"số điện thoại"})");

  const std::string list = file("p.csv", "SĐT,Tên\n0912345678,An\n+84987654321,\nx,y\n");
  EXPECT_EQ(Json(*phones::import_phone_targets(list)).dump(),
            R"({"targets":[{"phone":"0912345678","name":"An"},{"phone":"0987654321","name":""}],"invalid":1})");
  EXPECT_EQ(summary(friends::friend_import_phones(state, "A", list)).dump(),
            R"({"added":2,"alreadyListed":0,"alreadyFriends":0,"me":0,"invalid":1,"groupName":"số điện thoại"})");
  auto rows = stored_requests();
  ASSERT_EQ(rows.size(), 2u);
  // The uid is p: and the normalised number, so reading the list again gives the same uids, and
  // the second import below counts both as listed.
  EXPECT_EQ(rows[0].uid, "p:0912345678");
  EXPECT_EQ(rows[0].phone, "0912345678");
  EXPECT_EQ(rows[1].name, "0987654321");  // no name: the number
  EXPECT_EQ(rows[1].groupId, "");
  EXPECT_EQ(summary(friends::friend_import_phones(state, "A", list)).dump(),
            R"({"added":0,"alreadyListed":2,"alreadyFriends":0,"me":0,"invalid":1,"groupName":"số điện thoại"})");
}

}  // namespace
}  // namespace friends_test
