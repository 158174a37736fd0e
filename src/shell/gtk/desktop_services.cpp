/*
 * Backs the shell's desktop features on Linux: tray icon, notifications, stored secrets, opening
 * links and files, start at login, and child processes. Failures are returned as Result errors.
 * Calls that wait on another desktop service are bounded: notifications go through a queue to one
 * worker thread, while secret calls run on the calling thread under a Deadline that cancels them.
 * The tray belongs to the UI thread and publishes two atomic flags, which tray_visible combines.
 * Children stay in a locked set from spawn_child until they are reaped, and the other child
 * functions ignore a pid outside it.
 */
#include "shell/gtk/desktop_services.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsecret/secret.h>

#include "base/config.h"
#include "base/logging.h"

namespace gtkshell {

// ---------------------------------------------------------------- icon

std::filesystem::path app_icon_relative() {
  return std::filesystem::path("share/icons/hicolor/128x128/apps") / (std::string(config::kIdentifier) + ".png");
}

// Tries the program's own folder first, then the one above it. For /opt/v/bin that means
// /opt/v/bin/share/icons/... and then /opt/v/share/icons/..., so both a flat folder and a
// bin/share layout work. The error_code overloads make an unreadable folder count as "not there"
// instead of throwing.
std::optional<std::filesystem::path> app_icon_file(const std::filesystem::path& exe_dir) {
  for (const auto& root : {exe_dir, exe_dir.parent_path()}) {
    std::error_code ec;
    auto p = root / app_icon_relative();
    if (std::filesystem::is_regular_file(p, ec)) return std::filesystem::weakly_canonical(p, ec);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_icon_file() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return app_icon_file(exe.parent_path());
}

// Swaps only the application's own identifier for the file found beside the program; other names
// pass through for the icon theme to resolve. The search runs once per process, so an icon file
// added after the first call is not noticed.
std::string app_icon(const std::string& name) {
  static const std::optional<std::filesystem::path> beside = app_icon_file();
  if (name == config::kIdentifier && beside) return beside->string();
  return name;
}

// Tells whether an icon can really be shown. An absolute path is decoded in full, so a damaged
// image fails even though the file exists; a name only has to be known to the current GTK icon
// theme.
bool icon_loads(const std::string& icon) {
  if (icon.empty()) return false;
  if (std::filesystem::path(icon).is_absolute()) {
    GError* e = nullptr;
    GdkPixbuf* px = gdk_pixbuf_new_from_file(icon.c_str(), &e);
    if (e) g_error_free(e);
    if (!px) return false;
    const bool real = gdk_pixbuf_get_width(px) > 0 && gdk_pixbuf_get_height(px) > 0;
    g_object_unref(px);
    return real;
  }
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  return theme && gtk_icon_theme_has_icon(theme, icon.c_str());
}

namespace {

auto log() { return logging::get("vireolan_lib::shell"); }

// Takes ownership of the error and frees it, so the caller must not touch e afterwards. A null
// error, or one without a message, gives the fallback text.
std::string take_error(GError* e, const char* fallback) {
  if (!e) return fallback;
  std::string text = e->message ? e->message : fallback;
  g_error_free(e);
  return text;
}

// ---------------------------------------------------------------- tray

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_item;
  std::function<void(int, bool)> on_click;
  std::vector<std::unique_ptr<std::string>> item_ids;  // handed to the menu items' handlers
};

Tray* g_tray = nullptr;  // UI thread only; lives for the process
// Atomic because tray_visible may be asked from a thread other than the UI thread, where the
// signal handler writes it.
std::atomic<bool> g_tray_connected{false};

void on_menu_item(GtkMenuItem*, gpointer data) {
  const auto* id = static_cast<const std::string*>(data);
  if (g_tray && g_tray->on_item) g_tray->on_item(*id);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
  g_tray_connected = connected != FALSE;
  log()->info("tray host {}", connected ? "connected" : "gone");
}

GtkWidget* build_menu(Tray& tray, const std::vector<shell::TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  // Drops the ids of the previous menu, whose item handlers point at them. tray_create therefore
  // installs the new menu right after this returns, without going back to the main loop in
  // between.
  tray.item_ids.clear();
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(item.label.c_str());
      // Each id sits in its own heap block, so the pointer given to the signal handler stays valid
      // when the vector grows and moves its elements.
      tray.item_ids.push_back(std::make_unique<std::string>(item.id));
      g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), tray.item_ids.back().get());
    }
    // GTK 3 widgets start hidden; an item that is not shown would be missing from the menu.
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  return menu;
}

