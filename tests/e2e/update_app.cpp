// The program the self-update road installs: the real setup step, command
// table and shell (restart included), with a front-end page that checks,
// installs and reports each outcome on standard error.
#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "base/config.h"
#include "base/logging.h"
#include "app/startup.h"
#include "shell/gtk/gtk_shell.h"

namespace {

// The body is empty on purpose: the page does nothing but load /m.js, which the asset callback in
// main answers with kScript.
constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";

// Both listeners are registered before check_update is invoked, so that what it announces finds
// one in place. grew turns false for good once a count fails to rise: 100, 200, 200 clears it at
// the third event. A null total never yields progress-done.
constexpr const char* kScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
const outcome = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e }));
let events = 0, last = null, grew = true;
I.listen("update-progress", (e) => {
  const p = e.payload;
  if (last && p.downloaded <= last.downloaded) grew = false;
  last = p;
  events += 1;
  if (events === 1) report("progress-first", p);
  if (p.total !== null && p.downloaded === p.total) report("progress-done", { events, grew, last: p });
});
I.listen("update-available", (e) => report("available", e.payload));
(async () => {
  const check = await outcome(I.invoke("check_update"));
  report("check", check);
  // Answers only when the install failed: success restarts the program.
  if (check.ok && check.v) report("install", await outcome(I.invoke("install_update")));
})();
)";

}  // namespace

int main(int argc, char** argv) {
  logging::init();
  std::fprintf(stderr, "E2E version %s\n", config::version());
  std::fflush(stderr);
  gtkshell::Options opts;
  opts.app_id = "org.vireolan.E2eUpdate";
  opts.assets = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return std::string(kUiPage);
    if (path == "/m.js") return std::string(kScript);
    return std::nullopt;
  };
  gtkshell::GtkShell sh(argc, argv, opts);
  runtime::Runtime rt;
  runtime::RealClock clock;
  runtime::SystemRandom random;
  // state starts null; the table below is built from it only after app::setup has succeeded.
  app::Startup s{.shell = sh,
                 .rt = rt,
                 .clock = clock,
                 .random = random,
                 .open_window = nullptr,
                 .keep_awake = false,
                 .state = nullptr};
  // Lives outside the run callback because the command handler captures it by reference and can be
  // called after that callback has returned.
  std::unique_ptr<shell::CommandHandler> table;
  int code = sh.run([&]() -> Result<void> {
    auto r = app::setup(s);
    if (!r) return r;
    table = std::make_unique<shell::CommandHandler>(app::make_command_handler(*s.state));
    sh.set_command_handler([&](const shell::Caller& caller, const std::string& cmd, shell::Json args,
                               shell::Reply reply) {
      // Only a report from the caller labelled ui is answered here. Other commands, and a report
      // from another label, go on to the real table, so check and install run the program's own
      // code.
      if (cmd == "report" && caller.label == "ui") {
        std::fprintf(stderr, "E2E %s %s\n", args.value("what", std::string()).c_str(),
                     args.value("value", shell::Json()).dump().c_str());
        std::fflush(stderr);
        return reply(true, nullptr);
      }
      (*table)(caller, cmd, std::move(args), std::move(reply));
    });
    return {};
  });
  // Runs once the shell's loop has ended, also when setup failed; the exit code stays the one run
  // gave.
  app::finish(s);
  return code;
}
