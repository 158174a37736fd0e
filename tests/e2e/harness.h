#pragma once
// Runs the real vireolan binary the way a person would: on a private X display
// (Xvfb) with a private session bus and a throw-away home, reading its log.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// How long a test waits for the front end's first load. Beside the sanitizer
// suites a fresh web process has taken 30 s to show it.
inline constexpr milliseconds kFirstLoad{120000};

// Re-executes the current program on an Xvfb of its own (1600x1000 screen) and
// dbus-run-session with a bus that activates no services, unless that was
// done already. Call first thing in main.
void ensure_desktop(int argc, char** argv);
// Same, but as a user's desktop has it: the session bus activates the
// system's services (accessibility bus, portals, keyring) and accessibility
// is left on.
void ensure_user_desktop(int argc, char** argv);

// On a crash, prints a backtrace with this program's frames resolved, then
// dies of the same signal. ensure_desktop and run_program install it.
void report_crashes();

// A fresh HOME with its XDG folders; removed on destruction.
struct Home {
  Home();
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  fs::path root;
  fs::path data_dir() const;  // the application's data folder
  // The environment of a launch: this process's, with HOME and XDG_* replaced.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;
};

// One started process; stdout and stderr go to a log file.
class Process {
 public:
  Process(const fs::path& exe, const std::vector<std::string>& env, const fs::path& log);
  // The same with arguments: argv[0] is the program.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log);
  ~Process();  // kills it when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  // Waits until the log holds `text`; false when the limit ran out or the process ended first.
  bool wait_for(const std::string& text, milliseconds limit) const;
  // The exit status, or nothing when still running after `limit`. A signal death gives 128 + signal.
  std::optional<int> wait_exit(milliseconds limit);
  void terminate();

 private:
  pid_t pid_ = -1;
  fs::path log_;
  std::optional<int> status_;
};

// Path of the vireolan binary under test.
fs::path app_binary();

// Saves the whole X screen as PNG.
bool screenshot(const fs::path& png);

// Bounding box of one exact colour in a PNG: x0, y0, x1, y1 (inclusive), or nothing.
std::optional<std::array<int, 4>> color_box(const fs::path& png, const int rgb[3]);

}  // namespace e2e
