#pragma once
// shell::Shell on GTK 3 + WebKitGTK 4.1: one GtkApplication (single instance),
// the main window holding every view in a GtkFixed, the front end served on
// vireolan://app/ from the embedded assets, and the command and event channel
// between the views and the core.
//
// The ui view gets window.__VIREOLAN_INTERNALS__ = {invoke(cmd, args) ->
// Promise, listen(name, fn) -> unlisten, emit(name, payload)}; invoke posts to
// a script-message handler with reply. Account views get {invoke(cmd, args),
// token} over a handler without reply. Each view has its own content manager,
// so the handler that fires names the calling view.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/message.h"
#include "shell/shell.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace gtkshell {

struct Options {
  std::string app_id = "org.vireolan.Vireolan";
  // Looks up an embedded front-end file by its exact path ("/index.html").
  std::function<std::optional<std::string>(std::string_view path)> assets;
  // Host of the app scheme's pages: vireolan://<host>/...
  std::string app_host = "app";
  // Several processes may run side by side (in-process tests).
  bool non_unique = false;
  // Start the front end's web process as soon as this launch knows it is the
  // first instance, in the context the ui view will use (folder "ui" of the
  // data directory), so that it is ready when the setup step asks for the view.
  bool prewarm_ui = false;
  // Let a WebDriver session drive the ui view (automation.h); never in a normal start.
  bool automation = false;
};

// The content security policy of every app-scheme answer: scripts, styles and
// connections from the app's own pages only; no objects, frames or workers;
// images from the app, https and data.
extern const char* const kAppContentPolicy;

// MIME type served for an app-scheme path, by its extension.
std::string mime_type(std::string_view path);
// True for URLs of the app's own pages (vireolan://<host>/...).
bool is_app_url(std::string_view url, std::string_view host);

class GtkShell final : public shell::Shell {
 public:
  GtkShell(int argc, char** argv, Options opts);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  int run(std::function<Result<void>()> ready) override;
  bool is_ui_thread() const override;
  void post_ui(std::function<void()> fn) override;
  void quit() override;
  void restart() override;
  std::filesystem::path data_dir() const override;

  void on_second_launch(std::function<void(std::vector<std::string> args, std::string cwd)> fn) override;

  Result<void> create_main_window(const shell::WindowSpec& spec) override;
  void show_main_window() override;
  void hide_all_windows() override;
  std::optional<shell::Size> primary_monitor_size() const override;
  shell::Size window_inner_size() const override;
  void on_close_requested(std::function<shell::CloseAction()> fn) override;

  Result<void> create_view(const shell::ViewSpec& spec) override;
  bool has_view(const std::string& label) const override;
  std::vector<std::string> view_labels() const override;
  std::string view_url(const std::string& label) const override;
  std::string view_token(const std::string& label) const override;
  void set_view_bounds(const std::string& label, const shell::Rect& r) override;
  std::optional<shell::Rect> view_bounds(const std::string& label) const override;
  void close_view(const std::string& label) override;
  void reload_view(const std::string& label) override;
  void on_view_changed(shell::ViewChangeHandler handler) override;
  Result<void> remove_data_store(const std::filesystem::path& data_dir) override;
  void evaluate(const std::string& label, const std::string& script,
                std::function<void(Result<void>)> done) override;

  void set_command_handler(shell::CommandHandler handler) override;
  void emit(const std::string& event, const shell::Json& payload) override;

  Result<void> create_tray(const shell::TraySpec& spec, std::function<void(const std::string& item)> on_item,
                           std::function<void(int button, bool pressed)> on_click) override;
  bool tray_visible() const override;

  Result<void> notify(const std::string& title, const std::string& body) override;
  void pick(const shell::DialogSpec& spec,
            std::function<void(std::optional<std::vector<std::string>>)> done) override;
  Result<void> open_path(const std::string& path) override;
  Result<void> reveal_path(const std::string& path) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> clipboard_set_text(const std::string& text) override;

  Result<bool> autostart_enabled() const override;
  Result<void> set_autostart(bool on) override;

  Result<std::optional<std::string>> secret_get(const std::string& service, const std::string& account) override;
  Result<void> secret_set(const std::string& service, const std::string& account,
                          const std::string& value) override;
  Result<void> secret_delete(const std::string& service, const std::string& account) override;

  Result<int> spawn_child(const std::vector<std::string>& argv) override;
  bool child_running(int pid) override;
  void kill_child(int pid) override;
  void wait_child(int pid) override;

  // Saves a PNG of a view's visible content (tests, diagnostics). `done` runs
  // on the UI thread. [ui]
  void snapshot(const std::string& label, const std::filesystem::path& png, std::function<void(Result<void>)> done);
  // Presses and releases the primary button at (x, y) of a view (logical
  // pixels from its top left) the way the pointer does: the page gets input
  // it counts as the user's (tests of controls that refuse scripted clicks).
  // False when there is no such view. [ui]
  bool press_at(const std::string& label, double x, double y);

  struct View;  // one web view and its content manager, context and record

 private:
  // post_ui under a name the log gives when the work holds the main loop long.
  void post_ui_as(std::function<void()> fn, const char* what);
  friend struct Callbacks;
  View* find_view(const std::string& label) const;  // [ui]
  WebKitWebContext* ui_context(const std::filesystem::path& data_dir);
  void dispatch(View* v, std::string message, shell::Reply reply);
  // A closed view's widget and record, its handlers disconnected first. [ui]
  void drop_view(std::unique_ptr<View> v);
  void on_view_uri(View* v, const char* uri);
  void tell_view_changed(const std::string& label, shell::ViewChange change);  // [ui]
  // Whether an account view may show the URL (its origin is one of the view's sites).
  bool shows(const View* v, std::string_view url) const;
  // Hands a foreign address to the default browser (from a thread of its own).
  void open_outside(const View* v, const std::string& url);
  // Web processes started from here on get the system's GL again (the front
  // end's has been started with none).
  void end_frontend_gl();

  Options opts_;
  std::vector<std::string> argv_;
  std::filesystem::path exe_;
  std::thread::id ui_thread_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  WebKitWebContext* ui_ctx_ = nullptr;
  std::filesystem::path ui_ctx_dir_;
  WebKitWebView* seed_ = nullptr;  // prewarmed view whose web process the ui view takes
  bool frontend_gl_ = false;       // the environment names the no-GL vendor for the next web process
  shell::Size main_size_;
  bool started_ = false;
  int exit_code_ = 0;
  std::function<Result<void>()> ready_;
  std::function<void(std::vector<std::string>, std::string)> second_launch_;
  std::function<shell::CloseAction()> close_handler_;
  shell::RefusalLog refusals_;  // account pages' refused messages
  // False once this shell is gone: what it posted to the main loop is skipped.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<shell::PageInbox> inbox_;  // account pages' messages, read off the UI thread
  shell::ViewChangeHandler view_changed_;  // set before any view exists; called on the UI thread

  // Guards the view table's records (labels, URLs, tokens, bounds) and the
  // command handler; widgets themselves are touched on the UI thread only.
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<View>> views_;
  shell::CommandHandler handler_;
};

}  // namespace gtkshell
