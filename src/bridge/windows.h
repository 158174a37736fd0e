#pragma once
// Account windows: one child view of the main window per account, labelled
// "zalo-" + id (Zalo and Facebook alike), with a profile folder of its own
// under accounts/<id>/ and the bridge script injected at every page load.
//
// The front end reports where it shows an account's page; that account's
// view is laid over the rectangle and every other account view is parked far
// off to the left. Parked views stay mapped and shown, so their pages keep
// full-rate timers (a hidden WebKit view is throttled): views are never hidden.
//
// While the window queue reports an account's window as held, a cover inside
// the page says what the holder is doing (notify_busy).
//
// Threads: open_account_window and the commands run as tasks on the runtime,
// never on the UI thread; each view operation is carried to the UI thread.
// apply_bounds and park are [ui]. notify_busy and reapply_busy run anywhere.
// Lock order: database lock, then the creation lock, then the bounds lock or
// the top-inset lock; the busy notes are taken alone.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app_state.h"
#include "base/errors.h"
#include "bridge/zalo_bounds.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "store/records.h"

namespace bridge {

// Where parked views go: far left of the window, which a GtkFixed does not grow for.
inline constexpr double kParkX = -20000;
inline constexpr double kParkY = 0;
// Size of a view created before the front end has reported a rectangle.
inline constexpr double kDefaultWidth = 800;
inline constexpr double kDefaultHeight = 600;

inline constexpr const char* kNoMainWindowText = "Cửa sổ chính chưa sẵn sàng";
inline constexpr const char* kNoAccountText = "Không tìm thấy tài khoản";
inline constexpr const char* kOldWindowStaysText = "Không đóng được cửa sổ Facebook cũ; thử lại sau vài giây";

// The label of the account's view when it is open.
std::optional<std::string> zalo_window(shell::Shell& sh, const std::string& account_id);
// Asks the shell to close the account's view, if open; it goes after this returns.
void close_zalo_window(shell::Shell& sh, const std::string& account_id);

// True when the id can name a folder of its own: not empty, not "." or "..",
// no path separator and no NUL.
bool is_safe_path_component(std::string_view id);
// <application data>/accounts/<id>; an error when the data folder is unknown
// or the id is not a plain path component.
Result<std::filesystem::path> account_data_dir(shell::Shell& sh, const std::string& account_id);

// The title-bar height added to every placed view's y (0 on this platform).
void set_top_inset(double height);
double top_inset();

// Host name of an absolute URL, lower case, without port or user info; empty
// when there is none.
std::string url_host(std::string_view url);

// The start page and user agent of an account's view.
struct StartPage {
  std::string url;
  std::optional<std::string> user_agent;
};
// Facebook accounts: the preset key of the fbUserAgent setting picks the
// desktop or the mobile site; every other account gets the Zalo chat site.
StartPage start_page(const db::Account& account, std::string_view fb_user_agent_key);

// "window.__ZA_DEBUG = <flag>;\n" followed by the account kind's bridge script
// (the Zalo one is preceded by the configured chat host it checks pages against).
std::string init_script(const db::Account& account);

// [ui] Moves the view to (kParkX, kParkY), keeping its size.
void park(shell::Shell& sh, const std::string& label);
// [ui] Places the bounds' account view over the rectangle (lowered by the top
// inset) when it is to be visible and larger than 1x1; parks every other
// account view. Views not labelled "zalo-…" are left alone.
void apply_bounds(shell::Shell& sh, const ZaloBounds& bounds);

// Opens the account's view if it is not open (start page, user agent,
// profile folder, init script), then places or parks it by the stored bounds.
// An open view only has the bounds applied again. Never on the UI thread.
runtime::Task<Result<void>> open_account_window(AppState& app, db::Account account);

// Under the creation lock: closes the view, then runs `forget` (the account's
// rows go), so that no opening can slip in between and bring the view back.
runtime::Task<Result<void>> forget_account_window(AppState& app, std::string account_id,
                                                  std::function<Result<void>()> forget);

// The window queue's listener: log, `window-busy`, busy note, cover in the page.
void notify_busy(AppState& app, const std::string& account_id, bool busy, const std::string& note);
// Shows the current holder's note again after the page was reloaded.
void reapply_busy(AppState& app, const std::string& account_id);
// The busy note of an account, if its window is held (tests, status).
std::optional<std::string> busy_note(const std::string& account_id);

// ---- commands ----
// `open_zalo`: opens the window, or applies the stored bounds to the open one.
runtime::Task<Result<void>> open_zalo(AppState& app, std::string account_id);
// `close_zalo`: never fails.
runtime::Task<Result<void>> close_zalo(AppState& app, std::string account_id);
// `set_zalo_viewport`: stores the report, opens the window when it is to be
// shown, then places and parks every account view.
runtime::Task<Result<void>> set_zalo_viewport(AppState& app, ZaloBounds bounds);
// `reload_account_window`: closes, waits up to 2 s for the view to go, opens
// again (current start page and user agent, same profile); `accounts-changed`.
runtime::Task<Result<void>> reload_account_window(AppState& app, std::string account_id);

// The stored account for a command: "db: …" or "Không tìm thấy tài khoản".
Result<db::Account> find_account(AppState& app, const std::string& account_id);

}  // namespace bridge
