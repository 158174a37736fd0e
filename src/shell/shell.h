#pragma once
// The platform layer: the only way the core reaches windows, views, the tray,
// notifications, dialogs, the opener, start at login, the credential store,
// child processes and the UI thread. GtkShell implements it; tests use FakeShell.
//
// Threads: functions marked [ui] must be called on the UI thread; [any] from
// any thread; [blocking] may wait (bounded by a time limit inside the shell) and
// must never be called on the UI thread or under the database lock.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "runtime/runtime.h"

namespace shell {

using Json = nlohmann::ordered_json;

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct WindowSpec {
  std::string label = "main";
  std::string title;
  double width = 0, height = 0;
  bool resizable = false;
  bool center = true;
  std::string icon_rgba;  // window icon: icon_size x icon_size RGBA pixels; empty: none
  int icon_size = 0;
};

struct ViewSpec {
  std::string label;                      // "ui" or "zalo-<account id>"
  std::string url;                        // start URL
  std::filesystem::path data_dir;         // profile folder and website data; empty: none kept
  std::optional<std::string> user_agent;  // none: the engine's default
  // Runs at document start in the main frame of every page load, after the
  // shell's own page object (window.__VIREOLAN_INTERNALS__).
  std::string init_script;
  // Account views: the origins ("https://chat.zalo.me", as a page's
  // location.origin reads) whose pages get the page object and init_script.
  // A main-frame navigation or a new window to any other http(s) address is
  // opened in the default browser instead; other addresses are refused.
  std::vector<std::string> origins;
  Rect bounds;
  bool frontend = false;  // the ui view: app scheme, invoke with reply, emit
};

// Who sent a command: the view whose message handler fired and that view's
// current main-frame URL. Never taken from the message itself.
struct Caller {
  std::string label;
  std::string url;
};

// Answers one command, once, from any thread: ok with a JSON value, or an error text.
using Reply = std::function<void(bool ok, Json value_or_error_text)>;
using CommandHandler = std::function<void(const Caller&, const std::string& cmd, Json args, Reply)>;

enum class CloseAction { Hide, Quit };

// What happened to a view's document: it started showing another one
// (navigation or reload committed), its web process ended, or it closed.
enum class ViewChange { Committed, Crashed, Closed };
using ViewChangeHandler = std::function<void(const std::string& label, ViewChange change)>;

struct TrayItem {
  std::string id;  // empty with separator = true
  std::string label;
  bool separator = false;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::string icon;  // icon name or file path
  std::vector<TrayItem> menu;
  bool menu_on_left_click = false;
};

struct DialogSpec {
  std::string title;
  bool folder = false;    // pick a folder instead of files
  bool multiple = false;  // several files
  bool save = false;      // save dialog
  std::string default_name;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, patterns
};

class Shell {
 public:
  virtual ~Shell() = default;

  // ---- event loop and UI thread ----
  // Runs the event loop; `ready` is called once on the UI thread when it starts
  // and may return an error that ends the launch. Returns the exit code.
  virtual int run(std::function<Result<void>()> ready) = 0;
  virtual bool is_ui_thread() const = 0;
  virtual void post_ui(std::function<void()> fn) = 0;  // [any]
  virtual void quit() = 0;                            // [any]
  virtual void restart() = 0;                         // [any] exec the installed binary again
  virtual std::filesystem::path data_dir() const = 0;  // application data directory

  // ---- single instance ----
  // Called on the UI thread of the first instance when a second launch happens.
  virtual void on_second_launch(std::function<void(std::vector<std::string> args, std::string cwd)> fn) = 0;

  // ---- main window ----
  virtual Result<void> create_main_window(const WindowSpec& spec) = 0;  // [ui]
  virtual void show_main_window() = 0;                                  // [ui] show, unminimise, focus
  virtual void hide_all_windows() = 0;                                  // [ui]
  virtual std::optional<Size> primary_monitor_size() const = 0;         // [ui] logical pixels
  virtual Size window_inner_size() const = 0;                           // [ui]
  virtual void on_close_requested(std::function<CloseAction()> fn) = 0;

