// The contacts screen of the real front end in the real shell, against the
// offline Zalo fixture site on loopback: contacts synced with the screen's
// button, two contacts labelled and one excluded through the screen, one
// conversation exported from the screen's export panel, and its folder shown
// through the result's "Mở thư mục" button. The file manager is a stand-in on
// the private session bus that records the items it was asked to show.
//
// The ui view is driven by evaluating script in it (UiDriver).
#include <gio/gio.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/assets.h"
#include "base/config.h"
#include "base/logging.h"
#include "e2e/app_run.h"
#include "e2e/harness.h"
#include "store/queries_accounts.h"
#include "store/queries_contacts.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path build_dir() { return fs::path(VIREOLAN_BUILD_DIR); }
fs::path shots() { return build_dir() / "e2e-screens"; }

constexpr const char* kLabel = "Khách VIP";
constexpr const char* kTagged[] = {"200000000001", "200000000002"};  // Minh Tuấn, Thu Hà
constexpr const char* kExcluded = "200000000003";                    // Quốc Bảo
constexpr const char* kExported = "200000000004";                    // Hoàng Yến

// org.freedesktop.FileManager1 on the session bus: ShowItems is recorded.
class FileManager {
 public:
  FileManager() {
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                            &FileManager::acquired, nullptr, nullptr, this, nullptr);
  }
  ~FileManager() {
    g_bus_unown_name(owner_);
    g_dbus_node_info_unref(info_);
  }
  std::vector<std::string> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  static void acquired(GDBusConnection* conn, const gchar*, gpointer self) {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* fm = static_cast<FileManager*>(data);
          GVariantIter* it = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &it, &startup);
          const gchar* uri = nullptr;
          {
            std::lock_guard lk(fm->mu_);
            while (g_variant_iter_next(it, "&s", &uri)) fm->shown_.push_back(std::string(method) + " " + uri);
          }
          g_variant_iter_free(it);
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    auto* fm = static_cast<FileManager*>(self);
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", fm->info_->interfaces[0], &vtable, fm,
                                      nullptr, nullptr);
  }
  std::mutex mu_;
  std::vector<std::string> shown_;
  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
};

// ------------------------------------------------------------ child side

struct Driver {
  Driver(AppState& a, Report& r, FileManager& f, UiDriver& u) : app(a), report(r), fm(f), ui(u) {}
  AppState& app;
  Report& report;
  FileManager& fm;
  UiDriver& ui;
};

runtime::Task<void> pause(AppState& app, std::chrono::milliseconds d) { co_await app.clock.sleep(d); }

void run_ui(Driver& d, const std::string& script) { d.ui.run(script); }
runtime::Task<Json> probe(Driver& d, const std::string& expr) { co_return co_await d.ui.value(expr); }
runtime::Task<bool> wait_ui(Driver& d, const std::string& expr, std::chrono::milliseconds limit) {
  co_return co_await d.ui.wait(expr, limit);
}
std::string click(const std::string& text) { return UiDriver::click_text(text); }
std::string enabled(const std::string& text) {
  return "[...document.querySelectorAll('button')].some((e) => e.textContent.trim() === " + Json(text).dump() +
         " && !e.disabled)";
}
std::string click_row(const std::string& id) { return UiDriver::click(".contact-row[data-id=\"" + id + "\"]"); }
const char* kToast = "((document.querySelector('.toast') || {}).textContent || '')";

// Clicks when it can (the button may not be there or enabled yet: a login, a
// load; the click expression is true once it clicked), then waits for `done`;
// each step is a named check.
runtime::Task<bool> step(Driver& d, const std::string& name, const std::string& action, const std::string& done,
                         std::chrono::milliseconds limit = 60s) {
  const bool acted = co_await wait_ui(d, action, limit);
  const bool ok = acted && co_await wait_ui(d, done, limit);
  d.report.check(name, ok, acted ? "" : "could not act");
  co_return ok;
}