std::atomic<bool> g_tray_icon_ok{false};

// An icon given as a file path is looked up by its stem in its own folder;
// a name is first looked for beside the program. The host loads the icon
// itself, from the theme path and name it is given.
void apply_icon(AppIndicator* ind, const std::string& icon) {
  const std::string chosen = icon.empty() ? app_icon(config::kIdentifier)
                             : std::filesystem::path(icon).is_absolute() ? icon
                                                                          : app_icon(icon);
  // Set again on each tray_create, so tray_visible follows the latest icon, not the first one.
  g_tray_icon_ok = icon_loads(chosen);
  if (!g_tray_icon_ok) log()->warn("tray: no icon {} to show; closing the window quits", chosen);
  std::filesystem::path p(chosen);
  if (p.is_absolute()) {
    // For /opt/v/logo.png the host gets the theme path /opt/v and the icon name "logo".
    app_indicator_set_icon_theme_path(ind, p.parent_path().c_str());
    app_indicator_set_icon_full(ind, p.stem().c_str(), config::kProductName);
  } else {
    app_indicator_set_icon_full(ind, chosen.c_str(), config::kProductName);
  }
}

// ---------------------------------------------------------------- notifications

// libnotify is used from one thread only, with a main context of its own, so a
// stuck notification server holds that thread and never the caller.
class Notifier {
 public:
  static Notifier& instance() {
    static Notifier* n = new Notifier();  // never destroyed: its thread runs for the process
    return *n;
  }

  // Queues the text and waits for the worker's answer, at most kNotifyTimeout. Running out of time
  // ends only the wait: the job stays queued and may still be shown later. The promise is shared
  // between this call and the job, so the worker can still fulfil it after the caller has gone.
  Result<void> show(const std::string& title, const std::string& body) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    {
      std::lock_guard lk(mu_);
      // Counts only jobs not yet picked up; the one being shown has already left the queue. With
      // 16 waiting behind a stuck server, the next call fails at once instead of letting the queue
      // grow.
      if (queue_.size() >= kMaxWaiting) return err("too many notifications waiting for the notification server");
      queue_.push_back(Job{title, body, done});
    }
    cv_.notify_one();
    if (answer.wait_for(kNotifyTimeout) != std::future_status::ready) {
      return err("the notification server did not answer in time");
    }
    return answer.get();
  }

 private:
  struct Job {
    std::string title, body;
    std::shared_ptr<std::promise<Result<void>>> done;
  };
  static constexpr size_t kMaxWaiting = 16;

  // thread_ is declared last, so the mutex, condition variable and queue exist before run() starts
  // using them. Keep that member order.
  Notifier() : thread_([this] { run(); }) { thread_.detach(); }

  void run() {
    pthread_setname_np(pthread_self(), "notify");
    GMainContext* ctx = g_main_context_new();
    // Must come before notify_init: GLib delivers D-Bus signals to the context that was the
    // thread's default when they were subscribed, and this loop iterates only ctx.
    g_main_context_push_thread_default(ctx);
    bool inited = notify_init(config::kProductName);
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock lk(mu_);
        // The one-second limit wakes the thread even with no work, so that signals waiting in ctx
        // are still drained below. A wake without a job then goes round again.
        cv_.wait_for(lk, std::chrono::seconds(1), [this] { return !queue_.empty(); });
        if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      // Signals of earlier notifications (closed, actions) land here; nobody needs them.
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      if (!job) continue;
      // Each job taken from the queue is answered exactly once, also when notify_init failed;
      // otherwise its caller would sit out the whole time limit.
      job->done->set_value(inited ? show_now(*job) : Result<void>(err("notify_init failed")));
    }
  }

  static Result<void> show_now(const Job& job) {
    static const std::string icon = app_icon(config::kIdentifier);
    NotifyNotification* n = notify_notification_new(job.title.c_str(), job.body.c_str(), icon.c_str());
    if (!n) return err("notify_notification_new failed");
    GError* e = nullptr;
    // notify_init succeeds even with no session bus; only show tells.
    gboolean shown = notify_notification_show(n, &e);
    g_object_unref(n);
    if (!shown) return err(take_error(e, "notify_notification_show failed"));
    if (e) g_error_free(e);
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::thread thread_;
};