  // ---- views ----
  virtual Result<void> create_view(const ViewSpec& spec) = 0;  // [ui]
  virtual bool has_view(const std::string& label) const = 0;  // [any]
  virtual std::vector<std::string> view_labels() const = 0;   // [any]
  virtual std::string view_url(const std::string& label) const = 0;  // [any] current main-frame URL
  // Random token the view's page object carries; empty for an unknown view. [any]
  virtual std::string view_token(const std::string& label) const = 0;
  virtual void set_view_bounds(const std::string& label, const Rect& r) = 0;  // [ui]
  virtual std::optional<Rect> view_bounds(const std::string& label) const = 0;  // [any]
  virtual void close_view(const std::string& label) = 0;   // [ui]
  virtual void reload_view(const std::string& label) = 0;  // [ui]
  // Told of every view change, on the UI thread; one handler, set before views exist.
  virtual void on_view_changed(ViewChangeHandler handler) = 0;
  // Removes a view's website data and profile folder (the view must be closed). [ui]
  virtual Result<void> remove_data_store(const std::filesystem::path& data_dir) = 0;
  // Evaluates script in a view's main frame, result ignored. `done` reports
  // whether the engine accepted it (any thread). [any]
  virtual void evaluate(const std::string& label, const std::string& script,
                        std::function<void(Result<void>)> done) = 0;

  // ---- commands and events ----
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Pushes an event to the ui view (window.__VIREOLAN_INTERNALS__.emit). [any]
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // ---- tray ----
  virtual Result<void> create_tray(const TraySpec& spec, std::function<void(const std::string& item)> on_item,
                                   std::function<void(int button, bool pressed)> on_click) = 0;  // [ui]
  // Whether a tray host shows the icon (without one, closing must quit).
  virtual bool tray_visible() const = 0;

  // ---- desktop services ----
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;  // [blocking]
  // Native dialog; `done` gets the chosen paths, or nothing when cancelled. [ui]
  virtual void pick(const DialogSpec& spec, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual Result<void> open_path(const std::string& path) = 0;    // [any] default application
  virtual Result<void> reveal_path(const std::string& path) = 0;  // [any] file manager
  virtual Result<void> open_url(const std::string& url) = 0;      // [any] default browser
  virtual Result<void> clipboard_set_text(const std::string& text) = 0;  // [ui] the clipboard, as plain text

  // ---- start at login ----
  virtual Result<bool> autostart_enabled() const = 0;
  virtual Result<void> set_autostart(bool on) = 0;

  // ---- credential store ---- [blocking]
  virtual Result<std::optional<std::string>> secret_get(const std::string& service, const std::string& account) = 0;
  virtual Result<void> secret_set(const std::string& service, const std::string& account,
                                  const std::string& value) = 0;
  virtual Result<void> secret_delete(const std::string& service, const std::string& account) = 0;

  // ---- child processes (standard streams connected to nothing) ----
  virtual Result<int> spawn_child(const std::vector<std::string>& argv) = 0;
  virtual bool child_running(int pid) = 0;  // polls without waiting; reaps a finished child
  virtual void kill_child(int pid) = 0;
  virtual void wait_child(int pid) = 0;
};

namespace detail {
struct Unit {};
}  // namespace detail

// Runs fn on the UI thread and awaits its result from a runtime task.
template <class F, class R = std::invoke_result_t<F>>
runtime::Task<R> on_ui(Shell& sh, F fn) {
  using Slot = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
  auto ex = co_await asio::this_coro::executor;
  runtime::OneShot<Slot> slot(ex);
  sh.post_ui([slot, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        slot.set_value(detail::Unit{});
      } else {
        slot.set_value(fn());
      }
    } catch (const std::exception& e) {
      slot.set_failure(e.what());
    }
  });
  auto out = co_await slot.wait();
  if (out.index() == 1) throw std::runtime_error(std::get<1>(out));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(out));
}

}  // namespace shell
