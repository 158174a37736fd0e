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
#include "e2e/harness.h"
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
  report("ready", true);
})();
)";

class Recorder {
 public:
  void add(const std::string& what, Json value) {
    std::lock_guard lk(mu_);
    got_.emplace(what, std::move(value));
    cv_.notify_all();
  }
  std::optional<Json> wait(const std::string& what, milliseconds limit = milliseconds(30000)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return got_.count(what) > 0; })) return std::nullopt;
    return got_.find(what)->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::string, Json> got_;
};

Json failed(const std::string& text) { return Json{{"ok", false}, {"v", text}}; }

void drive(gtkshell::GtkShell& sh, Recorder& rec) {
  if (!rec.wait("ready")) return ADD_FAILURE() << "the page never finished";
  const Json presets = Json::parse(R"json([
    {"key":"desktop","label":"Máy tính (giao diện Facebook đầy đủ, khuyến nghị)"},
    {"key":"android4","label":"Điện thoại Android cũ (bản lite Bloks sau đăng nhập, chỉ để thử)"},
    {"key":"kaios","label":"Điện thoại KaiOS (bản lite, Facebook báo không hỗ trợ)"},
    {"key":"iphone","label":"iPhone (Facebook vẫn trả bản lite Bloks)"}])json");
  // The four presets in their order; member order inside each object does not
  // survive the trip into the page's JavaScript, so it is not compared here.
  auto unordered = [](const std::optional<Json>& j) { return nlohmann::json::parse(j ? j->dump() : "null"); };
  EXPECT_EQ(unordered(rec.wait("presets")), unordered(Json{{"ok", true}, {"v", presets}}));
  EXPECT_EQ(rec.wait("near-miss"), failed("Command add-jobs not allowed by ACL"));
  EXPECT_EQ(rec.wait("bad-args"),
            failed("invalid args `limit` for command `list_jobs`: invalid type: string \"10\", expected i64"));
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
  gtkshell::Options opts;
  opts.app_id = "org.vireolan.E2eCommands";
  opts.non_unique = true;
  opts.assets = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return kPage;
    if (path == "/m.js") return kScript;
    return std::nullopt;
  };
  char arg0[] = "e2e_commands";
  char* argv[] = {arg0, nullptr};
  gtkshell::GtkShell sh(1, argv, opts);

  runtime::Runtime rt(2);
  runtime::RealClock clock;
  runtime::SystemRandom random;
  AppState state(sh, rt, clock, random, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE));
  Recorder rec;
  auto table = app::make_command_handler(state);
  sh.set_command_handler([&](const shell::Caller& caller, const std::string& cmd, Json args, shell::Reply reply) {
    if (cmd == "report" && caller.label == "ui") {
      rec.add(args.value("what", ""), args.value("value", Json()));
      return reply(true, nullptr);
    }
    table(caller, cmd, std::move(args), std::move(reply));
  });

  std::thread driver;
  int code = sh.run([&]() -> Result<void> {
    shell::WindowSpec w;
    w.title = "Vireolan commands";
    w.width = 800;
    w.height = 600;
    if (auto r = sh.create_main_window(w); !r) return r;
    shell::ViewSpec ui;
    ui.label = "ui";
    ui.url = "vireolan://app/index.html";
    ui.frontend = true;
    if (auto r = sh.create_view(ui); !r) return r;
    driver = std::thread([&] {
      drive(sh, rec);
      sh.quit();
    });
    return {};
  });
  driver.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