// ---------------------------------------------------------------- secrets

// Cancels a GCancellable when the time limit runs out.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancel_(g_cancellable_new()) {
    // Started in the constructor body, when all members are initialised, because the thread uses
    // the lock and both flags straight away.
    watch_ = std::thread([this, limit] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [this] { return finished_; })) {
        // Set under mu_ before the cancel, so by the time the cancelled call returns and failure()
        // takes the lock, a timeout can be told from an ordinary error.
        expired_ = true;
        g_cancellable_cancel(cancel_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      finished_ = true;
    }
    // Wakes the watcher so a quick answer does not sit out the rest of the limit. The join comes
    // before the unref because the watcher may still be using the cancellable.
    cv_.notify_all();
    watch_.join();
    g_object_unref(cancel_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancel_; }

  // Consumes e, like take_error. After a timeout the text names the timeout, since GLib's own
  // message would only say that the operation was cancelled.
  std::string failure(GError* e) {
    std::string text = take_error(e, "credential store failure");
    std::lock_guard lk(mu_);
    if (expired_) return "the credential store did not answer in time";
    return text;
  }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread watch_;
};

// One schema per service, created on first use and shared by later calls. The service name is the
// schema name, which libsecret matches along with the account attribute, so equal account ids
// under two services stay separate entries.
const SecretSchema* schema_for(const std::string& service) {
  static std::mutex mu;
  static std::map<std::string, SecretSchema*> schemas;  // kept for the process
  std::lock_guard lk(mu);
  auto& s = schemas[service];
  if (!s) s = secret_schema_new(service.c_str(), SECRET_SCHEMA_NONE, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return s;
}

// ---------------------------------------------------------------- autostart

// Exec= value: the program quoted as the desktop-entry format asks, then
// escaped once more as a string value.
std::string exec_field(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------- children

// Children this process started and has not reaped: a pid outside it may
// already belong to someone else and is never signalled.
std::mutex g_children_mu;
std::set<int> g_children;

bool owns_child(int pid) {
  std::lock_guard lk(g_children_mu);
  return g_children.count(pid) > 0;
}

void forget_child(int pid) {
  std::lock_guard lk(g_children_mu);
  g_children.erase(pid);
}

// In the child before exec: end with the thread that started it, so a
// sleep-inhibiting child never outlives the application.
void child_setup(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

}  // namespace

// ---------------------------------------------------------------- tray

Result<void> tray_create(const shell::TraySpec& spec, std::function<void(const std::string& item)> on_item,
                         std::function<void(int button, bool pressed)> on_click) {
  // Checked before any GTK object is made, so a start without a display gives an error the caller
  // can handle.
  if (!gdk_display_get_default()) return err("tray: no display");
  // The indicator is created once. A later call keeps it, along with the id of the first call, and
  // replaces the handlers, icon, title and menu.
  if (!g_tray) {
    const std::string id = spec.id.empty() ? std::string(config::kIdentifier) : spec.id;
    AppIndicator* ind = app_indicator_new(id.c_str(), config::kIdentifier, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) return err("tray: the indicator could not be created");
    g_tray = new Tray();
    g_tray->indicator = ind;
    g_signal_connect(ind, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
  }
  Tray& tray = *g_tray;
  tray.on_item = std::move(on_item);
  tray.on_click = std::move(on_click);
  apply_icon(tray.indicator, spec.icon);
  app_indicator_set_title(tray.indicator, spec.tooltip.c_str());
  tray.menu = build_menu(tray, spec.menu);
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
  // An indicator has no click of its own; a middle click runs the first item.
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray.menu));
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(c->data)) {
      app_indicator_set_secondary_activate_target(tray.indicator, GTK_WIDGET(c->data));
      break;
    }
  }
  // Frees only the list nodes; the menu still owns the widgets.
  g_list_free(children);
  // Comes last because a new indicator starts out passive, so it appears with its icon and menu
  // already in place.
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// Needs both a connected tray host and an icon that loads: a host with nothing to draw would leave
// the user no visible item to click.
bool tray_visible() { return g_tray_connected.load() && g_tray_icon_ok.load(); }

