// A conversation export in the real shell, against the offline Zalo fixture
// site on loopback: the front end's page adds a Zalo account and calls
// export_conversation for the conversation that holds one message of each
// kind; the app writes the folder with the page and the pictures read through
// the account window. The page is then opened in headless Chromium with every
// network request sent nowhere: it shows the messages (screenshot under
// build/e2e-screens/).
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/logging.h"
#include "e2e/app_run.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path build_dir() { return fs::path(VIREOLAN_BUILD_DIR); }

// The body stays empty: the page exists to load the module /m.js, whose text comes from ui_script.
constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";

// Builds the script that drives the export. It polls the login up to 240 times, 250 ms apart, so
// about 60 s, and goes on to export even if that fails, leaving "ready" false for the test to
// catch. The second export starts 300 ms after the first, and allSettled keeps its refusal as a
// result instead of aborting. "end" is reported after success and failure alike, since watch waits
// for it.
std::string ui_script(const fs::path& out_dir) {
  // Dumping the path as JSON yields a quoted, escaped literal that is also valid JavaScript, so a
  // quote or backslash in the path cannot break the script.
  return "const OUT = " + Json(out_dir.string()).dump() + R"(;
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const progress = [];
I.listen("export-progress", (e) => { progress.push(e); });
async function ready(accountId) {
  for (let i = 0; i < 240; i++) {
    const st = await I.invoke("zalo_status", { accountId }).catch(() => null);
    if (st && st.loggedIn) return true;
    await sleep(250);
  }
  return false;
}
(async () => {
  const account = await I.invoke("add_account", { name: "Xuất" });
  await report("ready", await ready(account.id));
  const args = { accountId: account.id, targetId: "200000000004", targetName: "Hoàng Yến", outDir: OUT, maxMessages: 100 };
  const t0 = Date.now();
  const [first, second] = await Promise.allSettled([
    I.invoke("export_conversation", args),
    sleep(300).then(() => I.invoke("export_conversation", args)),
  ]);
  await report("ms", Date.now() - t0);
  await report("first", first.status === "fulfilled" ? first.value : { failed: String(first.reason) });
  await report("second", second.status === "fulfilled" ? second.value : { failed: String(second.reason) });
  await sleep(200);
  await report("progress", progress);
})().catch((e) => report("error", String((e && e.message) || e))).then(() => report("end", true));
)";
}

// ------------------------------------------------------------ child side

runtime::Task<void> watch(AppState& app, Report& report, fs::path file, gtkshell::GtkShell& sh) {
  // The 200 s limit sits below the test's 240 s wait, so a stuck page still leaves a partial
  // report and an ordinary exit to examine.
  const auto t0 = std::chrono::steady_clock::now();
  while (!report.has("end") && std::chrono::steady_clock::now() - t0 < 200s) co_await app.clock.sleep(100ms);
  // Must come before quit: the test reads this file once the process has ended.
  report.save(file);
  sh.quit();
}

// Body of the child process. The report lives in this frame because both the tap and the watch
// task hold references to it while run_program runs.
int run_child(const fs::path& out_dir, const fs::path& report_file) {
  logging::init();
  Report report;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiPage, ui_script(out_dir));
  // Takes "report" calls from the "ui" page and answers them here; returning false leaves other
  // commands, such as export_conversation, to the application.
  opts.tap = [&report](const shell::Caller& caller, const std::string& cmd, Json& args, shell::Reply& reply) {
    if (cmd != "report" || caller.label != "ui") return false;
    report.put(args.value("what", std::string()), args.value("value", Json()));
    reply(true, nullptr);
    return true;
  };
  return run_program(std::move(opts), [&](Program& p) -> Result<void> {
    p.rt.spawn(watch(p.state, report, report_file, p.sh), "e2e export");
    return {};
  });
}

// ------------------------------------------------------------ test side

