// The friends screen of the real front end in the real shell, against the
// offline Zalo fixture's "friends" scenario: an account added on the first-run
// card logs in and synchronises; on the friends screen a members file that
// names no group is refused and opens the source-group picker; with the group
// chosen the same file, picked in the native file dialog, queues the group's
// three strangers; one is sent with "Gửi ngay", then automatic sending is
// switched on with a 20 s gap and a greeting whose preview follows the
// typing, and the loop, stepped pass by pass on a clock of the test's own,
// sends the other two. The fixture then holds the three invitations with
// their greetings; a two-click bulk recall, its progress on the screen, takes
// them back. A screenshot is kept of each step.
#include <gtest/gtest.h>

#include <fstream>

#include "app/assets.h"
#include "base/config.h"
#include "base/logging.h"
#include "e2e/app_run.h"
#include "e2e/chooser.h"
#include "friends/store.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroupId = "g300000000001";
constexpr const char* kGroupName = "Nhóm Bán Hàng";
constexpr const char* kGreeting = "Chào {name}, mình là {me} ở nhóm {group}";
constexpr const char* kByButton = "Khách Hai";
constexpr const char* kPicker = "File không ghi nhóm, chọn nhóm nguồn rồi nhập lại";
const std::vector<std::pair<std::string, std::string>> kStrangers = {
    {"450000000011", "Khách Một"}, {"450000000012", "Khách Hai"}, {"450000000013", "Khách Ba"}};

fs::path shots() { return fs::path(VIREOLAN_BUILD_DIR) / "e2e-screens"; }

// A members file as an older export wrote it: no group columns. The account
// itself, two of its friends and the group's three strangers.
void write_members_file(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  out << "ID,Tên,Bạn bè,Ghi chú\n"
         "100000000001,Lan Anh,,Tôi\n"
         "200000000001,Minh Tuấn,Có,\n"
         "200000000002,Thu Hà,Có,\n";
  for (const auto& [uid, name] : kStrangers) out << uid << "," << name << ",,\n";
}

std::string first_account(AppState& app) {
  auto l = app.db();
  SQLite::Statement st(l.db, "SELECT id FROM accounts ORDER BY created_at LIMIT 1");
  return st.executeStep() ? st.getColumn(0).getString() : std::string();
}

