// GtkShell in this process, on the private display: the app scheme, the page
// object's invoke and events, caller identity, and the front end kept on its
// own pages.
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"
#include "e2e/harness.h"
#include "shell/gtk/gtk_shell.h"

namespace e2e {
namespace {

using shell::Json;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/s.css">
<script type="module" src="/m.js"></script></head><body><div id="root">test page</div></body></html>
)";

constexpr const char* kStyle = "body { background-color: rgb(1, 2, 3); }\n";

constexpr const char* kScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
(async () => {
  report("css", getComputedStyle(document.body).backgroundColor);
  report("type", document.contentType);
  try { report("echo", await I.invoke("echo", { n: 1, s: "Đang tải…" })); } catch (e) { report("echo", "rejected " + e); }
  try { await I.invoke("fail", {}); report("fail", "resolved"); } catch (e) { report("fail", e); }
  try { const r = await fetch("/missing.txt"); report("missing", "status " + r.status); } catch (e) { report("missing", "error"); }
  try { const r = await fetch("/m.js"); report("js-type", r.headers.get("content-type")); } catch (e) { report("js-type", "error"); }
  I.listen("ping", (e) => report("ping", e));
  const stop = I.listen("ping", () => report("stopped listener ran", true));
  stop();
  report("ready", true);
})();
)";

// Log lines of this process, readable while others write.
class TextSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string str() {
    std::lock_guard lk(this->mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    spdlog::memory_buf_t b;
    this->formatter_->format(m, b);
    text_.append(b.data(), b.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

struct Report {
  shell::Caller caller;
  Json value;
};

class Recorder {
 public:
  void add(const std::string& what, Report r) {
    std::lock_guard lk(mu_);
    got_[what].push_back(std::move(r));
    cv_.notify_all();
  }
  std::optional<Report> wait(const std::string& what, milliseconds limit = milliseconds(30000)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return got_.count(what) > 0; })) return std::nullopt;
    return got_[what].front();
  }
  size_t count(const std::string& what) {
    std::lock_guard lk(mu_);
    return got_.count(what) ? got_[what].size() : 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Report>> got_;
};

void drive(gtkshell::GtkShell& sh, Recorder& rec, TextSink& logs, Home& home) {
  auto ready = rec.wait("ready");
  EXPECT_TRUE(ready) << logs.str();
  if (!ready) return;
  {
    EXPECT_EQ(ready->caller.label, "ui");
    EXPECT_EQ(ready->caller.url, "vireolan://app/index.html");
    EXPECT_EQ(rec.wait("css")->value, "rgb(1, 2, 3)");
    EXPECT_EQ(rec.wait("type")->value, "text/html");
    EXPECT_EQ(rec.wait("js-type")->value, "text/javascript; charset=utf-8");
    EXPECT_EQ(rec.wait("echo")->value, (Json{{"n", 1}, {"s", "Đang tải…"}}));
    EXPECT_EQ(rec.wait("fail")->value, "Lỗi thử");
    EXPECT_EQ(rec.wait("missing")->value, "error");

    // Events from any thread reach the page's listeners; a stopped one hears nothing.
    sh.emit("ping", Json{{"x", 2}});
    auto ping = rec.wait("ping");
    if (!ping) return ADD_FAILURE() << "no ping";
    EXPECT_EQ(ping->value, (Json{{"event", "ping"}, {"payload", {{"x", 2}}}}));
    EXPECT_EQ(rec.count("stopped listener ran"), 0u);

    // The front end cannot be navigated away from its own pages.
    sh.evaluate("ui", "location.href = 'https://example.invalid/'", nullptr);
    std::this_thread::sleep_for(milliseconds(500));
    sh.evaluate("ui", "window.__VIREOLAN_INTERNALS__.invoke('report', {what: 'where', value: location.href})",
                nullptr);
    auto where = rec.wait("where");
    if (!where) return ADD_FAILURE() << "no where";
    EXPECT_EQ(where->value, "vireolan://app/index.html");
    EXPECT_EQ(sh.view_url("ui"), "vireolan://app/index.html");
    EXPECT_NE(logs.str().find("ui: navigation refused: https://example.invalid/"), std::string::npos);

    // Another view cannot load the app's pages (the scheme lives in the
    // front end's context only); account views get their own page object
    // with a token, over a handler without reply.
    std::promise<void> made;
    sh.post_ui([&] {
      shell::ViewSpec acc;
      acc.label = "zalo-t";
      acc.url = "vireolan://app/index.html";
      acc.data_dir = home.root / "acc-t";
      acc.bounds = shell::Rect{-3000, -3000, 400, 300};
      EXPECT_TRUE(sh.create_view(acc).ok());
      acc.label = "zalo-u";
      acc.url = "data:text/html,<p>account</p>";
      acc.data_dir = home.root / "acc-u";
      acc.init_script = "window.__VIREOLAN_INTERNALS__.invoke('report', {what: 'token', value: "
                        "window.__VIREOLAN_INTERNALS__.token});";
      EXPECT_TRUE(sh.create_view(acc).ok());
      made.set_value();
    });
    made.get_future().wait();
    std::string token = sh.view_token("zalo-u");
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, sh.view_token("zalo-t"));
    EXPECT_EQ(sh.view_bounds("zalo-u"), (shell::Rect{-3000, -3000, 400, 300}));
    EXPECT_TRUE(sh.view_token("ui").empty());
    auto tok = rec.wait("token", milliseconds(10000));
    if (!tok) return ADD_FAILURE() << "no token report";
    EXPECT_EQ(tok->caller.label, "zalo-u");
    EXPECT_EQ(tok->caller.url, "data:text/html,<p>account</p>");
    EXPECT_EQ(tok->value, token);
    for (int i = 0; i < 100 && logs.str().find("zalo-t: load failed") == std::string::npos; ++i)
      std::this_thread::sleep_for(milliseconds(100));
    EXPECT_NE(logs.str().find("zalo-t: load failed vireolan://app/index.html"), std::string::npos) << logs.str();
  }
}

