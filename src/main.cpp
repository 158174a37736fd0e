// Entry point: the GTK shell serving the embedded front end, handed to the application.
#include "app/assets.h"
#include "base/config.h"
#include "app/startup.h"
#include "base/startup_marks.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  startup_marks::mark("main");
  gtkshell::Options opts;
  opts.app_id = config::kIdentifier;
  opts.assets = [](std::string_view path) { return assets::find(path); };
  opts.prewarm_ui = true;
  // Only a WebDriver launch asks for it; the flag goes no further (not to a restart).
  opts.automation = gtkshell::take_automation_flag(argc, argv);
  gtkshell::GtkShell shell(argc, argv, std::move(opts));
  return app::run(shell);
}
