#pragma once
// Desktop services behind GtkShell: tray (libayatana-appindicator3),
// notifications (libnotify), credential store (libsecret), the XDG autostart
// file and child processes. Plain functions so GtkShell only forwards to them
// and tests can call them directly.
//
// Threads: tray_* must run on the GTK main thread; notify and secret_* block
// (each bounded by its own time limit) and must not run on the UI thread;
// the rest may run on any thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "shell/shell.h"

namespace gtkshell {

// Upper bounds for calls that wait on a D-Bus service. A secret store into a
// locked default keyring otherwise waits forever on an unlock prompt.
inline constexpr std::chrono::milliseconds kSecretTimeout{10000};
inline constexpr std::chrono::milliseconds kNotifyTimeout{5000};

// ---- tray ---- [ui]
// Creates (or replaces) the indicator with its menu. on_item gets the id of the
// activated menu item; on_click is kept for hosts that report clicks (an
// indicator has no click of its own, so it is never called today).
Result<void> tray_create(const shell::TraySpec& spec, std::function<void(const std::string& item)> on_item,
                         std::function<void(int button, bool pressed)> on_click);
// True while a StatusNotifier host shows the indicator. [any]
bool tray_visible();

// ---- notifications ---- [blocking]
// Fails when no notification server took it (notify_init alone proves nothing).
Result<void> notify(const std::string& title, const std::string& body);

// ---- credential store ---- [blocking]
// One libsecret schema per service name ("vireolan.hidden_pin"), with the one
// attribute "account". A missing item is ok(nullopt), not an error.
Result<std::optional<std::string>> secret_get(const std::string& service, const std::string& account);
Result<void> secret_set(const std::string& service, const std::string& account, const std::string& value);
// Deleting an item that does not exist succeeds.
Result<void> secret_delete(const std::string& service, const std::string& account);

// ---- start at login ---- [any]
// $XDG_CONFIG_HOME/autostart/org.vireolan.Vireolan.desktop (default ~/.config).
std::filesystem::path autostart_file();
Result<bool> autostart_enabled();
// exe: the program the entry starts; empty means the running executable.
Result<void> set_autostart(bool on, const std::filesystem::path& exe = {});

// ---- child processes ---- [any]
// Standard streams go to /dev/null; argv[0] is looked up on PATH. The child
// gets SIGTERM when the thread that started it ends (so a keep-awake child never
// outlives the application): start children from a thread that lives on.
Result<int> spawn_child(const std::vector<std::string>& argv);
// Polls without waiting; reaps the child when it has finished.
bool child_running(int pid);
// Only children this process started and has not reaped are signalled.
void kill_child(int pid);  // SIGTERM
void wait_child(int pid);  // reaps (SIGKILL after 3 s); at once for a reaped pid

}  // namespace gtkshell
