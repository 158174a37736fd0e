/*
 * Re-executes a test program inside its own X server and session bus, then gives it temporary
 * homes, child processes and screen checks. The first launch starts Xvfb, runs itself again under
 * dbus-run-session and exits with that run's status; the second finds VIREOLAN_E2E_DESKTOP set and
 * carries on. The two launches share state only through the environment, so variables must be set
 * before it is copied for a child. Process polls its child's log file and reaps the child without
 * blocking.
 */
#include "e2e/harness.h"

#include <cairo.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

// A session bus with no activatable services: the portal, keyring and a11y
// services would otherwise be started on first use and cost seconds.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A file that cannot be opened reads as an empty string, so a log can be polled before anything is
// in it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the child's pid, which the caller must reap, or -1 when the spawn failed. The program is
// looked up on PATH, and an empty `log` leaves stdout and stderr shared with this process.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to follow the open of descriptor 1: stderr then shares its file offset, so the two
    // streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // These arrays only borrow the strings' storage, so `argv` and `env` must stay unchanged until
  // the spawn call returns.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A crash in a real-shell run prints where it happened, since a CI run keeps
// only the output: the frames as the loader names them, then this program's
// own frames resolved to functions and lines by addr2line.
void on_crash(int sig) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  dprintf(2, "\n*** crashed with signal %d (%s); backtrace:\n", sig, strsignal(sig));
  backtrace_symbols_fd(frames, n, 2);
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) {
    // readlink writes no terminator; the size passed above keeps one byte free for it.
    exe[len] = 0;
    // `args` holds pointers into this table, one row per possible frame; `k` moves on only for
    // frames that are kept.
    static char offsets[64][24];
    std::vector<char*> args = {const_cast<char*>("addr2line"), const_cast<char*>("-C"), const_cast<char*>("-f"),
                               const_cast<char*>("-i"), const_cast<char*>("-p"), const_cast<char*>("-e"), exe};
    Dl_info info;
    for (int i = 0, k = 0; i < n; ++i) {
      // Frames from shared libraries are dropped, because addr2line is given this executable
      // alone. For a kept frame at base + 0x1234 the argument is 0x1233.
      if (!dladdr(frames[i], &info) || !info.dli_fbase) continue;
      char real[4096];
      if (!info.dli_fname || !realpath(info.dli_fname, real) || std::strcmp(real, exe) != 0) continue;
      // A return address points after the call: one byte back names the call.
      std::snprintf(offsets[k], sizeof offsets[k], "%#lx",
                    static_cast<unsigned long>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_fbase) - 1));
      args.push_back(offsets[k++]);
    }
    args.push_back(nullptr);
    if (pid_t pid = fork(); pid == 0) {
      // Sends addr2line's stdout to stderr, where the raw backtrace went. When the exec fails,
      // _exit ends the child without running the parent's exit handlers a second time.
      dup2(2, 1);
      execvp("addr2line", args.data());
      _exit(127);
    } else if (pid > 0) {
      waitpid(pid, nullptr, 0);
    }
  }
  // With the default action back, raising the signal again ends the process by that signal, so a
  // waiting parent sees a signal death and not a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

