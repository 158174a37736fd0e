#pragma once
// Start-up: from the process entry to the running event loop. `run` sets up
// logging and the shell's services, builds the built-in configuration and runs
// the shell's event loop, which calls the setup step once it is ready. The
// setup step opens the database, repairs what the last run left half done,
// builds the one AppState, opens the main window with the front end's view and
// starts every background activity.
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "bridge/app_state.h"
#include "base/config.h"
#include "base/errors.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "store/records.h"

namespace app {

// The main window's wanted size, before fitting it to the screen.
inline constexpr double kMainWidth = 1440;
inline constexpr double kMainHeight = 860;
// The front end's entry page.
inline constexpr const char* kUiUrl = "vireolan://app/index.html";
// How long after start the account windows are opened; past it they also
// wait for the front end's first frame, for at most kOpenerUiWait more.
inline constexpr std::chrono::milliseconds kOpenerDelay{800};
inline constexpr std::chrono::milliseconds kOpenerUiWait{3000};
// The error of jobs that were running when the previous run ended.
inline constexpr const char* kInterruptedError = "Gián đoạn khi app tắt, sẽ gửi lại";
// The same for a job whose send the page was already let press, and for one on its last try.
inline constexpr const char* kInterruptedPressedError =
    "Gián đoạn khi app tắt sau khi đã bấm gửi nên không gửi lại tự động: hãy mở hội thoại để kiểm tra";
inline constexpr const char* kInterruptedLastError = "Gián đoạn khi app tắt, đã hết số lần thử";

// What a second program on the same data folder says before it ends.
inline constexpr const char* kLockFileName = "vireolan.lock";
inline constexpr const char* kAlreadyRunning =
    "Vireolan đang chạy rồi: thư mục dữ liệu {} đang được một cửa sổ Vireolan khác dùng. Hãy dùng cửa sổ đó.";

// An exclusive flock on the data folder's lock file, held while this lives
// (never passed on to a child or an exec'd program): one program per data
// folder, with or without a session bus. A file of its own, not the
// database: closing any descriptor of the database would drop the POSIX
// locks SQLite holds on it.
class FolderLock {
 public:
  // The lock on `file` in `dir`, or kAlreadyRunning when another process
  // holds it; where no lock can be had (a folder that cannot be written, a
  // file system without locks) an unlocked one, and opening the store then
  // names what is wrong.
  static Result<FolderLock> take(const std::filesystem::path& dir, const std::filesystem::path& file);
  FolderLock(FolderLock&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), created_(std::exchange(o.created_, {})) {}
  FolderLock& operator=(FolderLock&& o) noexcept;
  ~FolderLock();
  bool held() const { return fd_ >= 0; }
  // Lets go, and takes the lock file away again when this one made it: a
  // store that is refused leaves its folder as it found it.
  void give_back();

 private:
  FolderLock(int fd, std::filesystem::path created) : fd_(fd), created_(std::move(created)) {}
  int fd_ = -1;
  std::filesystem::path created_;  // empty when the file was there before
};

// Opens one account's window (the start-up opener's step), as a task.
using OpenWindow = std::function<runtime::Task<Result<void>>(AppState&, db::Account)>;

// What the setup step needs and what it leaves behind.
struct Startup {
  shell::Shell& shell;
  runtime::Runtime& rt;
  runtime::Clock& clock;
  runtime::Random& random;
  OpenWindow open_window;  // empty: account windows are not opened
  bool keep_awake = true;  // start the keep-awake thread (tests turn it off)
  std::unique_ptr<AppState> state;  // set by step 10, lives until the process ends
  std::optional<FolderLock> folder_lock = std::nullopt;  // taken before the database is opened
  // The friend-request loop's clock when it is not `clock`: a test steps the
  // loop's passes on one of its own. The program never sets it.
  runtime::Clock* friend_clock = nullptr;
};

// Process entry. Returns the exit status once the event loop has ended: 101
// when the built-in configuration is bad (the version is not a semantic
// version), non-zero when the setup step aborted.
int run(shell::Shell& sh, std::string_view version = config::version());

// The setup step, in its order; an abort step returns its error.
Result<void> setup(Startup& s);

// The end, once the event loop has ended (there is no shutdown step): the
// tasks stop, notifications on their way are shown (up to 3 s: they go through
// the shell, which goes with the program), and the tasks and the state are
// left to the process's end, still reachable, so leak checkers see them kept.
void finish(Startup& s);

// Clamps a wanted window size (logical pixels) to the primary monitor less a
// margin (16 wide, 60 high); unchanged when there is no usable monitor.
shell::Size fit_to_screen(shell::Shell& sh, double width, double height);

// Settles the jobs left "running", each counting the interruption as a try: one
// whose press mark is set failed with kInterruptedPressedError (it may have
// gone out); one on its last try failed with kInterruptedLastError; the rest
// back to "pending" with kInterruptedError. Logs the counts as warnings, a
// failure as an error. The number of jobs settled.
int64_t recover_running_jobs(SQLite::Database& conn);

// What start-up settles of the work the last run left under way, after the
// schema steps: running jobs (recover_running_jobs) and Facebook posts left
// "posting" (failed for the user to check, never posted again).
void recover_interrupted(SQLite::Database& conn);

// Calls into a view that closes, crashes or loads another document fail at
// once with bridge::kViewGoneText instead of waiting out their limit.
void attach_view_watch(AppState& app);

// Waits kOpenerDelay and for the front end's first frame (kOpenerUiWait at
// most), then opens every account's window in list order; a failure is
// logged and the next account follows.
runtime::Task<void> startup_opener(AppState& app, OpenWindow open);

// A second launch: logged, its arguments ignored, the main window shown. On
// this platform it is also the reopen event of the run-event handler.
void on_second_launch(shell::Shell& sh, const std::vector<std::string>& args, const std::string& cwd);

// Installs the listener that forwards every take and release of an account
// window to the busy note over that window.
void attach_busy_listener(AppState& app);

}  // namespace app
