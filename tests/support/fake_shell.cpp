/*
 * Stands in for the desktop shell in memory: what the core asks for is recorded or changes maps
 * that tests read, and commands travel the other way through the stored handler. UI work runs at
 * once on the caller's thread or is queued for a thread the object owns. ui_mu_ guards only that
 * queue and its stop flag, while mu guards the public records. mu is not recursive, so the stored
 * callbacks called from here are copied under it and called after it is released.
 */
#include "support/fake_shell.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "shell/message.h"

namespace testing_support {

FakeShell::FakeShell(std::filesystem::path data_dir, UiThread ui) : ui_mode_(ui), data_dir_(std::move(data_dir)) {
  if (ui_mode_ == UiThread::Own) ui_thread_ = std::thread([this] { ui_loop(); });
}

// The flag is set under ui_mu_ so that the loop cannot miss it between its check and its sleep. In
// Own mode this must run on another thread than the UI thread, which cannot join itself.
FakeShell::~FakeShell() {
  if (!ui_thread_.joinable()) return;
  {
    std::lock_guard lk(ui_mu_);
    ui_stop_ = true;
  }
  ui_cv_.notify_all();
  ui_thread_.join();
}

void FakeShell::ui_loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(ui_mu_);
      ui_cv_.wait(lk, [&] { return ui_stop_ || !ui_queue_.empty(); });
      // The wait ends on a stop or on work, so an empty queue here means stop. Jobs still queued
      // at that point run first, before the destructor's join returns.
      if (ui_queue_.empty()) return;
      fn = std::move(ui_queue_.front());
      ui_queue_.pop_front();
    }
    // Runs without ui_mu_, so a job can post further jobs.
    fn();
  }
}

bool FakeShell::is_ui_thread() const {
  return ui_mode_ == UiThread::Inline || std::this_thread::get_id() == ui_thread_.get_id();
}

// Inline finishes fn before returning, so a post made inside a job runs nested in it; Own runs it
// later, in the order of posting.
void FakeShell::post_ui(std::function<void()> fn) {
  if (ui_mode_ == UiThread::Inline) return fn();
  {
    std::lock_guard lk(ui_mu_);
    ui_queue_.push_back(std::move(fn));
  }
  ui_cv_.notify_one();
}

// ADD_FAILURE marks the test failed but does not stop it, so the calling function still does its
// work.
void FakeShell::ui_only(const char* fn) const {
  if (!is_ui_thread()) ADD_FAILURE() << "FakeShell: [ui] function " << fn << " called off the UI thread";
}

// Calling a copy outside mu lets a blocking hook hold up its own secret call while other threads
// still use the rest of the fake.
void FakeShell::run_secret_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu);
    hook = secret_hook;
  }
  if (hook) hook();
}

// The reply shares ownership of the promise, so an answer later than 5 s still has somewhere to
// land. A handler must answer once, as a second set_value throws. In Own mode a call from the UI
// thread would block the thread that has to run the handler, and so time out.
FakeShell::Answer FakeShell::send(const shell::Caller& caller, const std::string& cmd, shell::Json args) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  send_async(caller, cmd, std::move(args), [p](bool ok, shell::Json v) { p->set_value(Answer{ok, std::move(v)}); });
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return Answer{false, "fake shell: no answer within 5 s"};
  return f.get();
}

// The text is passed on unparsed, so a test can send malformed or oversized messages. The wait,
// and the rule about the UI thread, are those of send.
FakeShell::Answer FakeShell::send_text(const shell::Caller& caller, const std::string& text) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  shell::CommandHandler h;
  {
    std::lock_guard lk(mu);
    h = handler_;
  }
  post_ui([h, caller, text, p] {
    shell::deliver(h, caller, text, caller.label == "ui" ? shell::ui_limits() : shell::page_limits(),
                   [p](bool ok, shell::Json v) { p->set_value(Answer{ok, std::move(v)}); });
  });
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return Answer{false, "fake shell: no answer within 5 s"};
  return f.get();
}

// The handler is taken now, so replacing it later does not touch a command already queued.
void FakeShell::send_async(const shell::Caller& caller, const std::string& cmd, shell::Json args, shell::Reply done) {
  shell::CommandHandler h;
  {
    std::lock_guard lk(mu);
    h = handler_;
  }
  // This refusal reaches done directly on the calling thread, not through the UI queue.
  if (!h) {
    done(false, "fake shell: no command handler");
    return;
  }
  // As the real shell does: the handler fires on the UI thread.
  post_ui([h, caller, cmd, args = std::move(args), done = std::move(done)]() mutable {
    // The job runs once, so the captured arguments and reply can be moved out, which is why the
    // lambda is mutable.
    h(caller, cmd, std::move(args), std::move(done));
  });
}

std::vector<FakeShell::Event> FakeShell::events_named(const std::string& name) const {
  std::lock_guard lk(mu);
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.name == name) out.push_back(e);
  return out;
}