TEST(Shell, ServesTheAppSchemeAndCarriesCommandsAndEvents) {
  auto sink = std::make_shared<TextSink>();
  logging::add_sink(sink);
  Home home;

  // The shell's data folder lies in the throw-away home (read once per process).
  setenv("XDG_DATA_HOME", (home.root / "data").c_str(), 1);
  gtkshell::Options opts;
  opts.app_id = "org.vireolan.E2eShell";
  opts.non_unique = true;
  opts.prewarm_ui = true;
  opts.assets = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return kPage;
    if (path == "/s.css") return kStyle;
    if (path == "/m.js") return kScript;
    return std::nullopt;
  };
  char arg0[] = "e2e_shell";
  char* argv[] = {arg0, nullptr};
  gtkshell::GtkShell sh(1, argv, opts);
  Recorder rec;
  sh.set_command_handler([&](const shell::Caller& caller, const std::string& cmd, Json args, shell::Reply reply) {
    if (cmd == "echo") {
      // Answered from another thread: the shell marshals it.
      std::thread([reply, args] { reply(true, args); }).detach();
    } else if (cmd == "fail") {
      reply(false, "Lỗi thử");
    } else if (cmd == "report") {
      rec.add(args.value("what", ""), Report{caller, args.value("value", Json())});
      reply(true, nullptr);
    } else {
      reply(false, "Command " + cmd + " not found");
    }
  });

  std::thread driver;
  int code = sh.run([&]() -> Result<void> {
    shell::WindowSpec w;
    w.title = "Vireolan test";
    w.width = 800;
    w.height = 600;
    if (auto r = sh.create_main_window(w); !r) return r;
    shell::ViewSpec ui;
    ui.label = "ui";
    ui.url = "vireolan://app/index.html";
    ui.frontend = true;
    ui.data_dir = sh.data_dir() / "ui";  // the prewarmed web process's context
    if (auto r = sh.create_view(ui); !r) return r;
    driver = std::thread([&] {
      drive(sh, rec, *sink, home);
      sh.quit();
    });
    return {};
  });
  driver.join();
  EXPECT_EQ(code, 0);
  logging::remove_sink(sink);
}

}  // namespace
}  // namespace e2e
