// A Facebook account's group list through the whole real program on the
// offline Facebook fixture: a list imported from a file, exported and
// imported into a second account gives the same list; the groups enriched
// from their pages, with progress in the front end; one group left through
// the page's own menu.
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/logging.h"
#include "e2e/app_run.h"
#include "store/queries_facebook.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::optional<db::FbGroup> stored_group(AppState& app, const std::string& account, const std::string& fb_id) {
  auto lk = app.db();
  auto got = db::list_fb_groups(lk.db, account);
  if (got)
    for (auto& g : *got)
      if (g.fbId == fb_id) return g;
  return std::nullopt;
}

std::vector<db::FbGroup> stored(AppState& app, const std::string& account) {
  auto lk = app.db();
  auto got = db::list_fb_groups(lk.db, account);
  return got ? *got : std::vector<db::FbGroup>{};
}

// What a group list holds, without the row ids, times and source.
Json listed(const std::vector<db::FbGroup>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) out.push_back(Json::array({g.fbId, g.name, g.url, g.privacy}));
  return out;
}

void drive(gtkshell::GtkShell& sh, AppState& app, Reports& reports, const std::string& origin, const fs::path& work) {
  auto ui = [&](const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 60s) {
    return ui_call(sh, reports, cmd, args, limit);
  };
  ASSERT_TRUE(reports.wait("ready", nullptr, 1, kFirstLoad)) << "the front-end page never started";
  Json a = ui("add_account", Json{{"name", "Shop A/B"}, {"kind", "facebook"}});
  ASSERT_TRUE(a["ok"].get<bool>()) << a;
  Json b = ui("add_account", Json{{"name", "Shop C"}, {"kind", "facebook"}});
  ASSERT_TRUE(b["ok"].get<bool>()) << b;
  const std::string ida = a["v"]["id"], idb = b["v"]["id"];

  // A list as a spreadsheet would save it: headings, a link with a query, a
  // bare id, a duplicate, a profile link.
  const fs::path list = work / "nhom.csv";
  std::ofstream(list, std::ios::binary) << "\xEF\xBB\xBF"
                                        << "Tên nhóm,Đường dẫn,Quyền riêng tư\r\n"
                                        << "Hội làm bánh Hà Nội," << origin << "/groups/1234567890/?ref=bookmarks,Công khai\r\n"
                                        << "\"Nhóm riêng, đã vào\",2000000000006,Riêng tư\r\n"
                                        << "Trùng," << origin << "/groups/1234567890/,\r\n"
                                        << "Hồ sơ," << origin << "/me/,\r\n";
  Json imported = ui("fb_import_groups", Json{{"accountId", ida}, {"path", list.string()}});
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported;
  EXPECT_EQ(imported["v"]["found"], 2) << imported;
  EXPECT_EQ(imported["v"]["added"], 2) << imported;
  const auto first = stored(app, ida);
  EXPECT_EQ(listed(first), Json::array({
                               Json::array({"1234567890", "Hội làm bánh Hà Nội", origin + "/groups/1234567890/", "public"}),
                               Json::array({"2000000000006", "Nhóm riêng, đã vào", origin + "/groups/2000000000006/",
                                            "private"}),
                           }));

  // Exported, then read into the second account: the same list.
  const fs::path out = work / "out";
  fs::create_directories(out);
  Json exported = ui("fb_export_groups", Json{{"accountId", ida}, {"outDir", out.string()}});
  ASSERT_TRUE(exported["ok"].get<bool>()) << exported;
  const std::string file = exported["v"];
  EXPECT_EQ(fs::path(file).parent_path(), out);
  EXPECT_TRUE(fs::path(file).filename().string().starts_with("nhom-facebook-Shop-A-B-")) << file;
  Json again = ui("fb_import_groups", Json{{"accountId", idb}, {"path", file}});
  ASSERT_TRUE(again["ok"].get<bool>()) << again;
  EXPECT_EQ(again["v"]["found"], 2) << again;
  EXPECT_EQ(listed(stored(app, idb)), listed(first));
  EXPECT_GE(reports.count("fb-groups-changed", [&](const Json& e) { return e.value("accountId", "") == idb; }), 1u);

  // A file that names no group stores nothing.
  const fs::path empty = work / "trong.csv";
  std::ofstream(empty) << "Tên,URL\nMột," << origin << "/me/\n";
  Json none = ui("fb_import_groups", Json{{"accountId", idb}, {"path", empty.string()}});
  EXPECT_FALSE(none["ok"].get<bool>());
  EXPECT_EQ(none["v"],
            "Không thấy link hay ID nhóm nào trong file (cần cột URL / ID, hoặc mỗi dòng một link nhóm)");

  // Enrichment: both groups visited on the fixture, their rows filled from
  // the group pages, progress in the front end.
  const Json ids = imported["v"]["ids"];
  Json enriched = ui("fb_enrich_groups", Json{{"accountId", ida}, {"ids", ids}}, 180s);
  ASSERT_TRUE(enriched["ok"].get<bool>()) << enriched;
  EXPECT_EQ(enriched["v"], 2);
  auto of_a = [&](const Json& e) { return e.value("accountId", "") == ida; };
  ASSERT_TRUE(reports.wait("fb-enrich-progress", of_a, 3, 5s)) << "missing progress events";
  EXPECT_EQ(*reports.wait("fb-enrich-progress", of_a, 1, 1s),
            (Json{{"accountId", ida}, {"done", 0}, {"total", 2}, {"name", "Hội làm bánh Hà Nội"}}));
  EXPECT_EQ(*reports.wait("fb-enrich-progress", of_a, 3, 1s),
            (Json{{"accountId", ida}, {"done", 2}, {"total", 2}, {"name", ""}}));
  auto bakery = stored_group(app, ida, "1234567890");
  auto privy = stored_group(app, ida, "2000000000006");
  ASSERT_TRUE(bakery && privy);
  EXPECT_EQ(bakery->members, "3,6K");
  EXPECT_EQ(bakery->privacy, "public");
  EXPECT_TRUE(bakery->joined);
  EXPECT_EQ(privy->members, "900");
  EXPECT_EQ(privy->privacy, "private");
  EXPECT_TRUE(privy->joined);

  // Leaving: a dry run only looks at the menu; then the real click path.
  Json dry = ui("fb_leave_group", Json{{"accountId", ida}, {"groupId", privy->id}, {"dryRun", true}}, 120s);
  ASSERT_TRUE(dry["ok"].get<bool>()) << dry;
  EXPECT_EQ(dry["v"], (Json{{"dryRun", true}, {"menuHasLeave", true}}));
  EXPECT_TRUE(stored_group(app, ida, "2000000000006")->joined);
  Json left = ui("fb_leave_group", Json{{"accountId", ida}, {"groupId", privy->id}}, 120s);
  ASSERT_TRUE(left["ok"].get<bool>()) << left;
  EXPECT_EQ(left["v"], (Json{{"left", true}}));
  EXPECT_FALSE(stored_group(app, ida, "2000000000006")->joined);
  EXPECT_EQ(stored_group(app, ida, "2000000000006")->privacy, "private");
  // The fixture's group page now offers joining.
  Json page = ui("zalo_call", Json{{"accountId", ida}, {"method", "groupState"}});
  ASSERT_TRUE(page["ok"].get<bool>()) << page;
  EXPECT_NE(page["v"].value("url", "").find("/groups/2000000000006"), std::string::npos) << page;
  EXPECT_FALSE(page["v"].value("joined", true)) << page;
}

TEST(FacebookGroups, ListThroughAFileAndBack) {
  Home home;
  FixtureSite site(home, "tests/fixtures/facebook/server.mjs");
  const std::string url = site.info.value("url", "");
  ASSERT_FALSE(url.empty()) << site.proc.output();
  use_env(home.env({"VIREOLAN_FACEBOOK_URL=" + url, "VIREOLAN_FACEBOOK_MOBILE_URL=" + url}));
  logging::init();
  const fs::path work = home.root / "files";
  fs::create_directories(work);

  Reports reports;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiCallsPage,
                               ui_calls_script({"fb-groups-changed", "fb-enrich-progress"}));
  opts.reports = &reports;
  int code = run_driven(std::move(opts),
                        [&](Program& p) { drive(p.sh, p.state, reports, site.info.value("origin", ""), work); });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
