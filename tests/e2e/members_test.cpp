// A group's members through the whole real stack, on the private display with
// the offline Zalo fixture site as Zalo: a front-end page adds an account,
// lists a small group's members and exports a group whose member panel needs
// scrolling, with every member's id read from the profile dialogs. The file's
// rows are the fixture group's members in panel order, then the id the page
// stores without showing its member; the page's progress reaches the front
// end as `bridge-event`.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/logging.h"
#include "bridge/bridge.h"
#include "e2e/app_run.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The front end here: commands go out through invoke; each outcome and every
// `bridge-event` come back through the test's own "report" command.
constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";
constexpr const char* kUiScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
I.listen("bridge-event", (e) => report("bridge-event", e.payload));
window.__vl = (what, cmd, args) =>
  I.invoke(cmd, args).then((v) => report(what, { ok: true, v }), (e) => report(what, { ok: false, v: e }));
report("ready", true);
)";

constexpr const char* kGroupId = "g300000000010";
constexpr const char* kGroupName = "Chợ Đêm, Sài Gòn";
constexpr const char* kGroupCell = "\"Chợ Đêm, Sài Gòn\"";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The data lines of the file, without their CRLF.
std::vector<std::string> data_lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = bytes.find("\r\n");
  while (at != std::string::npos) {
    const size_t next = bytes.find("\r\n", at + 2);
    if (next == std::string::npos) break;
    out.push_back(bytes.substr(at + 2, next - at - 2));
    at = next;
  }
  return out;
}

// The lines the fixture's "members" scenario gives, in panel order.
std::vector<std::string> expected_lines() {
  auto line = [](int n, const std::string& name, const std::string& id, const std::string& role, bool friend_,
                 const std::string& note) {
    return std::to_string(n) + "," + name + "," + id + "," + role + "," + (friend_ ? "Có" : "Không") + "," + note +
           "," + kGroupCell + "," + kGroupId + ",";
  };
  std::vector<std::string> out = {
      line(1, "Minh Tuấn", "200000000001", "Trưởng nhóm", true, ""),
      line(2, "Lan Anh", "100000000001", "Phó nhóm", true, "Tôi"),
      line(3, "Thu Hà", "200000000002", "Phó nhóm", true, ""),
      line(4, "\"Trần \"\"Bé\"\", Na\"", "450000000001", "Thành viên", false, ""),
      line(5, "Lê Văn 😀 Tí", "450000000002", "Thành viên", false, ""),
  };
  for (int i = 1; i <= 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Thành viên %03d", i);
    out.push_back(line(5 + i, name, std::to_string(700000100000LL + i), "Thành viên", i % 4 == 0, ""));
  }
  out.push_back(line(46, "", "460000000001", "Thành viên", false, "Chỉ có ID (Zalo không hiện tên)"));
  return out;
}

// The avatar column (last) of a line, which the fixture signs anew on every render.
std::string without_avatar(const std::string& line) { return line.substr(0, line.rfind(',') + 1); }

bool is_event(const Json& e, const std::string& account_id, const std::string& kind) {
  return e.is_object() && e.value("accountId", "") == account_id && e.value("kind", "") == kind;
}

bool logged_in_event(const Json& e, const std::string& account_id) {
  return (is_event(e, account_id, "ready") || is_event(e, account_id, "status")) && e["payload"].is_object() &&
         e["payload"].value("loggedIn", false);
}