// ---------------------------------------------------------------- notifications

Result<void> notify(const std::string& title, const std::string& body) {
  return Notifier::instance().show(title, body);
}

// ---------------------------------------------------------------- secrets

Result<std::optional<std::string>> secret_get(const std::string& service, const std::string& account) {
  Deadline limit(kSecretTimeout);
  GError* e = nullptr;
  gchar* value = secret_password_lookup_sync(schema_for(service), limit.cancellable(), &e, "account",
                                             account.c_str(), nullptr);
  if (e) {
    if (value) secret_password_free(value);
    return err(limit.failure(e));
  }
  if (!value) return std::optional<std::string>();
  std::optional<std::string> out(value);
  secret_password_free(value);
  return out;
}

Result<void> secret_set(const std::string& service, const std::string& account, const std::string& value) {
  Deadline limit(kSecretTimeout);
  GError* e = nullptr;
  const std::string label = std::string(config::kProductName) + " (" + service + ", " + account + ")";
  gboolean ok = secret_password_store_sync(schema_for(service), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           value.c_str(), limit.cancellable(), &e, "account", account.c_str(),
                                           nullptr);
  // Either sign of failure counts; when libsecret reports FALSE without an error, failure()
  // supplies the fallback text.
  if (!ok || e) return err(limit.failure(e));
  return {};
}

Result<void> secret_delete(const std::string& service, const std::string& account) {
  Deadline limit(kSecretTimeout);
  GError* e = nullptr;
  // FALSE without an error only means there was nothing to remove.
  secret_password_clear_sync(schema_for(service), limit.cancellable(), &e, "account", account.c_str(), nullptr);
  if (e) return err(limit.failure(e));
  return {};
}

// ---------------------------------------------------------------- opener

std::string open_failure_text(OpenTarget what, unsigned domain, int code, const std::string& detail) {
  const char* head = what == OpenTarget::file     ? "Không mở được tệp"
                     : what == OpenTarget::folder ? "Không mở được thư mục"
                                                  : "Không mở được liên kết";
  std::string reason = "hệ thống báo lỗi";
  if (domain == G_IO_ERROR) {
    switch (code) {
      case G_IO_ERROR_NOT_SUPPORTED:
        // GIO's "No application is registered…" and "Operation not supported"
        reason = what == OpenTarget::file     ? "chưa có ứng dụng nào mở được loại tệp này"
                 : what == OpenTarget::folder ? "chưa có trình quản lý tệp nào mở được thư mục"
                                              : "chưa có trình duyệt nào mở được liên kết này";
        break;
      case G_IO_ERROR_NOT_FOUND:
        reason = what == OpenTarget::folder ? "không tìm thấy thư mục" : "không tìm thấy tệp";
        break;
      case G_IO_ERROR_PERMISSION_DENIED:
        reason = "không có quyền mở";
        break;
      default:
        break;
    }
  } else if (domain == G_CONVERT_ERROR) {
    reason = "đường dẫn không hợp lệ";
  }
  std::string out = std::string(head) + ": " + reason;
  if (!detail.empty()) out += " (" + detail + ")";
  return out;
}

