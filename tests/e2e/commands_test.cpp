// The command table behind the real shell, on the private display: a page of
// the front end's view calls commands through invoke and hears events, with
// WebKit carrying every message.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "bridge/app_state.h"
#include "app/commands.h"
#include "shell/events.h"
#include "e2e/app_run.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/gtk/gtk_shell.h"

namespace e2e {
namespace {

using shell::Json;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";

// Each outcome goes back through the test's own "report" command.
constexpr const char* kScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
const outcome = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e }));
(async () => {
  I.listen("jobs-changed", (e) => report("jobs-changed", e.payload));
  I.listen("window-busy", (e) => report("window-busy", e.payload));
  report("presets", await outcome(I.invoke("facebook_user_agents")));
  report("near-miss", await outcome(I.invoke("add-jobs", {})));
  report("bad-args", await outcome(I.invoke("list_jobs", { limit: "10" })));
  report("task-args", await outcome(I.invoke("zalo_call", { method: "ping" })));
  report("bridge", await outcome(I.invoke("bridge_result", { id: "r1", ok: true, data: null })));
  report("nested", await outcome(I.invoke("scheduler_info", { accountId: "a1" })));
  report("ready", true);
})();
)";


Json failed(const std::string& text) { return Json{{"ok", false}, {"v", text}}; }

void drive(gtkshell::GtkShell& sh, Reports& rec) {
  if (!rec.wait("ready", nullptr, 1, kFirstLoad)) return ADD_FAILURE() << "the page never finished";
  const Json presets = Json::parse(R"json([
    {"key":"desktop","label":"Máy tính (giao diện Facebook đầy đủ, khuyến nghị)"},
    {"key":"android4","label":"Điện thoại Android cũ (bản lite Bloks sau đăng nhập, chỉ để thử)"},
    {"key":"kaios","label":"Điện thoại KaiOS (bản lite, Facebook báo không hỗ trợ)"},
    {"key":"iphone","label":"iPhone (Facebook vẫn trả bản lite Bloks)"}])json");
  // The four presets in their order, each with its keys in record order.
  EXPECT_EQ(rec.wait("presets"), (Json{{"ok", true}, {"v", presets}}));
  // A nested record reaches the page with its keys in the record's order,
  // which is not the alphabetical one.
  auto nested = rec.wait("nested");
  ASSERT_TRUE(nested && (*nested)["v"].is_object()) << (nested ? nested->dump() : "no answer");
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*nested)["v"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "paused", "quietNow", "quietEnabled", "quietFrom", "quietTo",
                                            "dailyCap", "sentToday", "capped", "phoneDailyCap", "phoneSentToday",
                                            "phoneCapped"}));
  EXPECT_EQ(rec.wait("near-miss"), failed("Command add-jobs not allowed by ACL"));
  EXPECT_EQ(rec.wait("bad-args"),
            failed("Giá trị của \"limit\" không hợp lệ: cần một số nguyên. Chi tiết: invalid args `limit` for command "
                   "`list_jobs`: invalid type: string \"10\", expected i64"));
  // Answered from a runtime thread; the shell carries it back to the page.
  EXPECT_EQ(rec.wait("task-args"),
            failed("invalid args `accountId` for command `zalo_call`: command zalo_call missing required key "
                   "accountId"));
  EXPECT_EQ(rec.wait("bridge"), failed("Command bridge_result not allowed by ACL"));

  // Events from any thread reach the page's listeners with their payloads.
  std::thread([&] { events::jobs_changed(sh); }).join();
  events::window_busy(sh, "a1", true, "Đang gửi tin");
  EXPECT_EQ(rec.wait("jobs-changed"), Json(nullptr));
  EXPECT_EQ(rec.wait("window-busy"), (Json{{"accountId", "a1"}, {"busy", true}, {"note", "Đang gửi tin"}}));
}

TEST(Commands, FromTheFrontEndThroughTheRealShell) {
  Reports rec;
  std::thread driver;
  RunOptions opts;
  opts.shell = ui_page_options("org.vireolan.E2eCommands", kPage, kScript);
  opts.reports = &rec;
  opts.bare = true;
  opts.ended = [&] {
    if (driver.joinable()) driver.join();
  };
  int code = run_program(std::move(opts), [&](Program& p) -> Result<void> {
    driver = std::thread([&, &sh = p.sh] {
      drive(sh, rec);
      sh.quit();
    });
    return {};
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