// A step whose result is the toast `text`. The toast shown before it is let go
// first (its timer would clear this one) and every toast shown is kept: on a
// loaded machine one can come and go between two probes.
runtime::Task<bool> toast_step(Driver& d, const std::string& name, const std::string& action,
                               const std::string& text) {
  co_await d.ui.keep_toasts();
  const bool acted = co_await wait_ui(d, action, 60s);
  const std::string shown = acted ? co_await d.ui.toast(text, 60s) : "";
  d.report.check(name, shown == text, acted ? shown : "could not act");
  co_return shown == text;
}

runtime::Task<void> drive(Driver& d, fs::path out_dir) {
  AppState& app = d.app;
  bool card = co_await wait_ui(d, "document.querySelector('input[placeholder^=\"Tên gợi nhớ\"]')", 60s);
  d.report.check("first-run card", card);
  if (!card) co_return;
  // The export folder chosen earlier, as the panel keeps it.
  run_ui(d, "localStorage.setItem('vireolan:export_dir', " + Json(out_dir.string()).dump() + ");");
  run_ui(d, "window.__VIREOLAN_INTERNALS__.invoke('add_account', {name: 'Shop A', kind: 'zalo'});");
  // Logged in: the contacts tab unlocks.
  if (!co_await step(d, "contacts tab", "(function () { const t = [...document.querySelectorAll('[role=tab]')]"
                                        ".find((e) => e.textContent === 'Danh bạ'); if (!t || t.disabled) return false;"
                                        " t.click(); return true; })()",
                     "document.querySelector('.contacts-screen')", 120s))
    co_return;

  // The sign-in's own sync may have a toast up: see toast_step.
  co_await d.ui.keep_toasts();
  if (!co_await step(d, "sync from the pane", click("⟳ Đồng bộ từ Zalo"),
                     "document.querySelectorAll('.contact-row').length >= 9 && "
                     "window.__e2eToasts.some((t) => t.startsWith('Đồng bộ xong'))",
                     120s))
    co_return;
  d.report.put("syncToast", co_await d.ui.toast("Đồng bộ xong", 1s));
  d.report.put("summary", co_await probe(d, "document.querySelector('[data-testid=contacts-summary]').textContent"));

  // Two labelled through the prompt.
  for (const char* id : kTagged) co_await probe(d, click_row(id));
  co_await probe(d, click("Đã chọn (2)"));
  if (!co_await step(d, "label prompt", click("🏷 Gán nhãn…"), "document.querySelector('[role=dialog] input')"))
    co_return;
  co_await probe(d, UiDriver::type("[role=dialog] input", kLabel));
  co_await pause(app, 300ms);
  if (!co_await toast_step(d, "labelled", click("Gán nhãn"),
                           std::string("Đã gán nhãn \"") + kLabel + "\" cho 2 liên hệ"))
    co_return;

  // One excluded.
  co_await probe(d, click("Bỏ chọn tất cả"));
  co_await probe(d, click_row(kExcluded));
  if (!co_await toast_step(d, "excluded", click("⛔ Loại trừ"),
                           "Đã loại trừ 1 liên hệ: không bao giờ gửi tin hay trả lời tự động"))
    co_return;
  d.report.put("rowsAfter", co_await probe(d, "[...document.querySelectorAll('.contact-row')].filter((r) => "
                                              "r.querySelector('.tag')).map((r) => [r.dataset.id, "
                                              "[...r.querySelectorAll('.tag')].map((t) => t.textContent)])"));

  // One conversation exported from the panel, its folder shown.
  co_await probe(d, click("Bỏ chọn tất cả"));
  co_await probe(d, click_row(kExported));
  co_await probe(d, click("📤 Xuất hội thoại…"));
  if (!co_await step(d, "exported", click("Xuất hội thoại"), enabled("Mở thư mục"), 180s)) {
    d.report.put("panel", co_await probe(d, "document.querySelector('.export-panel').textContent"));
    co_return;
  }
  d.report.put("result", co_await probe(d, "document.querySelector('.export-result').textContent"));
  co_await pause(app, 800ms);
  screenshot(shots() / "contacts-export-result.png");
  co_await probe(d, click("Mở thư mục"));
  for (int i = 0; i < 100 && d.fm.shown().empty(); ++i) co_await pause(app, 100ms);
  d.report.put("shown", d.fm.shown());
  co_await pause(app, 500ms);
  d.report.put("toastAfterReveal", co_await probe(d, kToast));

  // What the store holds now.
  auto lk = app.db();
  auto accounts = db::list_accounts(lk.db);
  if (!accounts || accounts->empty()) co_return;
  auto list = db::list_contacts(lk.db, accounts->front().id, std::nullopt);
  Json stored = Json::object();
  if (list)
    for (const auto& c : *list) stored[c.id] = Json{{"tags", c.tags}, {"excluded", c.excluded}};
  d.report.put("stored", stored);
}