// Success means a handler was launched, not that it managed to open the target.
Result<void> launch_uri(const std::string& uri, OpenTarget what) {
  GError* e = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) return {};
  std::string text = e ? open_failure_text(what, e->domain, e->code, e->message ? e->message : "")
                       : open_failure_text(what, 0, 0, "");
  if (e) g_error_free(e);
  return err(text);
}

// ---------------------------------------------------------------- autostart

std::filesystem::path autostart_file() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask. With it unset and
  // HOME=/home/u, the file lies in /home/u/.config/autostart.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".config";
  }
  return base / "autostart" / (std::string(config::kIdentifier) + ".desktop");
}

Result<bool> autostart_enabled() {
  std::error_code ec;
  const auto file = autostart_file();
  // A missing file is a plain "off"; ec is set only when the check itself failed, for instance in
  // a folder that may not be searched.
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return err("autostart: " + ec.message());
    return false;
  }
  std::ifstream in(file);
  if (!in) return err("autostart: cannot read " + file.string());
  std::string line;
  while (std::getline(in, line)) {
    // The file alone is not enough: desktop tools can switch an entry off by writing one of these
    // lines and leaving it in place. Lines are compared whole.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

Result<void> set_autostart(bool on, const std::filesystem::path& exe) {
  const auto file = autostart_file();
  std::error_code ec;
  if (!on) {
    // Removing a file that is not there sets no error, so switching off twice succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return err("cannot remove " + file.string() + ": " + ec.message());
    return {};
  }
  std::filesystem::path program = exe;
  if (program.empty()) {
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err("cannot find the running program: " + ec.message());
  }
  const std::string prog = program.string();
  // A line break would end the Exec line early and turn the rest of the path into a line of its
  // own.
  if (prog.find_first_of("\n\r") != std::string::npos) return err("the program path holds a line break");
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return err("cannot create " + file.parent_path().string() + ": " + ec.message());
  // Written beside the target and then renamed over it, so a failed write leaves the old entry
  // whole. The temporary file has to be in the same folder, since a rename cannot cross file
  // systems.
  const auto tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << config::kProductName << "\n"
        << "Exec=" << exec_field(prog) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    // Closed before the check so that errors from flushing the buffer, such as a full disk, are
    // seen too. The same check catches a file that never opened.
    out.close();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return err("cannot write " + tmp);
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    // A separate error_code, because ec still holds the rename's failure for the message below.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return err("cannot write " + file.string() + ": " + ec.message());
  }
  return {};
}

// ---------------------------------------------------------------- children

Result<int> spawn_child(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("spawn: no program given");
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the spawn call; the array itself must
  // end with a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  GError* e = nullptr;
  // Standard input comes from /dev/null unless inherited; output and errors go there too.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  std::lock_guard lk(g_children_mu);
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags, child_setup, nullptr, &pid, &e)) {
    return err(take_error(e, "spawn failed"));
  }
  g_children.insert(pid);
  return static_cast<int>(pid);
}

// Also reaps: the first call after the child has exited collects it and drops its pid, so later
// calls answer false without asking the kernel.
bool child_running(int pid) {
  if (!owns_child(pid)) return false;
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == 0) return true;
  forget_child(pid);  // reaped now, or no longer ours to ask about
  return false;
}

// Only sends the request and returns at once; the pid stays in the set until child_running or
// wait_child reaps it.
void kill_child(int pid) {
  if (owns_child(pid)) ::kill(pid, SIGTERM);
}

// Blocks the calling thread until the child is gone and sends no SIGTERM itself, so a caller that
// wants the child to stop early calls kill_child first. Without that, a healthy child is killed
// once the 300 polls of 10 ms are used up.
void wait_child(int pid) {
  if (!owns_child(pid)) return;
  // Bounded: a child that ignores SIGTERM gets SIGKILL after 3 s.
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      forget_child(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // Can wait without a limit because SIGKILL cannot be ignored; the loop only repeats a wait that
  // a signal interrupted.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  forget_child(pid);
}

}  // namespace gtkshell
