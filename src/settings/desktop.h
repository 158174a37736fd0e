#pragma once
// Desktop integration: the tray and its menu, closing the main window into
// the tray, desktop notifications through one gate, bringing the main window
// forward, and the keep-awake thread that holds off sleep while sends are due.
//
// Start-up calls, once each and in this order: setup_tray (a failure ends the
// launch), install_close_to_tray, spawn_keep_awake_thread.
#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app_state.h"
#include "base/errors.h"
#include "shell/shell.h"

namespace desktop {

// Whether sleep should be held off now. Written by the sending loop on every
// pass, read by the keep-awake thread; false at start.
extern std::atomic<bool> KEEP_AWAKE;

// How often the keep-awake thread looks at the flag.
inline constexpr std::chrono::milliseconds kKeepAwakeTurn{15000};

// Prefix of every notification title.
inline constexpr std::string_view kTitlePrefix = "Vireolan: ";

// ---- tray ----
// Identifier "main", tooltip "Vireolan", the four menu items, no menu on a left click.
shell::TraySpec tray_spec();
// Builds the tray with its menu and registers it with the shell. [ui]
Result<void> setup_tray(AppState& state);
// Menu selection by item identifier; unknown identifiers are ignored. [ui]
void on_tray_item(AppState& state, const std::string& item);
// Icon click: the left button's release shows the main window; nothing else. [ui]
void on_tray_click(AppState& state, int button, bool pressed);

// Sets only "scheduler_paused" of every account (no other setting, never the
// PIN), then emits settings-changed {accountId: null} and jobs-changed.
// Takes the database lock itself.
void set_all_paused(AppState& state, bool paused);

// ---- quitting ----
// How long a quit waits for sends under way to store their outcome.
inline constexpr std::chrono::milliseconds kQuitWaitForSends{5000};
inline constexpr std::chrono::milliseconds kQuitWaitStep{100};
// Stops new sends from starting, then quits once no send is under way, or
// after kQuitWaitForSends at the latest (a send cut off after its press is
// recovered as failed at the next start, never sent again). With no send under
// way it quits at once.
void quit_after_sends(AppState& state);

// ---- main window ----
// Closing main hides every window while close-to-tray is on and a tray is
// shown; otherwise (or with no tray host to bring it back) the close quits,
// the way quit_after_sends does: with sends under way the windows hide at
// once and the program ends when they are over.
void install_close_to_tray(AppState& state);
shell::CloseAction on_close_requested(AppState& state);
// Shows, un-minimises and focuses main; nothing when it does not exist. [ui]
void show_main(shell::Shell& sh);

// ---- notifications ----
// Shows one notification when the notifications setting is on; the title
// gets the "Vireolan: " prefix if it lacks it. A failure is only logged.
// Takes the database lock itself (never call it with the lock held); the
// shell's notification call, which may block, runs on a thread of its own.
void notify(AppState& state, const std::string& title, const std::string& body);
// Waits until every notification asked for so far was handed to the shell.
void wait_notifications();
// The same, for at most `limit`; false if some were still on their way. At
// the end of the program: they go through the shell, which goes with it.
bool wait_notifications(std::chrono::milliseconds limit);

// ---- keep-awake ----
// systemd-inhibit holding idle and sleep for as long as it runs.
std::vector<std::string> keep_awake_command();

// One keep-awake child at most: each turn reaps a child that ended, kills the
// child when it is no longer wanted, and starts one when wanted and none runs.
class KeepAwake {
 public:
  explicit KeepAwake(shell::Shell& sh) : sh_(sh) {}
  void turn(bool want);
  std::optional<int> child() const { return child_; }

 private:
  shell::Shell& sh_;
  std::optional<int> child_;
  bool announced_ = false;       // "keep awake: true" logged, "false" not yet
  bool start_failure_logged_ = false;  // a missing tool is reported once
};

// The thread named "keep-awake": a turn, then `turn` of sleep, then the flag
// is read again. Stopping it (tests) ends its child too.
std::jthread start_keep_awake_thread(shell::Shell& sh, std::chrono::milliseconds turn = kKeepAwakeTurn);
// Start-up's form: started once, never joined; the process ends with
// "spawn keep-awake thread" when the thread cannot be started.
void spawn_keep_awake_thread(shell::Shell& sh);

}  // namespace desktop