int run_child(const fs::path& out_dir, const fs::path& report_file) {
  fs::create_directories(shots());
  Report report;
  std::unique_ptr<FileManager> fm;
  std::unique_ptr<Driver> driver;
  return run_ui_road({.name = "e2e contacts screen",
                      .report_file = report_file,
                      .road =
                          [&](UiDriver& ui, Program& p) {
                            driver = std::make_unique<Driver>(p.state, report, *fm, ui);
                            return drive(*driver, out_dir);
                          },
                      // The file manager owns its bus name from the main context.
                      .started = [&](Program&) { fm = std::make_unique<FileManager>(); },
                      .ended = [&] { fm.reset(); }},
                     report);
}

// ------------------------------------------------------------ test side

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ContactsScreen, SyncLabelExcludeExportAndShowTheFolder) {
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", {"--scenario", "export", "--boot-ms", "0"});
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  const fs::path out = home.root / "Xuất";
  fs::create_directories(out);
  const fs::path report_file = home.root / "report.json";
  fs::create_directories(shots());
  {
    Process app({fs::canonical("/proc/self/exe").string(), "--launch", out.string(), report_file.string()},
                home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login,
                          "VIREOLAN_LOG=info"}),
                shots() / "contacts-screen.log");
    auto code = app.wait_exit(360s);
    ASSERT_TRUE(code.has_value()) << app.output();
    EXPECT_EQ(*code, 0) << app.output();
  }
  Json report = Json::parse(read(report_file), nullptr, false);
  ASSERT_TRUE(report.is_object()) << read(report_file);
  SCOPED_TRACE(report.dump(1));
  for (auto& c : report["checks"]) EXPECT_TRUE(c["ok"].get<bool>()) << c["name"] << " " << c["detail"];

  // The store holds the labels and the exclusion the screen set, nothing else.
  const Json& stored = report["stored"];
  ASSERT_TRUE(stored.is_object() && stored.size() >= 9) << stored;
  for (auto& [id, c] : stored.items()) {
    bool tagged = id == kTagged[0] || id == kTagged[1];
    EXPECT_EQ(c["tags"], tagged ? Json::array({kLabel}) : Json::array()) << id;
    EXPECT_EQ(c["excluded"], id == kExcluded) << id;
  }

  // The export wrote its folder and the reveal button showed its page.
  std::string dir;
  for (const auto& e : fs::directory_iterator(out)) dir = e.path().string();
  ASSERT_FALSE(dir.empty()) << "no export folder";
  EXPECT_TRUE(fs::exists(fs::path(dir) / "conversation.html"));
  EXPECT_NE(report["result"].get<std::string>().find("Hoàng Yến · 20 tin nhắn"), std::string::npos) << report["result"];
  gchar* uri = g_filename_to_uri((fs::path(dir) / "conversation.html").c_str(), nullptr, nullptr);
  ASSERT_TRUE(uri);
  EXPECT_EQ(report["shown"], Json::array({std::string("ShowItems ") + uri}));
  g_free(uri);
  // No refusal from the opener (the summary toast may still be up, or gone).
  const std::string toast = report["toastAfterReveal"].get<std::string>();
  EXPECT_TRUE(toast.empty() || toast == "Đã xuất 1/1 hội thoại") << toast;
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
