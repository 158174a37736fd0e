#pragma once
// A Shell for tests: records what the core asks for and lets tests play the
// pages (answer evaluations, send commands as a given view).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <map>
#include <mutex>
#include <set>

#include "shell/shell.h"

namespace testing_support {

class FakeShell : public shell::Shell {
 public:
  struct Eval {
    std::string label;
    std::string script;
  };
  struct Event {
    std::string name;
    shell::Json payload;
  };
  struct Answer {
    bool ok = false;
    shell::Json value;
  };

  // Inline: every call runs on the calling thread, which counts as the UI
  // thread. Own: a UI thread of its own, as the real shell has: commands are
  // delivered and post_ui runs there, and a [ui] function called from any
  // other thread fails the test.
  enum class UiThread { Inline, Own };

  explicit FakeShell(std::filesystem::path data_dir = {}, UiThread ui = UiThread::Inline);
  ~FakeShell() override;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  // --- knobs and records (all guarded by mu) ---
  mutable std::mutex mu;
  std::vector<Eval> evals;
  std::vector<Event> events;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::map<std::string, shell::ViewSpec> views;  // open views by label
  std::map<std::string, std::string> urls;       // current URL by label
  std::vector<std::string> closed, reloaded;
  std::vector<std::filesystem::path> removed_stores;
  std::map<std::pair<std::string, std::string>, std::string> secrets;
  std::optional<std::string> secret_failure;  // every secret call fails with this text
  size_t secret_reads = 0;
  // Runs (outside mu) at the start of every secret call: a test's slow store.
  std::function<void()> secret_hook;
  std::optional<std::string> notify_failure;
  std::optional<std::string> create_view_failure;
  std::optional<std::string> create_window_failure;
  std::optional<std::string> create_tray_failure;
  std::optional<std::string> eval_failure;  // evaluate() reports this error
  bool autostart = false;
  bool tray_shown = true;
  std::optional<shell::TraySpec> tray;
  std::function<void(const std::string&)> tray_item;
  std::optional<shell::WindowSpec> main_window;
  std::optional<shell::Size> monitor = shell::Size{1920, 1080};
  shell::Size inner{1440, 860};
  bool main_visible = false;
  int quit_calls = 0;
  std::atomic<int> restart_calls{0};
  std::set<int> children;  // running fake children
  std::vector<std::vector<std::string>> spawned;
  int next_pid = 1000;
  std::function<shell::CloseAction()> close_handler;
  std::function<void(std::vector<std::string>, std::string)> second_launch;

  // Called after each accepted evaluation (outside mu): a test's fake page.
  std::function<void(const std::string& label, const std::string& script)> on_evaluate;

  // Delivers a command as if the given view sent it; returns the answer
  // (waits up to 5 s when the handler answers from another thread).
  Answer send(const shell::Caller& caller, const std::string& cmd, shell::Json args);
  // Delivers a message text as a view posts it, through the same reading and
  // limits as the real shell (the ui view's or an account page's by label).
  Answer send_text(const shell::Caller& caller, const std::string& text);
  // Same, without waiting; the reply lands in `done`.
  void send_async(const shell::Caller& caller, const std::string& cmd, shell::Json args, shell::Reply done);
  std::vector<Event> events_named(const std::string& name) const;
  void kill_child_externally(int pid);

  // --- Shell ---
  int run(std::function<Result<void>()> ready) override;
  bool is_ui_thread() const override;
  void post_ui(std::function<void()> fn) override;
  void quit() override;
  void restart() override { ++restart_calls; }
  std::filesystem::path data_dir() const override { return data_dir_; }
  void on_second_launch(std::function<void(std::vector<std::string>, std::string)> fn) override;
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
  void on_view_changed(shell::ViewChangeHandler h) override;
  // Tells the core of a view change as the real shell would (close_view tells Closed itself).
  void change_view(const std::string& label, shell::ViewChange change);
  Result<void> remove_data_store(const std::filesystem::path& dir) override;
  void evaluate(const std::string& label, const std::string& script, std::function<void(Result<void>)> done) override;
  void set_command_handler(shell::CommandHandler h) override;
  void emit(const std::string& event, const shell::Json& payload) override;
  Result<void> create_tray(const shell::TraySpec& spec, std::function<void(const std::string&)> on_item,
                           std::function<void(int, bool)> on_click) override;
  bool tray_visible() const override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  void pick(const shell::DialogSpec& spec, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  Result<void> open_path(const std::string& path) override;
  Result<void> reveal_path(const std::string& path) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> clipboard_set_text(const std::string& text) override;
  Result<bool> autostart_enabled() const override;
  Result<void> set_autostart(bool on) override;
  Result<std::optional<std::string>> secret_get(const std::string& service, const std::string& account) override;
  Result<void> secret_set(const std::string& service, const std::string& account, const std::string& value) override;
  Result<void> secret_delete(const std::string& service, const std::string& account) override;
  Result<int> spawn_child(const std::vector<std::string>& argv) override;
  bool child_running(int pid) override;
  void kill_child(int pid) override;
  void wait_child(int pid) override;

  std::optional<std::vector<std::string>> next_pick;  // what the next dialog returns
  std::vector<std::string> opened;                      // open_path / reveal_path / open_url calls
  std::vector<shell::DialogSpec> picks;                 // every dialog asked for
  std::optional<std::string> clipboard;                 // the last text put on the clipboard

 private:
  void run_secret_hook();
  // Fails the test when a [ui] function runs off the UI thread.
  void ui_only(const char* fn) const;
  void ui_loop();

  UiThread ui_mode_;
  std::mutex ui_mu_;
  std::condition_variable ui_cv_;
  std::deque<std::function<void()>> ui_queue_;
  bool ui_stop_ = false;
  std::thread ui_thread_;
  std::filesystem::path data_dir_;
  shell::CommandHandler handler_;
  std::map<std::string, std::string> tokens_;
  shell::ViewChangeHandler view_changed_;
};

}  // namespace testing_support
