// GtkShell in this process, on the private display: the app scheme, the page
// object's invoke and events, caller identity, and the front end kept on its
// own pages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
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
  report("automated", navigator.webdriver === true);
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

// A loopback web site for the account views: /acc is a page of the view's
// own site, /redirect sends the browser to another host (localhost) by 302.
class Site {
 public:
  Site() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Site() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string foreign() const { return "http://localhost:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
      std::string req(buf, n > 0 ? size_t(n) : 0);
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::string out;
      if (path == "/redirect") {
        out = "HTTP/1.1 302 Found\r\nLocation: " + foreign() + "/landed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        std::string body = "<!doctype html><html><body>page " + path + "</body></html>";
        out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
      }
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// This process's web content children (the name the kernel keeps is cut at 15 bytes).
std::set<int> web_processes() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == "WebKitWebProces") out.insert(std::stoi(name));
  }
  return out;
}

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

// What the shell told about each view's navigations, crashes and closing.
class Changes {
 public:
  void add(const std::string& label, shell::ViewChange c) {
    std::lock_guard lk(mu_);
    seen_.emplace_back(label, c);
    cv_.notify_all();
  }
  size_t mark() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  // Told after the mark `from`.
  bool wait(size_t from, const std::string& label, shell::ViewChange c, milliseconds limit = milliseconds(30000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (size_t i = from; i < seen_.size(); ++i)
        if (seen_[i].first == label && seen_[i].second == c) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, shell::ViewChange>> seen_;
};

void drive(gtkshell::GtkShell& sh, Recorder& rec, Changes& changes, TextSink& logs, Home& home) {
  auto ready = rec.wait("ready", kFirstLoad);
  EXPECT_TRUE(ready) << logs.str();
  if (!ready) return;
  const std::set<int> ui_processes = web_processes();  // the front end's only, so far
  {
    EXPECT_EQ(ready->caller.label, "ui");
    EXPECT_EQ(ready->caller.url, "vireolan://app/index.html");
    EXPECT_EQ(rec.wait("css")->value, "rgb(1, 2, 3)");
    EXPECT_EQ(rec.wait("type")->value, "text/html");
    // A normal start: no automation anywhere.
    EXPECT_EQ(rec.wait("automated")->value, false);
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
    // front end's context only, and no account view leaves its sites);
    // account views get their own page object with a token, over a handler
    // without reply, on their own sites only.
    Site site;
    const std::string own = site.origin() + "/acc";
    std::promise<void> made;
    sh.post_ui([&] {
      shell::ViewSpec acc;
      acc.label = "zalo-t";
      acc.url = "vireolan://app/index.html";
      acc.data_dir = home.root / "acc-t";
      acc.origins = {site.origin()};
      acc.bounds = shell::Rect{-3000, -3000, 400, 300};
      EXPECT_TRUE(sh.create_view(acc).ok());
      acc.label = "zalo-u";
      acc.url = own;
      acc.data_dir = home.root / "acc-u";
      acc.init_script = "window.__VIREOLAN_INTERNALS__.invoke('report', {what: 'token', value: "
                        "window.__VIREOLAN_INTERNALS__.token}); window.__VIREOLAN_INTERNALS__.invoke('report', "
                        "{what: 'injected', value: location.href});";
      EXPECT_TRUE(sh.create_view(acc).ok());
      made.set_value();
    });
    made.get_future().wait();
    std::string token = sh.view_token("zalo-u");
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, sh.view_token("zalo-t"));
    EXPECT_EQ(sh.view_bounds("zalo-u"), (shell::Rect{-3000, -3000, 400, 300}));
    EXPECT_TRUE(sh.view_token("ui").empty());
    auto tok = rec.wait("token", milliseconds(40000));
    if (!tok) return ADD_FAILURE() << "no token report\n" << logs.str();
    EXPECT_EQ(tok->caller.label, "zalo-u");
    EXPECT_EQ(tok->caller.url, own);
    EXPECT_EQ(tok->value, token);
    auto wait_log = [&](const std::string& text) {
      for (int i = 0; i < 300 && logs.str().find(text) == std::string::npos; ++i)
        std::this_thread::sleep_for(milliseconds(100));
      return logs.str().find(text) != std::string::npos;
    };
    auto wait_count = [&](const std::string& what, size_t n) {
      for (int i = 0; i < 300 && rec.count(what) < n; ++i) std::this_thread::sleep_for(milliseconds(100));
      return rec.count(what) >= n;
    };
    EXPECT_TRUE(wait_log("zalo-t: load failed vireolan://app/index.html")) << logs.str();

    // A page posting a 200 KB deeply nested message (which used to run the
    // stack out) or a 10 MB one is dropped unread, with the view's token in
    // front or without it (then for that alone); the view's next message and
    // the front end's commands still go through.
    sh.evaluate("zalo-u",
                "const post = (t) => window.webkit.messageHandlers.bridge.postMessage(t);"
                "const token = " + Json(token).dump() + ";"
                "const deep = '{\"cmd\":\"report\",\"args\":{\"what\":\"deep\",\"value\":' + '['.repeat(100000) + "
                "']'.repeat(100000) + '}}';"
                "post(token + deep);"
                "post(token + '{\"cmd\":\"report\",\"args\":{\"what\":\"big\",\"value\":\"' + 'a'.repeat(10 << 20) + "
                "'\"}}');"
                "post(deep);"
                "post(JSON.stringify({cmd: 'report', args: {what: 'untokened', value: 1}}));"
                "window.__VIREOLAN_INTERNALS__.invoke('report', {what: 'after', value: 1});",
                nullptr);
    EXPECT_TRUE(rec.wait("after", milliseconds(90000))) << logs.str();
    EXPECT_EQ(rec.count("deep"), 0u);
    EXPECT_EQ(rec.count("big"), 0u);
    EXPECT_EQ(rec.count("untokened"), 0u);
    EXPECT_NE(logs.str().find("zalo-u: message refused: message without its view token"), std::string::npos);
    EXPECT_NE(logs.str().find("zalo-u: message refused: message nested deeper than 32 levels"), std::string::npos);
    EXPECT_NE(logs.str().find("zalo-u: message refused: message of 10485809 bytes is over the limit of 8388608 bytes"),
              std::string::npos)
        << logs.str();
    sh.evaluate("ui", "window.__VIREOLAN_INTERNALS__.invoke('echo', {alive: true}).then((v) => "
                      "window.__VIREOLAN_INTERNALS__.invoke('report', {what: 'alive', value: v}))",
                nullptr);
    auto alive = rec.wait("alive");
    EXPECT_TRUE(alive && alive->value == (Json{{"alive", true}}));

    // Sent to another host, by the page or by a redirect, the view
    // stays on its site: the address goes to the default browser and the
    // page object never reaches the other site.
    sh.evaluate("zalo-u", "location.href = '" + site.foreign() + "/away';", nullptr);
    EXPECT_TRUE(wait_log("zalo-u: another site not opened in the browser: " + site.foreign() + "/away") ||
                wait_log("zalo-u: another site opened in the browser: " + site.foreign() + "/away"))
        << logs.str();
    sh.evaluate("zalo-u", "location.href = '/redirect';", nullptr);
    EXPECT_TRUE(wait_log("in the browser: " + site.foreign() + "/landed")) << logs.str();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(sh.view_url("zalo-u"), own);
    EXPECT_EQ(rec.count("injected"), 1u);

    // A dialog in a parked account page is dismissed at once: the page goes on.
    sh.evaluate("zalo-u",
                "alert('Phiên sắp hết hạn'); const c = confirm('Rời trang?'); const p = prompt('Tên?');"
                "window.__VIREOLAN_INTERNALS__.invoke('report', {what: 'after-dialogs', value: [c, p]});",
                nullptr);
    auto after = rec.wait("after-dialogs", milliseconds(10000));
    if (!after) return ADD_FAILURE() << "the page stayed blocked\n" << logs.str();
    EXPECT_EQ(after->value, (Json{false, ""}));
    EXPECT_NE(logs.str().find("zalo-u: alert dismissed: Phiên sắp hết hạn"), std::string::npos);
    EXPECT_NE(logs.str().find("zalo-u: confirm dismissed: Rời trang?"), std::string::npos);

    // A reload is told as a committed navigation (pending calls fail on it).
    const size_t reload_mark = changes.mark();
    sh.evaluate("zalo-u", "location.reload();", nullptr);
    EXPECT_TRUE(changes.wait(reload_mark, "zalo-u", shell::ViewChange::Committed)) << logs.str();
    EXPECT_TRUE(wait_count("injected", 2)) << logs.str();

    // A killed web process of an account view is told as a crash and the page
    // comes back with its session (the init script runs again).
    const std::set<int> before = web_processes();
    std::promise<void> made_w;
    sh.post_ui([&] {
      shell::ViewSpec acc;
      acc.label = "zalo-w";
      acc.url = site.origin() + "/w";
      acc.data_dir = home.root / "acc-w";
      acc.origins = {site.origin()};
      acc.bounds = shell::Rect{-3000, -3000, 400, 300};
      acc.init_script = "window.__VIREOLAN_INTERNALS__.invoke('report', {what: 'w-loaded', value: location.href});";
      EXPECT_TRUE(sh.create_view(acc).ok());
      made_w.set_value();
    });
    made_w.get_future().wait();
    ASSERT_TRUE(rec.wait("w-loaded", milliseconds(40000))) << logs.str();
    std::set<int> fresh;
    for (int pid : web_processes())
      if (!before.count(pid)) fresh.insert(pid);
    ASSERT_EQ(fresh.size(), 1u) << "cannot tell the new view's web process";
    const size_t kill_mark = changes.mark();
    ::kill(*fresh.begin(), SIGKILL);
    EXPECT_TRUE(changes.wait(kill_mark, "zalo-w", shell::ViewChange::Crashed)) << logs.str();
    EXPECT_TRUE(wait_log("zalo-w: reloading after the web process ended")) << logs.str();
    EXPECT_TRUE(wait_count("w-loaded", 2)) << logs.str();

    // The front end's web process dying brings the front end back.
    ASSERT_EQ(ui_processes.size(), 1u);
    const size_t ui_mark = changes.mark();
    ::kill(*ui_processes.begin(), SIGKILL);
    EXPECT_TRUE(changes.wait(ui_mark, "ui", shell::ViewChange::Crashed)) << logs.str();
    EXPECT_TRUE(wait_log("ui: reloading after the web process ended")) << logs.str();
    EXPECT_TRUE(wait_count("ready", 2)) << logs.str();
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
  Changes changes;
  sh.on_view_changed([&](const std::string& label, shell::ViewChange c) { changes.add(label, c); });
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
      drive(sh, rec, changes, *sink, home);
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