int64_t group_count(AppState& app) {
  auto l = app.db();
  SQLite::Statement st(l.db, "SELECT COUNT(*) FROM contacts WHERE kind = 'group'");
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

// The select or field whose label reads `label`.
std::string labelled(const std::string& label, const std::string& what) {
  return "[...document.querySelectorAll('label.field')].find((l) => l.querySelector('span').textContent === " +
         Json(label).dump() + ").querySelector('" + what + "')";
}

// The name, status label and button texts of each listed request.
const char* kRows =
    "[...document.querySelectorAll('.friend-row')].map((r) => [r.cells[0].textContent, "
    "r.cells[2].firstChild.textContent, [...r.querySelectorAll('button')].map((b) => b.textContent)])";

// Clicks `button` in the request row of `name`.
std::string click_in_row(const std::string& name, const std::string& button) {
  return "(function (n, t) { const r = [...document.querySelectorAll('.friend-row')].find((e) => "
         "e.cells[0].textContent === n); const b = r && [...r.querySelectorAll('button')].find((e) => "
         "e.textContent === t); if (!b || b.disabled) return false; b.click(); return true; })(" +
         Json(name).dump() + ", " + Json(button).dump() + ")";
}

// Picks `path` in the native dialog the screen opened.
runtime::Task<bool> pick_in_dialog(UiDriver& ui, AppState& app, const fs::path& path, Report& report,
                                   const std::string& step) {
  bool held = false;
  for (int i = 0; i < 80 && !held; ++i) {
    held = co_await shell::on_ui(app.shell, [p = path.string()] { return chooser_select(p); });
    if (!held) co_await ui.sleep(250ms);
  }
  report.check(step + ": file chosen in the dialog", held);
  if (held) report.put(step + " dialog", co_await shell::on_ui(app.shell, [] { return chooser_title(); }));
  co_return held && co_await shell::on_ui(app.shell, [] { return chooser_respond(true); });
}

runtime::Task<void> road(UiDriver& ui, AppState& app, FriendPace& pace, Report& report, fs::path members) {
  using U = UiDriver;
  if (!co_await add_first_account(ui, report, "Shop A", "Thêm tài khoản Zalo & đăng nhập", "Kết bạn")) co_return;
  // The first synchronisation stores the groups the picker offers.
  const auto t0 = std::chrono::steady_clock::now();
  while (group_count(app) < 3 && std::chrono::steady_clock::now() - t0 < 90s) co_await ui.sleep(250ms);
  report.check("groups synchronised", group_count(app) >= 3, std::to_string(group_count(app)));
  // Its toast comes and goes before the screen's own toasts are read.
  co_await ui.toast_gone("Đã tự đồng bộ");

  co_await ui.value(U::click_text("Kết bạn", "[role=tab]"));
  bool shown = co_await ui.wait("document.querySelector('.friends-view') && "
                                "document.querySelector('[data-testid=friends-preview]')",
                                30s);
  report.check("friends screen", shown);
  if (!shown) co_return;
  report.put("emptyNote", co_await ui.value("document.querySelector('.friends-view .empty').textContent"));

  // A file without a group: the core's refusal, then the picker.
  co_await ui.keep_toasts();
  co_await ui.value(U::click_text("Nhập file thành viên…"));
  if (!co_await pick_in_dialog(ui, app, members, report, "first import")) co_return;
  bool asked = co_await ui.wait(labelled(kPicker, "select"), 30s);
  report.check("picker shown", asked);
  report.put("refusal", co_await ui.toast("không ghi nhóm", 20s));
  if (!asked) co_return;
  report.put("pickerGroups", co_await ui.value("[..." + labelled(kPicker, "select") +
                                               ".options].map((o) => [o.value, o.textContent])"));
  co_await ui.value(U::choose(".friends-panel select", kGroupId));
  co_await ui.sleep(300ms);
  co_await ui.keep_toasts();
  co_await ui.value(U::click_text("Nhập file thành viên…"));
  if (!co_await pick_in_dialog(ui, app, members, report, "second import")) co_return;
  bool listed = co_await ui.wait("document.querySelectorAll('.friend-row').length === 3", 30s);
  report.check("three queued", listed);
  report.put("importToast", co_await ui.toast("Nhóm \"", 20s));
  report.put("countLine", co_await ui.value("document.querySelector('[data-testid=friends-count]').textContent"));
  report.put("rowsQueued", co_await ui.value(kRows));
  co_await ui.sleep(500ms);
  screenshot(shots() / "friends-screen-1-imported.png");
  if (!listed) co_return;

  // One by hand.
  co_await ui.keep_toasts();
  report.check("send now", co_await ui.value(click_in_row(kByButton, "Gửi ngay")) == Json(true));
  const std::string sent_toast = co_await ui.toast("Đã gửi lời mời tới", 120s);
  report.check("sent by the button", sent_toast == std::string("Đã gửi lời mời tới ") + kByButton, sent_toast);

  // Automatic sending on, 20 s apart, with a greeting of its own.
  co_await ui.value(U::click(".friend-block .toggle input"));
  const std::string gap = ".friend-block input[type=number][min=\"20\"]";
  co_await ui.value(U::type(gap, "5"));
  // Below the minimum: kept while typed, the minimum once the field is left.
  co_await ui.value("(() => { const e = document.querySelector(" + Json(gap).dump() + "); e.focus(); e.blur(); return true; })()");
  report.put("gapTyped5", co_await ui.value(labelled("Giãn cách (giây)", "input") + ".value"));
  co_await ui.value(U::type(".friend-block textarea", kGreeting));
  bool previewed = co_await ui.wait(
      "document.querySelector('[data-testid=friends-preview]').textContent === "
      "'Xem trước: Chào Nguyễn Văn A, mình là Lan Anh ở nhóm Tên nhóm'",
      20s);
  report.check("preview follows the greeting", previewed,
               (co_await ui.value("document.querySelector('[data-testid=friends-preview]').textContent")).dump());
  co_await ui.value(U::type(gap, "20"));
  co_await ui.sleep(300ms);
  screenshot(shots() / "friends-screen-2-settings.png");
  co_await ui.keep_toasts();
  report.check("saved", co_await ui.value(U::click_text("Lưu cài đặt")) == Json(true));
  report.put("saveToast", co_await ui.toast("Đã lưu", 20s));

  const std::string every_sent =
      "document.querySelectorAll('.friend-row').length === 3 && [...document.querySelectorAll('.friend-row')]"
      ".every((r) => r.cells[2].firstChild.textContent === 'Đã gửi')";
  bool all_sent = false, stepped = true;
  for (const auto end = std::chrono::steady_clock::now() + 150s;
       !all_sent && stepped && std::chrono::steady_clock::now() < end;) {
    stepped = co_await pace.step();
    all_sent = co_await ui.wait(every_sent, 300ms);
  }
  report.check("all three sent", all_sent, stepped ? "" : "a pass of the loop never ended");
  co_await ui.sleep(500ms);
  report.put("rowsSent", co_await ui.value(kRows));
  report.put("summary", co_await ui.value("document.querySelector('[data-testid=friends-summary]').textContent"));
  screenshot(shots() / "friends-screen-3-sent.png");

  const std::string account = first_account(app);
  {
    auto l = app.db();
    auto stored = friends::list(l.db, account);
    report.put("stored", stored ? Json(*stored) : Json(stored.error()));
    report.put("settings", Json(friends::settings_of(l.db, account)));
  }
  auto invites = co_await probe(app, account, "window.__fixture.invites()");
  report.put("invites", invites ? *invites : Json(invites.error()));
  if (!all_sent) co_return;

  // All three recalled in bulk: armed by a first click, started by the second,
  // its progress shown until the rows read recalled.
  co_await ui.keep_toasts();
  report.check("tool recall armed", co_await ui.value(U::click_text("Thu hồi 3 lời mời do tool gửi")) == Json(true));
  report.check("tool recall started",
               co_await ui.value(U::click_text("Bấm lần nữa: thu hồi 3 lời mời của tool")) == Json(true));
  bool progress = co_await ui.wait("document.querySelector('.bulk-notice')", 30s);
  report.check("bulk progress shown", progress);
  report.put("recallToast", co_await ui.toast("Bắt đầu thu hồi", 20s));
  if (progress) {
    report.put("bulkNotice", co_await ui.value("document.querySelector('.bulk-notice').firstChild.textContent"));
    screenshot(shots() / "friends-screen-4-recalling.png");
  }
  bool recalled = co_await ui.wait(
      "!document.querySelector('.bulk-notice') && [...document.querySelectorAll('.friend-row')]"
      ".every((r) => r.cells[2].firstChild.textContent === 'Đã thu hồi')",
      150s);
  report.check("all three recalled", recalled);
  co_await ui.sleep(500ms);
  screenshot(shots() / "friends-screen-5-recalled.png");
  auto left = co_await probe(app, account, "window.__fixture.invites().map(function (i) { return i.id; })");
  report.put("invitesAfterRecall", left ? *left : Json(left.error()));
}

int run_child(const fs::path& out, const fs::path& members) {
  fs::create_directories(shots());
  Report report;
  FriendPace pace;
  return run_ui_road({.name = "e2e friends screen",
                      .report_file = out,
                      .road = [&](UiDriver& ui, Program& p) { return road(ui, p.state, pace, report, members); },
                      .friend_pace = &pace},
                     report);
}

TEST(FriendsScreen, AMembersFileImportedOnTheScreenIsSentOnTheFixture) {
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", {"--scenario", "friends", "--boot-ms", "0"});
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  const fs::path out = home.root / "road.json";
  const fs::path members = home.root / "members_Nhom_Ban_Hang.csv";
  write_members_file(members);
  fs::create_directories(shots());
  Process app({fs::canonical("/proc/self/exe").string(), "--launch", out.string(), members.string()},
              home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login, "VIREOLAN_LOG=info"}),
              shots() / "friends-screen.log");
  auto code = app.wait_exit(360s);
  ASSERT_TRUE(code.has_value()) << "the launch did not end\n" << app.output();
  EXPECT_EQ(*code, 0) << app.output();
  std::ifstream in(out);
  Json r = Json::parse(in, nullptr, false);
  ASSERT_TRUE(r.is_object()) << app.output();
  for (auto& c : r["checks"]) EXPECT_TRUE(c["ok"].get<bool>()) << c["name"] << " " << c["detail"];

  EXPECT_EQ(r["emptyNote"], "Chưa có ai. Nhập file thành viên ở cột bên phải để bắt đầu.");
  EXPECT_EQ(r["first import dialog"], "Chọn file members_*.csv đã xuất");
  EXPECT_NE(r["refusal"].get<std::string>().find("không ghi nhóm"), std::string::npos) << r["refusal"];
  // Hidden groups and local ids are not offered.
  ASSERT_TRUE(r["pickerGroups"].is_array()) << r["pickerGroups"];
  EXPECT_EQ(r["pickerGroups"][0], Json::array({"", "— chọn nhóm —"}));
  bool offered = false;
  for (const auto& o : r["pickerGroups"]) {
    offered |= o == Json::array({kGroupId, kGroupName});
    EXPECT_FALSE(o[0].get<std::string>().starts_with("h:")) << o;
  }
  EXPECT_TRUE(offered) << r["pickerGroups"];
  EXPECT_EQ(r["importToast"],
            "Nhóm \"Nhóm Bán Hàng\": thêm 3 người, 2 đã là bạn bè, bỏ qua dòng của chính bạn");
  EXPECT_EQ(r["countLine"], "Đang có 3 người trong danh sách: 3 từ 1 nhóm, 0 theo số điện thoại.");
  Json queued = Json::array();
  for (const auto& [uid, name] : kStrangers) queued.push_back(Json::array({name, "Chờ gửi", {"Gửi ngay", "Xoá"}}));
  EXPECT_EQ(r["rowsQueued"], queued);
  EXPECT_EQ(r["gapTyped5"], "20");
  EXPECT_EQ(r["saveToast"], "Đã lưu. Tool sẽ tự gửi lời mời theo nhịp đã đặt khi cửa sổ Zalo đang mở.");
  EXPECT_EQ(r["summary"],
            "Hôm nay đã gửi 3/20 · 0 chờ gửi · 3 đang chờ trả lời · 0 đã kết bạn · tự động gửi đang bật · tự động "
            "thu hồi tắt");
  EXPECT_EQ(r["settings"]["enabled"], true);
  EXPECT_EQ(r["settings"]["gapSecs"], 20);
  EXPECT_EQ(r["settings"]["message"], kGreeting);

  // In the store: each stranger sent once through the chosen group.
  ASSERT_TRUE(r["stored"].is_array()) << r["stored"];
  EXPECT_EQ(r["stored"].size(), 3u) << r["stored"];
  for (const auto& s : r["stored"]) {
    EXPECT_EQ(s["status"], "sent") << s;
    EXPECT_EQ(s["groupId"], kGroupId) << s;
    EXPECT_EQ(s["groupName"], kGroupName) << s;
  }
  // On the fixture: the scenario's own waiting one, then the three with
  // their greetings, the one sent by hand with the greeting saved at the time.
  const Json& invites = r["invites"];
  ASSERT_TRUE(invites.is_array()) << invites;
  for (const auto& [uid, name] : kStrangers) {
    SCOPED_TRACE(name);
    int times = 0;
    std::string message;
    for (const auto& i : invites)
      if (i.value("id", "") == uid) ++times, message = i.value("message", "");
    EXPECT_EQ(times, 1) << invites;
    if (name == kByButton)
      EXPECT_EQ(message, "Xin chào Khách Hai, mình là Lan Anh. Mình biết bạn qua nhóm Nhóm Bán Hàng. Kết bạn với mình nhé!");
    else
      EXPECT_EQ(message, "Chào " + name + ", mình là Lan Anh ở nhóm Nhóm Bán Hàng");
  }
  EXPECT_EQ(invites.size(), 4u) << invites;

  EXPECT_EQ(r["recallToast"], "Bắt đầu thu hồi 3 lời mời do tool gửi, theo dõi ở bảng bên dưới");
  const std::string notice = r.value("bulkNotice", "");
  EXPECT_TRUE(notice.starts_with("Đang thu hồi lời mời do tool gửi: ") && notice.ends_with("/3…")) << notice;
  // Only the invitation the tool did not send is left waiting.
  EXPECT_EQ(r["invitesAfterRecall"], Json::array({"400000000003"}));
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
