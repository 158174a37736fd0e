// Entry point: the GTK shell serving the embedded front end, handed to the application.
#include "app/assets.h"
#include "base/config.h"
#include "app/startup.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  gtkshell::Options opts;
  opts.app_id = config::kIdentifier;
  opts.assets = [](std::string_view path) { return assets::find(path); };
  opts.prewarm_ui = true;
  gtkshell::GtkShell shell(argc, argv, std::move(opts));
  return app::run(shell);
}
