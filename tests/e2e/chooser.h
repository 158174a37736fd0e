#pragma once
// The open file dialog of a real-shell test process (the fallback dialog
// behind the shell's native chooser), on the UI thread: its title, or empty
// when none is open; a path chosen in it, true once the dialog holds it (the
// folder loads first, so call again until it does); its end, accepted or
// cancelled, false when none is open. Built with the program harness (app_run.cpp).
#include <string>

namespace e2e {

std::string chooser_title();
bool chooser_select(const std::string& path);
bool chooser_respond(bool accept);

}  // namespace e2e