void FakeShell::kill_child_externally(int pid) {
  std::lock_guard lk(mu);
  children.erase(pid);
}

// There is no event loop: it returns once ready has run, with 0 for success and 1 for failure.
// Waiting on the future keeps the captured locals alive for the job; in Own mode a call from the
// UI thread would wait for itself.
int FakeShell::run(std::function<Result<void>()> ready) {
  std::promise<bool> ok;
  auto f = ok.get_future();
  post_ui([&] { ok.set_value(ready().ok()); });
  return f.get() ? 0 : 1;
}

void FakeShell::quit() {
  std::lock_guard lk(mu);
  ++quit_calls;
}

void FakeShell::on_second_launch(std::function<void(std::vector<std::string>, std::string)> fn) {
  std::lock_guard lk(mu);
  second_launch = std::move(fn);
}

Result<void> FakeShell::create_main_window(const shell::WindowSpec& spec) {
  ui_only("create_main_window");
  std::lock_guard lk(mu);
  // A planned failure returns before anything is recorded, so main_window and main_visible keep
  // their earlier values.
  if (create_window_failure) return err(*create_window_failure);
  main_window = spec;
  main_visible = true;
  return {};
}

void FakeShell::show_main_window() {
  ui_only("show_main_window");
  std::lock_guard lk(mu);
  main_visible = true;
}

void FakeShell::hide_all_windows() {
  ui_only("hide_all_windows");
  std::lock_guard lk(mu);
  main_visible = false;
}

std::optional<shell::Size> FakeShell::primary_monitor_size() const {
  ui_only("primary_monitor_size");
  std::lock_guard lk(mu);
  return monitor;
}

shell::Size FakeShell::window_inner_size() const {
  ui_only("window_inner_size");
  std::lock_guard lk(mu);
  return inner;
}

void FakeShell::on_close_requested(std::function<shell::CloseAction()> fn) {
  std::lock_guard lk(mu);
  close_handler = std::move(fn);
}

// The token follows from the label alone: "ui" gets "token-ui", and gets the same again when
// reopened. Creating a label that is already open replaces its spec and URL.
Result<void> FakeShell::create_view(const shell::ViewSpec& spec) {
  ui_only("create_view");
  std::lock_guard lk(mu);
  if (create_view_failure) return err(*create_view_failure);
  views[spec.label] = spec;
  urls[spec.label] = spec.url;
  tokens_[spec.label] = "token-" + spec.label;
  return {};
}

bool FakeShell::has_view(const std::string& label) const {
  std::lock_guard lk(mu);
  return views.count(label) > 0;
}

std::vector<std::string> FakeShell::view_labels() const {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& [l, v] : views) out.push_back(l);
  return out;
}

// urls is separate from the spec, so a test can move a view to another address without changing
// what the core asked for.
std::string FakeShell::view_url(const std::string& label) const {
  std::lock_guard lk(mu);
  auto it = urls.find(label);
  return it == urls.end() ? std::string() : it->second;
}

std::string FakeShell::view_token(const std::string& label) const {
  std::lock_guard lk(mu);
  auto it = tokens_.find(label);
  return it == tokens_.end() ? std::string() : it->second;
}

// A label with no open view is ignored.
void FakeShell::set_view_bounds(const std::string& label, const shell::Rect& r) {
  ui_only("set_view_bounds");
  std::lock_guard lk(mu);
  auto it = views.find(label);
  if (it != views.end()) it->second.bounds = r;
}

std::optional<shell::Rect> FakeShell::view_bounds(const std::string& label) const {
  std::lock_guard lk(mu);
  auto it = views.find(label);
  if (it == views.end()) return std::nullopt;
  return it->second.bounds;
}

// Each request lands in closed, even for a label that was not open, but Closed is told only when a
// view really went. The handler is told after the block because change_view takes mu itself; by
// then has_view is already false for the label.
void FakeShell::close_view(const std::string& label) {
  ui_only("close_view");
  bool was_open = false;
  {
    std::lock_guard lk(mu);
    was_open = views.erase(label) > 0;
    urls.erase(label);
    tokens_.erase(label);
    closed.push_back(label);
  }
  if (was_open) change_view(label, shell::ViewChange::Closed);
}

void FakeShell::on_view_changed(shell::ViewChangeHandler h) {
  std::lock_guard lk(mu);
  view_changed_ = std::move(h);
}

void FakeShell::change_view(const std::string& label, shell::ViewChange change) {
  shell::ViewChangeHandler h;
  {
    std::lock_guard lk(mu);
    h = view_changed_;
  }
  if (h) h(label, change);
}

void FakeShell::reload_view(const std::string& label) {
  ui_only("reload_view");
  std::lock_guard lk(mu);
  reloaded.push_back(label);
}

