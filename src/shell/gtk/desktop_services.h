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

// ---- the application's icon ---- [any]
// Its place below a tree's root, under the identifier's name in the hicolor theme.
std::filesystem::path app_icon_relative();
// The icon file beside the program in `exe_dir`: a build tree keeps it at
// <exe_dir>/share/icons/..., an install tree at <exe_dir>/../share/icons/...
std::optional<std::filesystem::path> app_icon_file(const std::filesystem::path& exe_dir);
// The same beside the running program.
std::optional<std::filesystem::path> app_icon_file();
// What the tray and the notifications are given: a file path when the
// icon is found beside the program, else `name` for the icon theme.
std::string app_icon(const std::string& name);
// True when the icon (a file path or a theme name) gives real pixels. [ui]
bool icon_loads(const std::string& icon);

// ---- tray ---- [ui]
// Creates (or replaces) the indicator with its menu. on_item gets the id of the
// activated menu item; on_click is kept for hosts that report clicks (an
// indicator has no click of its own, so it is never called today).
Result<void> tray_create(const shell::TraySpec& spec, std::function<void(const std::string& item)> on_item,
                         std::function<void(int button, bool pressed)> on_click);
// True while a StatusNotifier host shows the indicator and its icon could be
// loaded: a host cannot draw a missing icon, and an invisible tray is no way
// back to the window. [any]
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

// ---- opener ---- [any; may wait on the session bus]
enum class OpenTarget { file, folder, link };
// The default application for the URI. A failure reads in Vietnamese, what
// could not be opened and why, with the system's own text after it in
// brackets: "Không mở được tệp: chưa có ứng dụng nào mở được loại tệp này
// (No application is registered as handling this file)".
Result<void> launch_uri(const std::string& uri, OpenTarget what);
// The text for a GIO failure of that kind (domain, code and message of the GError).
std::string open_failure_text(OpenTarget what, unsigned domain, int code, const std::string& detail);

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
