// The shell facilities the front end calls: the opener's URL scope, the
// paths it may open or reveal, the dialog and the clipboard.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/shell_commands.h"
#include "commands_fixture.h"
#include "support/pictures.h"

using app::shell_cmd::url_in_scope;
using app_test::CommandFixture;
using shell::Json;

TEST(OpenerScope, OpensOnlyTheThreeKindsOfHttpsPage) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://vireolan.org/", true},
      {"https://vireolan.org/huong-dan?tab=1#gui-tin", true},
      {"https://zalo.me/g/abcXYZ_12-3", true},
      {"https://zalo.me/g/abc/", true},
      {"https://zalo.me/g/abc?src=qr", true},
      {"https://www.facebook.com/groups/123/posts/456/", true},
      {"https://www.facebook.com", true},
      {"HTTPS://WWW.FACEBOOK.COM/groups/1", true},
      // plain http, other schemes
      {"http://zalo.me/g/abc", false},
      {"http://www.facebook.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vireolan://app/index.html", false},
      // Zalo outside /g/
      {"https://zalo.me/", false},
      {"https://zalo.me/g/", false},
      {"https://zalo.me/x/abc", false},
      {"https://zalo.me/g/abc/def", false},
      {"https://zalo.me/g/../pc", false},
      {"https://zalo.me/g/%2e%2e/pc", false},
      {"https://chat.zalo.me/g/abc", false},
      // other sites and look-alikes
      {"https://facebook.com/groups/1", false},
      {"https://m.facebook.com/groups/1", false},
      {"https://www.facebook.com.evil.example/", false},
      {"https://evil.example/www.facebook.com", false},
      {"https://www.facebook.com@evil.example/", false},
      {"https://evil.example\\@www.facebook.com/", false},
      {"https://vireolan.org.evil.example/", false},
      {"https://www.facebook.com:8443/", false},
      {"https://www.facebook.com/ groups", false},
      {"https://www.facebook.com/\ngroups", false},
      {"https:///www.facebook.com/", false},
      {"https://www.facebook.com/%2e%2e/x", false},
      {"", false},
      {"www.facebook.com/groups/1", false},
  };
  // The URL is printed on a mismatch because the table has many rows and a bare true/false would
  // not tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(c.url), c.ok) << c.url;
}