// This deletes the directory on disk, not just in the records. The error code keeps remove_all
// from throwing on a filesystem error, and the result is success either way.
Result<void> FakeShell::remove_data_store(const std::filesystem::path& dir) {
  ui_only("remove_data_store");
  std::lock_guard lk(mu);
  removed_stores.push_back(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return {};
}

// The script is recorded before the checks, so evals also holds those that failed. eval_failure is
// looked at first and hides a missing view.
void FakeShell::evaluate(const std::string& label, const std::string& script, std::function<void(Result<void>)> done) {
  std::function<void(const std::string&, const std::string&)> page;
  {
    std::lock_guard lk(mu);
    evals.push_back({label, script});
    if (eval_failure) {
      auto e = *eval_failure;
      if (done) done(err(e));
      return;
    }
    if (!views.count(label)) {
      if (done) done(err("no view " + label));
      return;
    }
    page = on_evaluate;
  }
  // done comes before the page, so the caller learns that the script was accepted before any
  // answer that on_evaluate sends from within this call.
  if (done) done(Result<void>());
  if (page) page(label, script);
}

void FakeShell::set_command_handler(shell::CommandHandler h) {
  std::lock_guard lk(mu);
  handler_ = std::move(h);
}

void FakeShell::emit(const std::string& event, const shell::Json& payload) {
  std::lock_guard lk(mu);
  events.push_back({event, payload});
}

// The click callback is not kept; tests can play menu items only, through tray_item.
Result<void> FakeShell::create_tray(const shell::TraySpec& spec, std::function<void(const std::string&)> on_item,
                                    std::function<void(int, bool)>) {
  ui_only("create_tray");
  std::lock_guard lk(mu);
  if (create_tray_failure) return err(*create_tray_failure);
  tray = spec;
  tray_item = std::move(on_item);
  return {};
}

bool FakeShell::tray_visible() const {
  std::lock_guard lk(mu);
  return tray.has_value() && tray_shown;
}

Result<void> FakeShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard lk(mu);
  if (notify_failure) return err(*notify_failure);
  notifications.emplace_back(title, body);
  return {};
}

// Answers before returning, outside mu so that done may call the shell again. next_pick is not
// used up: it answers each later dialog too until a test changes it, and unset it gives nullopt.
void FakeShell::pick(const shell::DialogSpec& spec,
                     std::function<void(std::optional<std::vector<std::string>>)> done) {
  ui_only("pick");
  std::optional<std::vector<std::string>> r;
  {
    std::lock_guard lk(mu);
    picks.push_back(spec);
    r = next_pick;
  }
  done(r);
}

Result<void> FakeShell::open_path(const std::string& path) {
  std::lock_guard lk(mu);
  opened.push_back("open:" + path);
  return {};
}

Result<void> FakeShell::reveal_path(const std::string& path) {
  std::lock_guard lk(mu);
  opened.push_back("reveal:" + path);
  return {};
}

Result<void> FakeShell::open_url(const std::string& url) {
  std::lock_guard lk(mu);
  opened.push_back("url:" + url);
  return {};
}

Result<void> FakeShell::clipboard_set_text(const std::string& text) {
  std::lock_guard lk(mu);
  clipboard = text;
  return {};
}

Result<bool> FakeShell::autostart_enabled() const {
  std::lock_guard lk(mu);
  return autostart;
}

Result<void> FakeShell::set_autostart(bool on) {
  std::lock_guard lk(mu);
  autostart = on;
  return {};
}

// The hook runs before mu is taken, and failed reads count in secret_reads too.
Result<std::optional<std::string>> FakeShell::secret_get(const std::string& service, const std::string& account) {
  run_secret_hook();
  std::lock_guard lk(mu);
  ++secret_reads;
  if (secret_failure) return err(*secret_failure);
  auto it = secrets.find({service, account});
  // A missing secret is a success holding an empty optional, distinct from the error of a failing
  // store.
  if (it == secrets.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> FakeShell::secret_set(const std::string& service, const std::string& account, const std::string& value) {
  run_secret_hook();
  std::lock_guard lk(mu);
  if (secret_failure) return err(*secret_failure);
  secrets[{service, account}] = value;
  return {};
}

// Deleting a secret that is not there succeeds.
Result<void> FakeShell::secret_delete(const std::string& service, const std::string& account) {
  run_secret_hook();
  std::lock_guard lk(mu);
  if (secret_failure) return err(*secret_failure);
  secrets.erase({service, account});
  return {};
}

// No process starts: the pid is just a counter, 1000 for the first child and 1001 for the next,
// and the child counts as running until its pid is erased.
Result<int> FakeShell::spawn_child(const std::vector<std::string>& argv) {
  std::lock_guard lk(mu);
  int pid = next_pid++;
  children.insert(pid);
  spawned.push_back(argv);
  return pid;
}

bool FakeShell::child_running(int pid) {
  std::lock_guard lk(mu);
  return children.count(pid) > 0;
}

void FakeShell::kill_child(int pid) {
  std::lock_guard lk(mu);
  children.erase(pid);
}

// Killing erases the pid at once, so there is nothing to wait for.
void FakeShell::wait_child(int) {}

}  // namespace testing_support