void drive(gtkshell::GtkShell& sh, Reports& reports) {
  // One front-end command through invoke: its {ok, v}.
  auto ui = [&](const std::string& cmd, const Json& args, std::chrono::milliseconds limit) {
    return ui_call(sh, reports, cmd, args, limit);
  };
  ASSERT_TRUE(reports.wait("ready", nullptr, 1, kFirstLoad)) << "the front-end page never started";
  Json added = ui("add_account", Json{{"name", "Alpha"}}, 60s);
  ASSERT_TRUE(added["ok"].get<bool>()) << added;
  const std::string id = added["v"]["id"];
  ASSERT_TRUE(reports.wait("bridge-event", [&](const Json& e) { return logged_in_event(e, id); }, 1, 60s))
      << "no logged-in page event from the account";

  // The send screen's listing: members with ids, the account itself left out.
  Json listed = ui("list_group_members",
                     Json{{"accountId", id}, {"groupId", "g300000000001"}, {"groupName", "Nhóm Bán Hàng"}}, 120s);
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed;
  Json names = Json::array();
  for (const auto& m : listed["v"]) names.push_back(Json::array({m["uid"], m["name"], m["role"]}));
  EXPECT_EQ(names, Json::parse(R"([["200000000001", "Minh Tuấn", "member"], ["200000000002", "Thu Hà", "member"]])"));

  // The export of a group that needs scrolling, ids read from every profile.
  const fs::path out = fs::temp_directory_path() / ("vireolan-e2e-members-" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  Json summary = ui("export_group_members",
                      Json{{"accountId", id},
                           {"targetId", kGroupId},
                           {"targetName", kGroupName},
                           {"outDir", " " + out.string() + " "},
                           {"withIds", true}},
                      400s);
  ASSERT_TRUE(summary["ok"].get<bool>()) << summary;
  const Json& s = summary["v"];
  EXPECT_EQ(s["dir"], out.string());
  EXPECT_EQ(s["members"], 46);
  EXPECT_EQ(s["withIds"], 46);
  EXPECT_EQ(s["idOnly"], 1);
  EXPECT_EQ(s["total"], 45);
  EXPECT_EQ(s["restricted"], false);
  const fs::path csv = s.value("csv", "");
  EXPECT_EQ(csv.parent_path(), out);
  EXPECT_TRUE(csv.filename().string().starts_with("members_Chợ Đêm_ Sài Gòn_")) << csv;

  const std::string bytes = slurp(csv);
  ASSERT_TRUE(bytes.starts_with("\xEF\xBB\xBFSTT,Tên,User ID,Vai trò,Bạn bè,Ghi chú,Nhóm,Nhóm ID,Avatar\r\n"))
      << bytes.substr(0, 200);
  ASSERT_TRUE(bytes.ends_with("\r\n"));
  const auto lines = data_lines(bytes);
  const auto want = expected_lines();
  ASSERT_EQ(lines.size(), want.size()) << bytes;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(without_avatar(lines[i]), want[i]) << i;
  EXPECT_NE(lines[0].find(",http://127.0.0.1:"), std::string::npos) << lines[0];  // the member's picture
  EXPECT_TRUE(lines.back().ends_with(kGroupId + std::string(","))) << lines.back();

  // The page's progress, relayed to the front end for this account. The last
  // one travels apart from the answer and may reach the front end after it.
  auto progress = [&](const Json& e) { return is_event(e, id, "members-progress"); };
  auto done = reports.wait("bridge-event", [&](const Json& e) {
    return progress(e) && e["payload"].is_object() && e["payload"].value("phase", "") == "done";
  }, 1, 15s);
  ASSERT_TRUE(done) << "no progress event of the finished export";
  const size_t seen = reports.count("bridge-event", progress);
  ASSERT_GE(seen, 3u);
  EXPECT_EQ((*reports.wait("bridge-event", progress, seen))["payload"],
            (Json{{"phase", "done"}, {"done", 45}, {"total", 45}}));
  EXPECT_EQ((*reports.wait("bridge-event", progress, seen - 1))["payload"],
            (Json{{"phase", "ids"}, {"done", 45}, {"total", 45}}));
  fs::remove_all(out);
}

TEST(Members, ListAndExportAGroupFromTheFrontEnd) {
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", {"--scenario", "members", "--boot-ms", "0"});
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  use_env(home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login}));
  logging::init();

  Reports reports;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiPage, kUiScript);
  opts.reports = &reports;
  int code = run_driven(std::move(opts), [&](Program& p) { drive(p.sh, reports); });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