// The handler runs on a stack of its own, since a SIGSEGV from stack overflow leaves no room on
// the normal one. sigaltstack covers only the calling thread. SA_RESETHAND means a repeat of the
// same signal inside the handler is not handled again.
void report_crashes() {
  static char alt[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_crash;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

namespace {

using args_t = std::vector<std::string>;

// Starts Xvfb (1600x1000, local connections only) on a display it chose
// itself and points DISPLAY at it; ends the program when there is none.
pid_t start_xvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The duplicate at 3 stays open across exec, unlike the close-on-exec pipe ends, and matches the
  // number passed to -displayfd.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  const args_t argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before reading: otherwise an Xvfb that dies early would
  // never produce end of file and the loop would hang.
  close(fds[1]);
  std::string number;
  char c;
  while (rc == 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (rc != 0 || number.empty()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    if (rc == 0) kill(pid, SIGTERM);
    std::exit(1);
  }
  // The server writes its number and a newline, so "99\n" becomes DISPLAY=:99. The read also
  // serves as the wait for the server to be ready.
  setenv("DISPLAY", (":" + number).c_str(), 1);
  // An inherited authority file belongs to another display.
  unsetenv("XAUTHORITY");
  return pid;
}

[[noreturn]] void run_under_desktop(int argc, char** argv, bool user_like) {
  // Marks the environment before it is copied below; without the mark the re-executed program
  // would start yet another desktop.
  setenv("VIREOLAN_E2E_DESKTOP", "1", 1);
  fs::path conf;
  std::vector<std::string> bus = {"dbus-run-session"};
  if (user_like) {
    unsetenv("NO_AT_BRIDGE");
  } else {
    conf = fs::temp_directory_path() / ("vireolan-e2e-bus-" + std::to_string(getpid()) + ".conf");
    std::ofstream(conf) << kBusConfig;
    bus.push_back("--config-file=" + conf.string());
    // Without an accessibility bus GTK would ask the session bus for one.
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  // The X server takes a free display itself and says which (-displayfd):
  // suites side by side never race for one, as searches for a free number do.
  const pid_t xvfb = start_xvfb();
  args_t args = bus;
  args.push_back("--");
  args.push_back(fs::canonical("/proc/self/exe").string());
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Copied only now, so that it includes the DISPLAY set by start_xvfb and the accessibility
  // setting.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  pid_t pid = spawn(args, env, {});
  int status = 0;
  const bool ran = pid >= 0 && waitpid(pid, &status, 0) >= 0;
  // The server and the bus configuration are cleaned up before either exit below, whether or not
  // the run started.
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  if (!conf.empty()) fs::remove(conf);
  if (!ran) {
    std::fprintf(stderr, "cannot start dbus-run-session\n");
    std::exit(1);
  }
  // Passes the inner run's exit code on; a death by signal counts as 1.
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

// Returns only in the re-executed process. The crash handler is installed first because exec
// resets handlers, so each launch needs its own.
void ensure_desktop(int argc, char** argv) {
  report_crashes();
  if (std::getenv("VIREOLAN_E2E_DESKTOP")) return;
  run_under_desktop(argc, argv, false);
}

void ensure_user_desktop(int argc, char** argv) {
  report_crashes();
  if (std::getenv("VIREOLAN_E2E_DESKTOP")) return;
  run_under_desktop(argc, argv, true);
}

Home::Home() {
  std::string tmpl = (fs::temp_directory_path() / "vireolan-e2e-XXXXXX").string();
  // mkdtemp fills in the X's in place, hence the writable buffer.
  root = mkdtemp(tmpl.data());
  for (auto d : {"data", "config", "cache", "run"}) fs::create_directories(root / d);
  // Owner-only access is what the XDG rules demand of a runtime directory.
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
}

Home::~Home() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root, ec);
}

fs::path Home::data_dir() const { return root / "data" / "org.vireolan.Vireolan"; }

std::vector<std::string> Home::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> out;
  static const char* replaced[] = {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                                   "XDG_RUNTIME_DIR=", "VIREOLAN_LOG="};
  for (char** e = environ; *e; ++e) {
    bool skip = false;
    for (auto r : replaced) skip = skip || std::strncmp(*e, r, std::strlen(r)) == 0;
    if (!skip) out.emplace_back(*e);
  }
  out.push_back("HOME=" + root.string());
  out.push_back("XDG_DATA_HOME=" + (root / "data").string());
  out.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  out.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
  out.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  out.push_back("VIREOLAN_LOG=info");
  out.push_back("VIREOLAN_LOG_STYLE=never");
  for (auto& x : extra) {
    // The key keeps its '=', so an extra "VIREOLAN_LOG=debug" replaces "VIREOLAN_LOG=info" but
    // leaves "VIREOLAN_LOG_STYLE=never" alone. Entries must have the form NAME=value.
    std::string key = x.substr(0, x.find('=') + 1);
    std::erase_if(out, [&](const std::string& v) { return v.compare(0, key.size(), key) == 0; });
    out.push_back(x);
  }
  return out;
}

Process::Process(const fs::path& exe, const std::vector<std::string>& env, const fs::path& log) : log_(log) {
  pid_ = spawn({exe.string()}, env, log);
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log)
    : log_(log) {
  pid_ = spawn(argv, env, log);
}

Process::~Process() {
  // Once `status_` is set the child has been reaped and its pid may belong to another process, so
  // it must not be signalled.
  if (pid_ > 0 && !status_) {
    terminate();
    if (!wait_exit(milliseconds(5000))) {
      kill(pid_, SIGKILL);
      // Waiting again after SIGKILL reaps the child.
      wait_exit(milliseconds(5000));
    }
  }
}

std::string Process::output() const { return slurp(log_); }

bool Process::wait_for(const std::string& text, milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    // The log is read once more on each exit path, since the process may have written the text
    // between the first look and its end.
    if (pid_ <= 0 || status_ || kill(pid_, 0) != 0) return output().find(text) != std::string::npos;
    int st = 0;
    // An exited child stays a zombie that kill(pid, 0) still finds, so only waitpid notices the
    // end. That reaps it, and the status must be stored here for a later wait_exit. SIGTERM (15)
    // is stored as 143.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      const_cast<Process*>(this)->status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Checks at least once, even with a zero limit, and answers from the stored status after the first
// success. A process that never started gives nothing.
std::optional<int> Process::wait_exit(milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// Only asks the process to end; wait_exit collects the result.
void Process::terminate() {
  if (pid_ > 0 && !status_) kill(pid_, SIGTERM);
}

fs::path app_binary() {
  if (const char* p = std::getenv("VIREOLAN_BIN")) return p;
  return VIREOLAN_APP_BINARY;
}

// Runs ImageMagick's import on the display named in the environment, and succeeds only on exit
// code 0.
bool screenshot(const fs::path& png) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  pid_t pid = spawn({"import", "-window", "root", png.string()}, env, "/dev/null");
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::optional<std::array<int, 4>> color_box(const fs::path& png, const int rgb[3]) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* px = cairo_image_surface_get_data(s);
  // Starts inverted, so the first match sets all four edges. Matches at (10,5) and (12,9) give 10,
  // 5, 12, 9.
  std::array<int, 4> b{w, h, -1, -1};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Cairo stores a pixel as a native-endian 32-bit word with red in bits 16 to 23; the top
      // byte is ignored. Rows are `stride` bytes apart, which may exceed 4 * w.
      uint32_t v = *reinterpret_cast<const uint32_t*>(px + y * stride + x * 4);
      if (int((v >> 16) & 255) == rgb[0] && int((v >> 8) & 255) == rgb[1] && int(v & 255) == rgb[2]) {
        b[0] = std::min(b[0], x);
        b[1] = std::min(b[1], y);
        b[2] = std::max(b[2], x);
        b[3] = std::max(b[3], y);
      }
    }
  cairo_surface_destroy(s);
  // The right edge is still -1 only when no pixel matched.
  if (b[2] < 0) return std::nullopt;
  return b;
}

}  // namespace e2e