// Goes through the command rather than url_in_scope itself, so it also shows that the command asks
// the scope before it asks the shell.
TEST(OpenerScope, OpenUrlCommandRefusesOutsideTheScope) {
  CommandFixture f;
  auto ok = f.call("open_url", Json{{"url", "https://zalo.me/g/abc"}});
  EXPECT_TRUE(ok.ok) << ok.value;
  auto bad = f.call("open_url", Json{{"url", "http://zalo.me/g/abc"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, app::shell_cmd::kUrlRefused);
  // One entry after two calls: the refused URL never reached the shell, and the accepted one
  // arrived unchanged.
  EXPECT_EQ(f.shell.opened, (std::vector<std::string>{"url:https://zalo.me/g/abc"}));
}

// Follows the grants in order: nothing is granted at first, then a pick grants one file, then
// grant_tree grants a folder. The order matters, because the first refusals only mean something
// while no grant exists.
TEST(OpenerPaths, OnlyPickedOrWrittenPathsOpen) {
  CommandFixture f;
  // Nothing picked yet: refused, and the shell is not asked.
  for (const char* cmd : {"open_path", "reveal_path"}) {
    auto a = f.call(cmd, Json{{"path", "/home/u/members.csv"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, app::shell_cmd::kPathRefused);
  }
  EXPECT_TRUE(f.shell.opened.empty());

  // next_pick is what the fake dialog will answer, so it has to be set before pick_files is
  // called.
  f.shell.next_pick = std::vector<std::string>{"/home/u/members.csv"};
  auto picked = f.call("pick_files", Json{{"title", "Chọn file members_*.csv đã xuất"},
                                           {"folder", false},
                                           {"multiple", false},
                                           {"filters", Json::array({Json{{"name", "Danh sách thành viên"},
                                                                         {"extensions", Json::array({"csv"})}}})}});
  ASSERT_TRUE(picked.ok) << picked.value;
  // The answer is an array even though `multiple` is false; a single choice is a list of one.
  EXPECT_EQ(picked.value, Json::array({"/home/u/members.csv"}));
  // One pick serves both commands: reveal_path and open_path check the same grants.
  EXPECT_TRUE(f.call("reveal_path", Json{{"path", "/home/u/members.csv"}}).ok);
  // The path is normalised for the check, so "/home/u/./members.csv" matches the picked
  // "/home/u/members.csv".
  EXPECT_TRUE(f.call("open_path", Json{{"path", "/home/u/./members.csv"}}).ok);
  // A picked file grants that file only, not its folder or its neighbours.
  for (const char* p : {"/home/u", "/home/u/other.csv", "/home/u/members.csv/../../.bashrc", "members.csv"})
    EXPECT_FALSE(f.call("open_path", Json{{"path", p}}).ok) << p;
  // A folder the app wrote grants what is inside it.
  f.state.opener_paths.grant_tree("/home/u/Xuất/An_2025-06-01_1200");
  EXPECT_TRUE(f.call("open_path", Json{{"path", "/home/u/Xuất/An_2025-06-01_1200/conversation.html"}}).ok);
  // Resolving ".." gives /home/u/Xuất/secret, which is beside the granted folder and not inside
  // it, although the text starts with the granted path.
  EXPECT_FALSE(f.call("open_path", Json{{"path", "/home/u/Xuất/An_2025-06-01_1200/../secret"}}).ok);
  // The exact list in order proves that no refused path was passed on. The "/./" is still there:
  // the shell receives the path as the caller wrote it, and only the check uses the normalised
  // form.
  EXPECT_EQ(f.shell.opened, (std::vector<std::string>{"reveal:/home/u/members.csv", "open:/home/u/./members.csv",
                                                      "open:/home/u/Xuất/An_2025-06-01_1200/conversation.html"}));
}

TEST(PickFiles, PassesTheDialogAndAnswersNullWhenCancelled) {
  CommandFixture f;
  // nullopt stands for a dialog closed without a choice; the command still succeeds and answers
  // null.
  f.shell.next_pick = std::nullopt;
  auto a = f.call("pick_files", Json{{"title", nullptr},
                                     {"folder", false},
                                     {"multiple", true},
                                     {"filters", Json::array({Json{{"name", "Ảnh"},
                                                                   {"extensions", Json::array({"png", "jpg"})}}})}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, nullptr);
  ASSERT_EQ(f.shell.picks.size(), 1u);
  const auto& spec = f.shell.picks[0];
  // A null title falls back to a default, here the one seen for choosing several files.
  EXPECT_EQ(spec.title, "Chọn các tệp");
  EXPECT_TRUE(spec.multiple);
  EXPECT_FALSE(spec.folder);
  EXPECT_FALSE(spec.save);
  ASSERT_EQ(spec.filters.size(), 1u);
  EXPECT_EQ(spec.filters[0].first, "Ảnh");
  EXPECT_EQ(spec.filters[0].second, (std::vector<std::string>{"png", "jpg"}));

  // A folder dialog: one folder, its own title.
  f.shell.next_pick = std::vector<std::string>{};
  // `multiple` is sent as true together with `folder`, to show that the folder choice wins and the
  // dialog is asked for a single folder.
  auto folder = f.call("pick_files", Json{{"title", "Chọn thư mục lưu hội thoại"},
                                          {"folder", true},
                                          {"multiple", true},
                                          {"filters", Json::array()}});
  EXPECT_EQ(folder.value, nullptr);  // an empty choice counts as cancelled
  EXPECT_TRUE(f.shell.picks[1].folder);
  EXPECT_FALSE(f.shell.picks[1].multiple);
  EXPECT_EQ(f.shell.picks[1].title, "Chọn thư mục lưu hội thoại");
}

TEST(PickFiles, RefusesFilterPatternsThatAreNotPlainExtensions) {
  CommandFixture f;
  // In turn: a wildcard, an extension holding path separators, an empty extension list, an entry
  // that is a string instead of an object, and a value that is no array at all.
  for (const Json& filters :
       {Json::array({Json{{"name", "x"}, {"extensions", Json::array({"*"})}}}),
        Json::array({Json{{"name", "x"}, {"extensions", Json::array({"csv/../../x"})}}}),
        Json::array({Json{{"name", "x"}, {"extensions", Json::array()}}}), Json::array({"csv"}), Json("csv")}) {
    auto a = f.call("pick_files", Json{{"folder", false}, {"multiple", false}, {"filters", filters}});
    EXPECT_FALSE(a.ok) << filters.dump();
    EXPECT_NE(a.value.get<std::string>().find("invalid args `filters`"), std::string::npos) << a.value;
  }
  // The filters are checked before the dialog is shown, so none of the five calls may leave a
  // recorded pick.
  EXPECT_TRUE(f.shell.picks.empty());
}

TEST(ShellFacilities, VersionAndClipboard) {
  CommandFixture f;
  EXPECT_EQ(f.call("app_version").value, config::version());
  EXPECT_TRUE(f.call("copy_text", Json{{"text", "Nhóm A\nhttps://www.facebook.com/groups/1\nlỗi"}}).ok);
  EXPECT_EQ(f.shell.clipboard, "Nhóm A\nhttps://www.facebook.com/groups/1\nlỗi");
  // Account pages cannot reach any of them.
  for (const char* cmd : {"app_version", "pick_files", "open_url", "open_path", "reveal_path", "copy_text"}) {
    // Only the caller differs from the calls above: the same commands that answered the front end
    // are refused to an account page.
    auto a = f.shell.send(app_test::zalo_caller(), cmd, Json::object());
    EXPECT_FALSE(a.ok) << cmd;
  }
}

TEST(ShellFacilities, PickedImagesMustBePictures) {
  CommandFixture f;
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const auto dir = std::filesystem::temp_directory_path() / ("vireolan-pick-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string real = test_pictures::write(dir / "a.jpg");
  const std::string fake = test_pictures::write_fake(dir);
  EXPECT_TRUE(f.call("check_images", Json{{"paths", Json::array({real})}}).ok);
  // One bad file refuses the whole list, and the message names that file and not the good one
  // before it.
  auto a = f.call("check_images", Json{{"paths", Json::array({real, fake})}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Tệp không dùng được làm ảnh: " + fake + " (không phải ảnh JPEG, PNG, GIF hay WebP)");
  // The checks above are EXPECT, which do not leave the test, so the folder is removed even when
  // one of them fails.
  std::filesystem::remove_all(dir);
}