std::string read(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, which the callers' checks then reject.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This process starts the fixture site and runs the application as a child; the two share only the
// export folder and the report file, so all checks happen after the child has exited.
TEST(Export, AConversationFromTheUiPageBecomesAFolderThatOpensOffline) {
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", {"--scenario", "export", "--boot-ms", "0"});
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  const fs::path out = home.root / "exports";
  fs::create_directories(out);
  const fs::path report_file = home.root / "report.json";
  fs::create_directories(build_dir() / "e2e-screens");
  {
    // Runs this same test binary again; the four arguments select the --launch branch in main.
    Process app({fs::canonical("/proc/self/exe").string(), "--launch", out.string(), report_file.string()},
                home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login,
                          "VIREOLAN_LOG=info"}),
                build_dir() / "e2e-screens" / "export.log");
    auto code = app.wait_exit(240s);
    ASSERT_TRUE(code.has_value()) << app.output();
    EXPECT_EQ(*code, 0) << app.output();
  }
  // With exceptions off, a missing or broken report becomes a discarded value, so the next
  // assertion fails and prints the raw text.
  Json report = Json::parse(read(report_file), nullptr, false);
  ASSERT_TRUE(report.is_object()) << read(report_file);
  // Set only when the script itself threw, for example in add_account; a failed export shows up as
  // "failed" under "first" or "second".
  ASSERT_FALSE(report.contains("error")) << report["error"];
  SCOPED_TRACE(report.dump(1));
  EXPECT_EQ(report["ready"], true);

  // The second export, started while the first ran, was refused.
  EXPECT_EQ(report["second"].value("failed", ""), "Đang có một lượt xuất khác chạy, chờ xong đã") << report["second"];
  const Json& s = report["first"];
  // A failed first export holds only "failed", so stop here before the const lookups below, which
  // need their keys to exist.
  ASSERT_TRUE(s.contains("dir")) << s;
  EXPECT_EQ(s["messages"], 20);
  EXPECT_EQ(s["images"], 4);  // the album's second picture never loaded in the page
  EXPECT_EQ(s["failedImages"], 1);
  EXPECT_TRUE(s["firstTs"].is_null());  // the message without a readable time comes first
  EXPECT_EQ(s["lastTs"], 1741390200000);
  const fs::path dir = s["dir"].get<std::string>();
  EXPECT_EQ(dir.parent_path(), out);
  // rfind from position 0 is a prefix test; the rest of the folder name is left open.
  EXPECT_EQ(dir.filename().string().rfind("Hoàng Yến_", 0), 0u) << dir;
  std::vector<std::string> pictures;
  for (const auto& e : fs::directory_iterator(dir / "images")) {
    pictures.push_back(e.path().filename().string());
    // A PNG file starts with one non-ASCII byte followed by the letters PNG.
    EXPECT_EQ(read(e.path()).substr(1, 3), "PNG") << e.path();
  }
  // Directory iteration has no defined order.
  std::sort(pictures.begin(), pictures.end());
  // Number 0002 is absent: the failed picture keeps its place in the count. The part after the
  // underscore is the same in all four names, so the leading number is what tells them apart.
  EXPECT_EQ(pictures, (std::vector<std::string>{"0001_9100000000000000.png", "0003_9100000000000000.png",
                                                "0004_9100000000000000.png", "0005_9100000000000000.png"}));
  // Progress: the loading note first, five pictures, then the page.
  std::vector<std::string> phases;
  for (const auto& e : report["progress"]) {
    const Json& p = e["payload"];
    phases.push_back(p.value("phase", "?") + ":" + p.value("done", Json()).dump());
  }
  // The count reaches 5 though only 4 images were saved, because a failed picture also counts as
  // done.
  EXPECT_EQ(phases, (std::vector<std::string>{"load:0", "images:0", "images:1", "images:2", "images:3", "images:4",
                                              "images:5", "write:5", "done:5"}))
      << report["progress"];
  std::printf("export of 20 messages with 5 pictures through the fixture page: %.1f s\n",
              report["ms"].get<double>() / 1000.0);

  // The page in a browser that can reach no network: every message shows,
  // the pictures load from beside the page, and no script runs.
  const fs::path page = dir / "conversation.html";
  const fs::path png = build_dir() / "e2e-screens" / "export-conversation.png";
  // Requests go to a local proxy port where no listener is expected. The <-loopback> rule cancels
  // the browser's built-in exemption for loopback, so even the fixture site, still running, is out
  // of reach; file URLs do not use the proxy.
  const std::vector<std::string> chromium = {"/usr/bin/chromium-headless-shell",
                                             "--headless",
                                             "--no-sandbox",
                                             "--disable-gpu",
                                             "--no-first-run",
                                             "--proxy-server=127.0.0.1:9",
                                             "--proxy-bypass-list=<-loopback>",
                                             "--window-size=900,2400",
                                             "--virtual-time-budget=3000"};
  // A timeout becomes -1 and fails the check, yet the output is still returned so the later checks
  // can report too.
  auto run_chromium = [&](std::vector<std::string> extra, const fs::path& log) {
    std::vector<std::string> argv = chromium;
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("file://" + page.string());
    Process p(argv, home.env(), log);
    auto code = p.wait_exit(90s);
    EXPECT_EQ(code.value_or(-1), 0) << p.output();
    return p.output();
  };
  const std::string dom = run_chromium({"--dump-dom"}, home.root / "dom.txt");
  for (const char* shown : {"Chào chị, em gửi mẫu mới", "[Sticker]", "[Tin nhắn thoại]", "[Vị trí]", "Chợ Bến Thành",
                            "Bảng giá tháng 3", "(ảnh không tải được: không lấy được ảnh của tin 9100000000000000003)",
                            "Thử &lt;script&gt;alert(1)&lt;/script&gt;", "Saturday 08/03/2025"}) {
    EXPECT_NE(dom.find(shown), std::string::npos) << shown;
  }
  // Together with the escaped text above, this shows that the message containing a script tag
  // stayed text.
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  run_chromium({"--screenshot=" + png.string()}, home.root / "shot.txt");
  // The existence test comes first because file_size throws for a missing file.
  EXPECT_TRUE(fs::exists(png) && fs::file_size(png) > 10000) << png;
}

}  // namespace
}  // namespace e2e

// The child branch returns before any test setup. ensure_desktop gets the arguments before
// InitGoogleTest removes the flags it recognises.
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
