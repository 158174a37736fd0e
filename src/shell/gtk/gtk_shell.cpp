/*
 * Runs the application's GTK main window, with its web views placed on a GtkFixed, and carries
 * messages between pages and the core. A message enters through a signal handler in Callbacks,
 * passes dispatch() to the command handler, and for the front end the answer returns through a
 * PendingReply posted to the main loop; emit() goes the other way by evaluating a script. GTK and
 * WebKit objects belong to the thread that built the shell, while mu_ guards the view map and the
 * few fields other threads read. The calls need an order: run() creates the application, its ready
 * callback may then create the main window, and only after that can views be added. Tray,
 * notification, secret, autostart and child process calls are forwarded to the free functions of
 * desktop_services.h.
 */
#include "shell/gtk/gtk_shell.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <EGL/egl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/startup_marks.h"
#include "runtime/clock.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/desktop_services.h"
#include "shell/message.h"
#include "base/origin.h"

namespace gtkshell {

namespace fs = std::filesystem;
using shell::Json;

namespace {

auto log() { return logging::get("vireolan_lib::shell"); }

// Compact JSON in which invalid UTF-8 is replaced instead of throwing. Page text and error
// messages pass through here on their way to a script or a reply, and an exception would otherwise
// escape into a GLib callback.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Work that holds the main loop delays every front-end answer behind it; what
// held it long is named in the log (a line a second at most) so it can be found.
class UiHold {
 public:
  // detail is kept as a view, not copied, so its text must outlive this object. The callers pass
  // string literals or a command name that lives through the call being measured.
  explicit UiHold(const char* what, std::string_view detail = {})
      : what_(what), detail_(detail), start_(std::chrono::steady_clock::now()) {}
  // A copy would measure and report the same hold a second time when it is destroyed.
  UiHold(const UiHold&) = delete;
  UiHold& operator=(const UiHold&) = delete;
  ~UiHold() {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto held = duration_cast<milliseconds>(now - start_).count();
    if (held < kLogFromMs) return;
    // Plain statics shared by every hold, without a lock, so a UiHold belongs on the UI thread
    // only. As an example, a 60 ms hold at 0 s is logged, holds at 0.3 s and 0.7 s only raise
    // quiet to 2, and one at 1.5 s is logged with "(2 more held it meanwhile)".
    static steady_clock::time_point last{};
    static int quiet = 0;
    if (now - last < seconds(1)) {
      ++quiet;
      return;
    }
    last = now;
    // std::exchange reads the count and sets it back to 0 in one step, so each skipped hold is
    // reported once. The ternary means it runs only when there is something to report.
    log()->warn("ui thread held {} ms by {}{}{}{}", held, what_, detail_.empty() ? "" : " ", detail_,
                quiet ? fmt::format(" ({} more held it meanwhile)", std::exchange(quiet, 0)) : "");
  }

 private:
  static constexpr long kLogFromMs = 50;
  const char* what_;
  std::string_view detail_;
  std::chrono::steady_clock::time_point start_;
};

// Runs on the GTK main loop at the next turn, from any thread. Never inline,
// even on the UI thread, so a reply never re-enters the code that sent it.
void post_to_ui(std::function<void()> fn, const char* what = "posted work") {
  // Carries the work and its name through GLib's single pointer argument. The destroy callback
  // given to g_idle_add_full frees it, whether the source ran or was removed before its turn.
  struct Posted {
    std::function<void()> fn;
    const char* what;
  };
  // Default priority instead of the lower idle one, so redraws and other idle work don't hold
  // answers back. Sources of equal priority run in the order they were added, which keeps posted
  // answers and events in sequence.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* posted = static_cast<Posted*>(p);
        UiHold hold(posted->what);
        posted->fn();
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(fn), what}, [](gpointer p) { delete static_cast<Posted*>(p); });
}

// The page object of the ui view. invoke answers {ok, value|error}; the
// promise resolves with the value or rejects with the error text.
constexpr const char* kUiInternals = R"JS((() => {
  if (window.__VIREOLAN_INTERNALS__) return;
  const channel = window.webkit.messageHandlers.ipc;
  const listeners = new Map();
  let nextId = 1;
  const internals = {
    invoke(cmd, args) {
      let message;
      try {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e));
      }
      // The answer comes as JSON text: the engine's own value conversion
      // would not keep the key order of nested records.
      return channel.postMessage(message).then((text) => {
        const answer = typeof text === "string" ? JSON.parse(text) : null;
        return answer && answer.ok ? answer.value : Promise.reject(answer ? answer.error : "no answer");
      });
    },
    // fn gets {event, payload}; the result stops listening.
    listen(name, fn) {
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, fn);
      return () => {
        const m = listeners.get(name);
        if (m) m.delete(id);
      };
    },
    emit(name, payload) {
      const m = listeners.get(name);
      if (!m) return;
      for (const fn of [...m.values()]) {
        try {
          fn({ event: name, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, "__VIREOLAN_INTERNALS__", { value: Object.freeze(internals) });
})();
)JS";

// The page object of an account view, before its init script. The token goes
// with the view; the init script takes what it needs and may delete the object.
std::string account_internals(const std::string& token) {
  // Builds the object with the view's token written in as a JSON string literal. With token
  // "ab12", invoke("open") posts ab12{"cmd":"open","args":{}}, and dispatch() passes the same
  // token to the inbox as the prefix to expect. The promise resolves with null as soon as the
  // message is posted, so a page learns nothing here about the command's result. The property is
  // configurable because the init script may want to delete it.
  return R"JS((() => {
  // Captured before any page script runs: a page that later replaces
  // JSON.stringify or postMessage must not see the token go by.
  const channel = window.webkit.messageHandlers.bridge;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const token = )JS" + dump(Json(token)) +
         R"JS(;
  const internals = {
    token,
    invoke(cmd, args) {
      try {
        // The token goes in front: the core reads nothing that lacks it.
        post(token + '{"cmd":' + stringify(String(cmd)) + ',"args":' + stringify(args === undefined ? {} : args) + "}");
        return Promise.resolve(null);
      } catch (e) {
        return Promise.reject(String(e));
      }
    },
  };
  Object.defineProperty(window, "__VIREOLAN_INTERNALS__", { value: internals, configurable: true });
})();
)JS";
}

// Rounds to the nearest whole pixel, halves away from zero: 10.5 gives 11 and -10.5 gives -11. A
// plain cast would cut towards zero and shift views by a pixel.
int px(double v) { return static_cast<int>(std::lround(v)); }

// An answer slot for one ui invoke. Answering twice is ignored; a reply that
// is dropped unanswered rejects the page's promise instead of leaving it hanging.
struct PendingReply {
  // Both are references of our own, taken in the constructor, because the answer may come long
  // after the signal handler has returned and WebKit has dropped its side.
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  // Atomic because answer() may be called from any thread; whoever turns it from false to true
  // first is the one whose answer counts.
  std::atomic<bool> done{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
  // Runs when the last copy of the reply callback goes away, on whatever thread that happens. It
  // touches no WebKit object here: the pointers move into a posted function, which rejects the
  // promise if done is still false and then gives up both references on the UI thread.
  ~PendingReply() {
    auto* r = reply;
    auto* c = ctx;
    bool answered = done.load();
    post_to_ui([r, c, answered] {
      if (!answered) {
        Json a = {{"ok", false}, {"error", "internal: the command was dropped without an answer"}};
        JSCValue* v = jsc_value_new_string(c, dump(a).c_str());
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  // The compare-and-exchange lets one caller through, and later calls return without effect. A
  // failure value that is not a string is turned into its JSON text, so the page always gets an
  // error string: {"code":5} arrives as the text of that object.
  void answer(bool ok, Json value) {
    bool expected = false;
    if (!done.compare_exchange_strong(expected, true)) return;
    Json a;
    a["ok"] = ok;
    if (ok) a["value"] = std::move(value);
    else a["error"] = value.is_string() ? value : Json(dump(value));
    std::string text = dump(a);
    // Takes an extra pair of references for the posted function, since this slot may be destroyed
    // before the main loop reaches it. They are given back after the value has been returned.
    auto* r = webkit_script_message_reply_ref(reply);
    auto* c = JSC_CONTEXT(g_object_ref(ctx));
    post_to_ui(
        [r, c, text = std::move(text)] {
          JSCValue* v = jsc_value_new_string(c, text.c_str());
          webkit_script_message_reply_return_value(r, v);
          g_object_unref(v);
          webkit_script_message_reply_unref(r);
          g_object_unref(c);
        },
        "a front-end answer");
  }
};

// Returns an empty host when the text does not parse, and then leaves *scheme untouched, so a
// caller should pass in an empty string. Host and scheme are copied out before the GUri that owns
// them is released.
std::string uri_host(std::string_view url, std::string* scheme = nullptr) {
  GUri* u = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return {};
  std::string host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
  if (scheme) *scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
  g_uri_unref(u);
  return host;
}

// Decides whether an address may be handed to the user's browser. Other schemes, such as file: or
// a custom one, are only logged by the callers instead of being launched at a page's wish.
bool is_web(std::string_view url) {
  auto o = web::parse_origin(url);
  return o && (o->scheme == "http" || o->scheme == "https");
}

// The page object and init script, run only where the page's own origin is
// one of the view's sites (WebKit's allow list matches hosts, not ports).
std::string scoped_script(const std::vector<std::string>& origins, const std::string& body) {
  return "if (" + dump(Json(origins)) + ".includes(window.location.origin)) {\n" + body + "\n}\n";
}

// One folder is the other or lies inside it.
bool overlaps(const fs::path& a, const fs::path& b) {
  // Works on the path text alone and follows no symbolic links. Against /d/x, the path /d/x/y
  // gives "y" and /d/x itself gives ".", both inside; /d/xy gives "../xy" and is outside. An empty
  // result means no relation could be formed, as between an absolute and a relative path, and
  // counts as outside.
  auto inside = [](const fs::path& p, const fs::path& dir) {
    auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
  };
  return inside(a, b) || inside(b, a);
}

}  // namespace

// Sent as a header with each app page that is served. Scripts, styles and connections may come
// only from the app's own origin, which also rules out inline scripts; images may also come from
// https: or data: addresses, and fonts from data:. Frames, workers, plugins and form posts are
// shut off, so a front-end feature that needs one must change this text first.
const char* const kAppContentPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self'; style-src 'self'; "
    "img-src 'self' https: data:; font-src 'self' data:; object-src 'none'; frame-src 'none'; "
    "child-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string mime_type(std::string_view path) {
  // Takes the text from the last dot to the end: "/js/app.min.js" gives ".js", and a path without
  // a dot gives an empty string, which matches nothing. The comparison is case-sensitive, so
  // ".PNG" falls through to the default type.
  auto ext = path.substr(std::min(path.size(), path.rfind('.') == std::string_view::npos ? path.size()
                                                                                          : path.rfind('.')));
  static const std::pair<std::string_view, const char*> table[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"}, {".map", "application/json"}};
  for (auto& [e, m] : table)
    if (ext == e) return m;
  // App pages are sent with nosniff, so the engine will not guess a better type. A script or style
  // sheet whose extension is missing from the table would arrive as this type and be refused.
  return "application/octet-stream";
}

// Scheme and host must both match. An address that does not parse leaves both strings empty, so it
// is never taken for an app page.
bool is_app_url(std::string_view url, std::string_view host) {
  std::string scheme;
  std::string h = uri_host(url, &scheme);
  return scheme == "vireolan" && h == host;
}

// The record behind one web view. Its address is the user data of that view's signal handlers, so
// it lives on the heap and must not move while they are connected; drop_view() disconnects them
// before the record is freed. Moving the unique_ptr into or out of the map is fine, as the record
// itself stays where it is.
struct GtkShell::View {
  GtkShell* shell = nullptr;
  std::string label;
  bool frontend = false;
  int start_marks = 0;  // the front end's first load: committed, then finished
  WebKitWebView* web = nullptr;  // owned by the GtkFixed
  // A reference of our own, released in drop_view() after the handlers connected to it are off.
  WebKitUserContentManager* ucm = nullptr;
  WebKitWebContext* ctx = nullptr;  // a reference of our own
  // Kept so that remove_data_store() can tell whether a folder is still in use. Empty for a view
  // with no storage on disk.
  fs::path data_dir;
  std::vector<web::Origin> origins;  // account views: the sites they may show
  // Under GtkShell::mu_:
  std::string url;
  // Set once in create_view(), before the view enters the map; the front end's stays empty.
  std::string token;
  shell::Rect bounds;
  // UI thread only: when a crashed web process was last reloaded (monotonic µs).
  int64_t crash_reloaded_at = 0;
};

namespace {
// A web process that crashes again this soon after a reload is left down.
constexpr int64_t kCrashReloadGapUs = 10'000'000;
}  // namespace

// GObject signal handlers, with access to the shell's internals.
struct Callbacks {
  // The first command line is this process's own start and runs the ready callback; each later one
  // is another launch that the application forwarded here. If ready fails, exit code 1 is kept in
  // exit_code_ because this function returns 0 either way, and run() prefers the kept code.
  // started_ is set before ready runs, so that a failed start is not tried again.
  static int command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    auto* sh = static_cast<GtkShell*>(self);
    if (!sh->started_) {
      sh->started_ = true;
      auto r = sh->ready_ ? sh->ready_() : Result<void>();
      if (!r) {
        sh->exit_code_ = 1;
        if (sh->window_) gtk_widget_destroy(sh->window_);
        g_application_quit(G_APPLICATION(sh->app_));
      }
      return 0;
    }
    std::vector<std::string> args;
    gchar** argv = g_application_command_line_get_arguments(cl, nullptr);
    for (gchar** a = argv; a && *a; ++a) args.emplace_back(*a);
    g_strfreev(argv);
    // The other launch's working directory, not this process's, so relative paths among its
    // arguments can be resolved correctly. The string belongs to cl and is copied when it is
    // passed on; args includes the program name as its first entry.
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    if (sh->second_launch_) sh->second_launch_(std::move(args), cwd ? cwd : "");
    return 0;
  }

  // Returning TRUE stops GTK from destroying the window: Hide keeps it, with its views, for
  // show_main_window(), and any other answer quits the main loop. Without a close handler the
  // default applies and the window is destroyed.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* sh = static_cast<GtkShell*>(self);
    if (!sh->close_handler_) return FALSE;
    if (sh->close_handler_() == shell::CloseAction::Hide) {
      sh->hide_all_windows();
    } else {
      g_application_quit(G_APPLICATION(sh->app_));
    }
    return TRUE;
  }

  static void fixed_allocated(GtkWidget*, GdkRectangle* a, gpointer self) {
    auto* sh = static_cast<GtkShell*>(self);
    sh->main_size_ = shell::Size{double(a->width), double(a->height)};
    // The ui view follows the window.
    GtkShell::View* ui = nullptr;
    {
      std::lock_guard lk(sh->mu_);
      for (auto& [l, v] : sh->views_)
        if (v->frontend) ui = v.get();
    }
    if (!ui) return;
    int w = 0, h = 0;
    gtk_widget_get_size_request(GTK_WIDGET(ui->web), &w, &h);
    // Compares with the size already asked for before asking again. A new size request causes
    // another allocation, which comes back here, so without this test the two would keep
    // triggering each other.
    if (w != a->width || h != a->height) {
      gtk_widget_set_size_request(GTK_WIDGET(ui->web), a->width, a->height);
      std::lock_guard lk(sh->mu_);
      ui->bounds = shell::Rect{0, 0, double(a->width), double(a->height)};
    }
  }

  static void scheme_request(WebKitURISchemeRequest* req, gpointer self) {
    auto* sh = static_cast<GtkShell*>(self);
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(req);
    // The request names only a web view, so its record is found by comparing pointers. A view must
    // therefore be in views_ before it loads its first page, or that page would be refused here as
    // coming from an unknown view.
    GtkShell::View* v = nullptr;
    {
      std::lock_guard lk(sh->mu_);
      for (auto& [l, view] : sh->views_)
        if (view->web == from) v = view.get();
    }
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (!v || !v->frontend || !is_app_url(uri, sh->opts_.app_host)) {
      log()->warn("app page request refused: {} from {}", uri, v ? v->label : "an unknown view");
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    std::string path = webkit_uri_scheme_request_get_path(req);
    log()->debug("app page {}", path);
    auto data = sh->opts_.assets ? sh->opts_.assets(path) : std::nullopt;
    if (!data) {
      log()->debug("no app page {}", path);
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    // The bytes are handed over, not copied.
    auto* held = new std::string(std::move(*data));
    // Read before the bytes object takes over. From then on the string is freed by the callback
    // when the last reference to the bytes goes, which may be after this function, as WebKit reads
    // the stream later.
    gsize len = held->size();
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), len, [](gpointer p) { delete static_cast<std::string*>(p); },
                                               held);
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(len));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    std::string type = mime_type(path);
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    // Also as a header, so that fetch() in the page sees it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kAppContentPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
    g_bytes_unref(bytes);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                gpointer view) {
    // Returning FALSE leaves a decision to WebKit's default, TRUE means it was made here. An
    // account view's ordinary navigation is let through at first and judged when the response
    // arrives, because only then is the address after any redirects known. Its frames are not
    // checked here, only the main document.
    auto* v = static_cast<GtkShell::View*>(view);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // An account view's main frame about to show another site (after a
      // link, a script or redirects): it never commits here.
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
      if (v->frontend || !webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
      const char* to = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(r));
      if (v->shell->shows(v, to ? to : "")) return FALSE;
      webkit_policy_decision_ignore(d);
      if (to && is_web(to))
        v->shell->open_outside(v, to);
      else
        log()->warn("{}: navigation refused: {}", v->label, to ? to : "");
      return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Whatever the target, no new window is opened in the application: the branches below differ
    // only in whether the address also goes to the user's browser. A link back to one of the
    // view's own sites is logged and dropped.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A link to another site (one a message carries) is the user's to
      // follow, in their own browser.
      if (!v->frontend && uri && is_web(uri) && !v->shell->shows(v, uri)) {
        v->shell->open_outside(v, uri);
      } else {
        log()->info("{}: new window refused: {}", v->label, uri ? uri : "");
      }
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    // The front end stays on its own pages.
    if (v->frontend && !is_app_url(uri ? uri : "", v->shell->opts_.app_host)) {
      log()->warn("ui: navigation refused: {}", uri ? uri : "");
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }

  // Null tells WebKit that no view was made for the request. It backs up the refusal of new
  // windows in decide_policy().
  static GtkWidget* create_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void load_changed(WebKitWebView* web, WebKitLoadEvent ev, gpointer view) {
    UiHold hold("a page load");
    auto* v = static_cast<GtkShell::View*>(view);
    // The old document is gone: calls into it will never be answered.
    if (ev == WEBKIT_LOAD_COMMITTED) v->shell->tell_view_changed(v->label, shell::ViewChange::Committed);
    // start_marks steps from 0 to 1 at the first commit and to 2 at the finish after it, so a
    // later reload, for instance after a crash, adds no start-up marks.
    if (v->frontend && ev == WEBKIT_LOAD_COMMITTED && v->start_marks == 0) {
      v->start_marks = 1;
      startup_marks::mark("page committed");
    }
    if (v->frontend && ev == WEBKIT_LOAD_FINISHED && v->start_marks == 1) {
      v->start_marks = 2;
      startup_marks::mark("page loaded");
    }
    if (ev != WEBKIT_LOAD_FINISHED) {
      const char* what = ev == WEBKIT_LOAD_STARTED ? "started" : ev == WEBKIT_LOAD_COMMITTED ? "committed" : "redirected";
      log()->debug("{}: load {}", v->label, what);
      return;
    }
    const char* uri = webkit_web_view_get_uri(web);
    if (v->frontend) log()->info("ui loaded {}", uri ? uri : "");
    else log()->debug("{} loaded {}", v->label, uri ? uri : "");
  }

  // A cancelled load is normal, as when another navigation takes its place, so it is not logged.
  // FALSE lets WebKit go on with its own error handling.
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer view) {
    auto* v = static_cast<GtkShell::View*>(view);
    if (!g_error_matches(e, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
      log()->warn("{}: load failed {}: {}", v->label, uri ? uri : "", e ? e->message : "");
    return FALSE;
  }

  static void uri_changed(GObject* web, GParamSpec*, gpointer view) {
    auto* v = static_cast<GtkShell::View*>(view);
    v->shell->on_view_uri(v, webkit_web_view_get_uri(WEBKIT_WEB_VIEW(web)));
  }

  // Listeners hear of the crash before any reload starts, so they can give up waiting for answers
  // from the old page. A process ended through the API was ended on purpose and is not brought
  // back.
  static void web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer view) {
    auto* v = static_cast<GtkShell::View*>(view);
    log()->warn("{}: web process ended ({})", v->label,
                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
    v->shell->tell_view_changed(v->label, shell::ViewChange::Crashed);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // The page comes back (an account page with its session: same context,
    // same cookies; the front end with its own storage); one that keeps
    // crashing is left down.
    const int64_t now = g_get_monotonic_time();
    // Zero means no reload has happened yet. With the 10 s gap, a crash at 100 s reloads; another
    // at 107 s, 7 s later, leaves the page down, while one at 112 s would reload and move the mark
    // to 112 s. The mark is stored only when a reload is made.
    if (v->crash_reloaded_at != 0 && now - v->crash_reloaded_at < kCrashReloadGapUs) {
      log()->error("{}: web process crashed again right after a reload; left down", v->label);
      return;
    }
    v->crash_reloaded_at = now;
    log()->info("{}: reloading after the web process ended", v->label);
    webkit_web_view_reload(web);
  }

  // alert, confirm, prompt and beforeunload in an account page: nobody looks at
  // a parked page, and an open dialog would stall it. Dismissed (confirm
  // false, prompt empty) and logged.
  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer view) {
    auto* v = static_cast<GtkShell::View*>(view);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    const char* kind = type == WEBKIT_SCRIPT_DIALOG_ALERT     ? "alert"
                       : type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? "confirm"
                       : type == WEBKIT_SCRIPT_DIALOG_PROMPT  ? "prompt"
                                                              : "beforeunload";
    const char* msg = webkit_script_dialog_get_message(dialog);
    std::string text = msg ? msg : "";
    if (text.size() > 200) text.resize(200);
    log()->warn("{}: {} dismissed: {}", v->label, kind, text);
    // Confirm dialogs get false, but a beforeunload question gets true: the page may then be left,
    // where a refusal would keep the view on it with nobody there to ask.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) webkit_script_dialog_prompt_set_text(dialog, "");
    // Handled here and now: the engine completes the dialog when this returns
    // (closing it here as well would complete it twice).
    return TRUE;
  }

  // Something other than a string becomes an empty message and still goes to dispatch(), so the
  // page gets an answer. The slot is shared because std::function needs copyable captures; when
  // the last copy goes unanswered, the slot's destructor rejects the promise.
  static gboolean ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer view) {
    auto* v = static_cast<GtkShell::View*>(view);
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string message = text ? text : "";
    g_free(text);
    auto slot = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    v->shell->dispatch(v, std::move(message), [slot](bool ok, Json out) { slot->answer(ok, std::move(out)); });
    return TRUE;  // answered through the slot
  }

  static void bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer view) {
    auto* v = static_cast<GtkShell::View*>(view);
    UiHold hold("a page's message");
    JSCValue* value = webkit_javascript_result_get_js_value(r);
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string message = text ? text : "";
    g_free(text);
    // The reply may be called after the view is closed, so it carries a copy of the label and not
    // the record. Account pages get no answer through it, hence only failures are noted.
    std::string label = v->label;
    v->shell->dispatch(v, std::move(message), [label](bool ok, Json out) {
      if (!ok) log()->debug("{}: command failed: {}", label, dump(out));
    });
  }

  static void evaluated(GObject* src, GAsyncResult* res, gpointer data) {
    UiHold hold("a script's end");
    // Takes back the callback that evaluate() put on the heap, so it is freed on each way out. The
    // script's own value is dropped; only success or the error text is passed on.
    std::unique_ptr<std::function<void(Result<void>)>> done(static_cast<std::function<void(Result<void>)>*>(data));
    GError* e = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &e);
    if (v) g_object_unref(v);
    Result<void> out;
    if (e) {
      out = err(e->message);
      g_error_free(e);
    }
    if (*done) (*done)(std::move(out));
  }

  // Takes ownership of the job that snapshot() allocated. The callback is told of an error both
  // when WebKit gives no surface and when the PNG cannot be written, and it runs after the surface
  // has been released.
  static void snapshot_done(GObject* src, GAsyncResult* res, gpointer data) {
    auto* job = static_cast<std::pair<fs::path, std::function<void(Result<void>)>>*>(data);
    std::unique_ptr<std::pair<fs::path, std::function<void(Result<void>)>>> owned(job);
    GError* e = nullptr;
    cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &e);
    Result<void> out;
    if (!s) {
      out = err(e ? e->message : "snapshot failed");
      if (e) g_error_free(e);
    } else {
      if (cairo_surface_write_to_png(s, job->first.c_str()) != CAIRO_STATUS_SUCCESS)
        out = err("cannot write " + job->first.string());
      cairo_surface_destroy(s);
    }
    if (job->second) job->second(std::move(out));
  }
};

// ---------------------------------------------------------------------------

namespace {

constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr const char* kEglNone = "libvireolan-egl-none.so";
constexpr const char* kEglNoneFile = "-egl-none.json";

// Beside the executable in the build tree, under lib/vireolan/ in an install tree.
fs::path egl_none_library(const fs::path& exe) {
  // For /opt/app/bin/prog it tries /opt/app/bin/libvireolan-egl-none.so and then
  // /opt/app/lib/vireolan/libvireolan-egl-none.so. The error code overload makes an unreadable
  // folder count as not found instead of throwing; an empty path means neither exists.
  const fs::path bin = exe.parent_path();
  for (const fs::path& p : {bin / kEglNone, bin.parent_path() / "lib" / "vireolan" / kEglNone}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return {};
}

// libglvnd takes vendor files, which name their library by path. Written
// whole under another name first: two launches may write it at once.
fs::path write_vendor_file(const fs::path& dir, const std::string& app_id, const fs::path& library) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The name must keep ending in kEglNoneFile, because the constructor recognises a variable set
  // by an earlier shell by that ending. The part file adds the process id, for example
  // "id-egl-none.json.42", so two launches never write into the same one.
  const fs::path file = dir / (app_id + kEglNoneFile);
  const fs::path part = dir / (app_id + kEglNoneFile + "." + std::to_string(getpid()));
  const std::string text = nlohmann::json{{"file_format_version", "1.0.0"},
                                          {"ICD", {{"library_path", library.string()}}}}
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    std::ofstream out(part, std::ios::trunc);
    out << text;
    // flush() returns the stream, which is in a failed state if the open, the write or the flush
    // went wrong, so this one test covers all three. It also catches a folder that could not be
    // created above, whose error code is not looked at.
    if (!out.flush()) {
      fs::remove(part, ec);
      return {};
    }
  }
  // A rename within one folder replaces the target in a single step, so a reader finds the old
  // file or the new one, both complete.
  fs::rename(part, file, ec);
  if (ec) {
    fs::remove(part, ec);
    return {};
  }
  return file;
}

}  // namespace

// Must run on the thread that will run the main loop: ui_thread_ is taken here and is_ui_thread()
// compares against it. It also changes the process environment, which other threads must not be
// reading at the same time.
GtkShell::GtkShell(int argc, char** argv, Options opts)
    : opts_(std::move(opts)),
      ui_thread_(std::this_thread::get_id()),
      inbox_(std::make_unique<shell::PageInbox>(
          [this](std::function<void()> fn) { post_ui_as(std::move(fn), "a page's command"); })) {
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  // The path the program was started from: after an update has swapped the
  // install tree, /proc/self/exe still names the old binary, this path the new.
  std::error_code ec;
  // If the link cannot be read, the link itself is kept, which still starts the running binary
  // when restart() executes it.
  exe_ = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe_ = "/proc/self/exe";
  // Software painting: ~45 MB less per web process, same look; the user's own
  // setting wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Every view paints in software, yet GDK and WebKit would each open a GL
  // display in this process, and Mesa's software driver brings LLVM with it:
  // some 16 MB and a tenth of a second of the start-up, for nothing.
  setenv("GDK_GL", "disable", 0);
  if (const char* set = std::getenv(kEglVendorFiles); set && std::string_view(set).ends_with(kEglNoneFile)) {
    frontend_gl_ = true;  // an earlier shell of this process set it and started no front end
    return;
  }
  if (std::getenv(kEglVendorFiles) || std::getenv(kEglVendorDirs)) return;  // the user's own choice
  // libglvnd reads its vendor list once per process: read it now with none.
  setenv(kEglVendorFiles, "/nonexistent/no-egl-vendor.json", 1);
  // The query has no use for its result; it is made so that libglvnd loads its vendor list while
  // the variable names a file that does not exist. Whatever the variable is set to afterwards
  // reaches only child processes, which inherit it.
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  // The front end's web process, the next one to start, gets the vendor with
  // no GL (egl_none.cpp); account pages keep the system's, WebGL and all.
  // Both are set here, before any other thread runs; end_frontend_gl() only
  // takes the variable out again.
  fs::path vendor;
  if (fs::path lib = egl_none_library(exe_); !lib.empty())
    vendor = write_vendor_file(g_get_user_runtime_dir(), opts_.app_id, lib);
  // Without the library or a writable runtime folder the variable is taken out again, so web
  // processes use the system's vendors. This process has already read its empty list and keeps it.
  if (vendor.empty()) {
    unsetenv(kEglVendorFiles);
    return;
  }
  setenv(kEglVendorFiles, vendor.c_str(), 1);
  frontend_gl_ = true;
}

// Child processes copy the environment when they start, so this must come after the front end's
// web process has started and before any account page's. Later calls do nothing, which lets run()
// and create_view() both call it.
void GtkShell::end_frontend_gl() {
  if (!frontend_gl_) return;
  frontend_gl_ = false;
  unsetenv(kEglVendorFiles);
}

GtkShell::~GtkShell() {
  // Another shell of this process runs the same main loop: nothing of this
  // one may fire after it, neither what it posted nor its views' signals.
  *alive_ = false;
  inbox_.reset();
  // The views are moved out under the lock and destroyed after it is released, as taking a widget
  // apart runs GTK and WebKit code that should not run with mu_ held.
  std::map<std::string, std::unique_ptr<View>> views;
  {
    std::lock_guard lk(mu_);
    views.swap(views_);
  }
  for (auto& [label, v] : views) drop_view(std::move(v));
  if (window_) {
    if (fixed_) g_signal_handlers_disconnect_by_data(fixed_, this);
    // Disconnected first, or destroying the window would call the "destroy" handler and others
    // with a shell that is half taken down.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (seed_) g_object_unref(seed_);
  if (ui_ctx_) g_object_unref(ui_ctx_);
  if (app_) g_object_unref(app_);
}

// Blocks until the main loop ends. ready does not run here but from the command-line signal, once
// the application is registered. A failed start gives 1 although the loop itself returned 0.
int GtkShell::run(std::function<Result<void>()> ready) {
  ready_ = std::move(ready);
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (opts_.non_unique) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  app_ = gtk_application_new(opts_.app_id.c_str(), flags);
  g_signal_connect(app_, "command-line", G_CALLBACK(Callbacks::command_line), this);
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  // A view for automation cannot share the prewarmed one's process.
  if (opts_.prewarm_ui && !opts_.automation && g_application_register(G_APPLICATION(app_), nullptr, nullptr) &&
      !g_application_get_is_remote(G_APPLICATION(app_))) {
    startup_marks::mark("bus");
    if (gtk_init_check(nullptr, nullptr)) {
      startup_marks::mark("gtk");
      // The web process takes about a second to start: begin now, beside the
      // rest of the start-up.
      seed_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(ui_context(data_dir() / "ui"))));
      webkit_web_view_load_uri(seed_, "about:blank");
      end_frontend_gl();  // the web process has started with it
      startup_marks::mark("web process asked");
    }
  }
  int rc = g_application_run(G_APPLICATION(app_), int(args.size()), args.data());
  return exit_code_ ? exit_code_ : rc;
}

bool GtkShell::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

void GtkShell::post_ui(std::function<void()> fn) { post_ui_as(std::move(fn), "posted work"); }

void GtkShell::post_ui_as(std::function<void()> fn, const char* what) {
  // Copies the shared flag instead of capturing this, so the test itself stays valid after the
  // shell is gone. Work that is skipped is destroyed uncalled, along with any callbacks it
  // carries.
  post_to_ui(
      [alive = alive_, fn = std::move(fn)] {
        if (*alive) fn();
      },
      what);
}

void GtkShell::quit() {
  post_ui([this] {
    if (app_) g_application_quit(G_APPLICATION(app_));
  });
}

void GtkShell::restart() {
  post_ui([this] {
    log()->info("restarting");
    // execv replaces the process without running destructors or exit handlers, so log lines still
    // in a buffer would be lost.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    // Give up the single-instance name first and wait for the bus to confirm,
    // so the new process owns it instead of handing its launch to this one.
    GDBusConnection* bus = app_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr;
    if (bus && !opts_.non_unique) {
      // Waits at most 2 s, and the result is not examined: the restart goes on whether or not the
      // bus confirmed. A non-unique application owns no name, so it skips this.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", opts_.app_id.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    // execv needs a null pointer at the end of the list. The other entries point into argv_, so
    // the new process gets the original arguments, including any that GTK would have taken out.
    args.push_back(nullptr);
    execv(exe_.c_str(), args.data());
    log()->error("restart failed: {}", std::system_category().message(errno));
  });
}

fs::path GtkShell::data_dir() const { return fs::path(g_get_user_data_dir()) / opts_.app_id; }

void GtkShell::on_second_launch(std::function<void(std::vector<std::string>, std::string)> fn) {
  second_launch_ = std::move(fn);
}

// ---- main window ----

Result<void> GtkShell::create_main_window(const shell::WindowSpec& spec) {
  if (window_) return err("main window exists");
  if (!app_) return err("the application is not running");
  if (spec.width < 1 || spec.height < 1) return err("main window: bad size");
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), px(spec.width), px(spec.height));
  gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  int n = spec.icon_size;
  // Checks that the buffer holds exactly n by n pixels of four bytes before GDK reads it: a 32
  // pixel icon needs 4096 bytes, in rows of 128. The conversion to size_t comes first so that the
  // product is not computed in int. An icon that does not fit is left out without failing the
  // window.
  if (n > 0 && spec.icon_rgba.size() == size_t(n) * n * 4) {
    GBytes* bytes = g_bytes_new(spec.icon_rgba.data(), spec.icon_rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
  }
  fixed_ = gtk_fixed_new();
  // A non-resizable window takes its content's request as its size.
  gtk_widget_set_size_request(fixed_, px(spec.width), px(spec.height));
  gtk_container_add(GTK_CONTAINER(window_), fixed_);
  // Set before the first allocation, so window_inner_size() and a front-end view created at once
  // already have a size to use. fixed_allocated() replaces it with the real one.
  main_size_ = shell::Size{double(px(spec.width)), double(px(spec.height))};
  g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::delete_event), this);
  g_signal_connect(fixed_, "size-allocate", G_CALLBACK(Callbacks::fixed_allocated), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     // Covers a window destroyed by other means than this class, such as a close
                     // without a handler. The methods that test window_ or fixed_ then do nothing
                     // or return an error instead of using a freed widget.
                     auto* sh = static_cast<GtkShell*>(self);
                     sh->window_ = nullptr;
                     sh->fixed_ = nullptr;
                   }),
                   this);
  gtk_widget_show_all(window_);
  return {};
}

void GtkShell::show_main_window() {
  if (!window_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::hide_all_windows() {
  if (window_) gtk_widget_hide(window_);
}

std::optional<shell::Size> GtkShell::primary_monitor_size() const {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // Some displays, Wayland's among them, name no primary monitor; the first one listed stands in
  // for it.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);  // application (logical) pixels
  return shell::Size{double(g.width), double(g.height)};
}

shell::Size GtkShell::window_inner_size() const { return window_ ? main_size_ : shell::Size{}; }

void GtkShell::on_close_requested(std::function<shell::CloseAction()> fn) { close_handler_ = std::move(fn); }

// ---- views ----

WebKitWebContext* GtkShell::ui_context(const fs::path& dir) {
  // Returns a borrowed pointer: create_view() takes its own reference for the view, while ui_ctx_
  // keeps the one released in the destructor. Asking again for the same folder gives the same
  // context, which is how the front end comes to use the prewarmed one.
  if (ui_ctx_ && ui_ctx_dir_ == dir) return ui_ctx_;
  if (ui_ctx_) {
    // Prewarmed for another folder: start afresh.
    if (seed_) {
      // The prewarmed view belongs to the old context and must go with it. create_view() relies on
      // this: whenever seed_ is still set there, it belongs to the context just returned.
      gtk_widget_destroy(GTK_WIDGET(seed_));
      g_object_unref(seed_);
      seed_ = nullptr;
    }
    g_object_unref(ui_ctx_);
  }
  ui_ctx_dir_ = dir;
  if (dir.empty()) {
    ui_ctx_ = webkit_web_context_new_ephemeral();
  } else {
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", (dir / "data").c_str(), "base-cache-directory",
                                        (dir / "cache").c_str(), nullptr);
    ui_ctx_ = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
  }
  webkit_web_context_register_uri_scheme(ui_ctx_, "vireolan", Callbacks::scheme_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ui_ctx_);
  // Marking the scheme as secure and CORS-enabled gives app pages the standing of an https origin;
  // otherwise the engine would treat them as insecure and restrict what they may fetch.
  webkit_security_manager_register_uri_scheme_as_secure(sm, "vireolan");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "vireolan");
  return ui_ctx_;
}

// Runs on the UI thread. Each check that can fail comes before the first WebKit object is stored
// in the record, so an early return has nothing to release. After that come the context, the
// script channel, the web view and its signals, then the entry in views_, and last the load.
Result<void> GtkShell::create_view(const shell::ViewSpec& spec) {
  if (!fixed_) return err("no main window");
  if (spec.label.empty()) return err("a view needs a label");
  {
    std::lock_guard lk(mu_);
    if (views_.count(spec.label)) return err("view " + spec.label + " exists");
    if (spec.frontend)
      for (auto& [l, v] : views_)
        if (v->frontend) return err("the front-end view exists");
  }
  // An account view may be opened before the front end, and its web process must not inherit the
  // vendor without GL.
  if (!spec.frontend) end_frontend_gl();
  auto v = std::make_unique<View>();
  v->shell = this;
  v->label = spec.label;
  v->frontend = spec.frontend;
  v->data_dir = spec.data_dir;
  v->bounds = spec.bounds;
  v->url = spec.url;

  if (spec.frontend) {
    v->ctx = WEBKIT_WEB_CONTEXT(g_object_ref(ui_context(spec.data_dir)));
  } else if (spec.data_dir.empty()) {
    v->ctx = webkit_web_context_new_ephemeral();
  } else {
    std::error_code ec;
    fs::create_directories(spec.data_dir, ec);
    if (ec) return err("create " + spec.data_dir.string() + ": " + ec.message());
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", (spec.data_dir / "data").c_str(), "base-cache-directory",
        (spec.data_dir / "cache").c_str(), nullptr);
    // Without this, cookies (and so logins) are lost at every restart.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dm),
                                                 (spec.data_dir / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    v->ctx = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
  }

  v->ucm = webkit_user_content_manager_new();
  std::string script;
  if (spec.frontend) {
    webkit_user_content_manager_register_script_message_handler_with_reply(v->ucm, "ipc", nullptr);
    g_signal_connect(v->ucm, "script-message-with-reply-received::ipc", G_CALLBACK(Callbacks::ipc_message), v.get());
    script = kUiInternals;
  } else {
    // A fresh token for each view, so the token of one account page is of no use in another.
    // Written without the lock because no other thread can reach the record yet.
    v->token = runtime::uuid_hex();
    webkit_user_content_manager_register_script_message_handler(v->ucm, "bridge");
    g_signal_connect(v->ucm, "script-message-received::bridge", G_CALLBACK(Callbacks::bridge_message), v.get());
    script = account_internals(v->token);
  }
  if (!spec.init_script.empty()) script += "\n" + spec.init_script + "\n";
  std::vector<std::string> patterns;  // "scheme://host/*"
  if (!spec.frontend) {
    for (const auto& text : spec.origins)
      if (auto o = web::parse_origin(text)) {
        v->origins.push_back(*o);
        patterns.push_back(o->scheme + "://" + o->host + "/*");
      }
    script = scoped_script(spec.origins, script);
  }
  // Holds pointers into patterns, so that vector must not change until the script object has been
  // created. The front end passes null instead, which means no restriction by address.
  std::vector<const char*> allow;
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                spec.frontend ? nullptr : allow.data(), nullptr);
  webkit_user_content_manager_add_script(v->ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* st = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (spec.user_agent) webkit_settings_set_user_agent(st, spec.user_agent->c_str());
  if (const char* dev = std::getenv("VIREOLAN_DEVTOOLS"); dev && std::string(dev) == "1")
    webkit_settings_set_enable_developer_extras(st, TRUE);
  if (const char* con = std::getenv("VIREOLAN_WEB_CONSOLE"); con && std::string(con) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(st, TRUE);

  // In automation mode the ui view is the one a WebDriver session drives.
  const gboolean automated = spec.frontend && opts_.automation;
  if (automated)
    allow_automation(v->ctx, [this] {
      std::lock_guard lk(mu_);
      for (auto& [l, view] : views_)
        if (view->frontend) return view->web;
      return static_cast<WebKitWebView*>(nullptr);
    });
  if (spec.frontend && seed_) {
    // Shares the prewarmed web process.
    v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", seed_, "user-content-manager", v->ucm,
                                          "settings", st, "is-controlled-by-automation", automated, nullptr));
  } else {
    v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", v->ctx, "user-content-manager",
                                          v->ucm, "settings", st, "is-controlled-by-automation", automated, nullptr));
  }
  g_object_unref(st);
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(Callbacks::decide_policy), v.get());
  g_signal_connect(v->web, "create", G_CALLBACK(Callbacks::create_window), v.get());
  g_signal_connect(v->web, "load-changed", G_CALLBACK(Callbacks::load_changed), v.get());
  g_signal_connect(v->web, "load-failed", G_CALLBACK(Callbacks::load_failed), v.get());
  g_signal_connect(v->web, "notify::uri", G_CALLBACK(Callbacks::uri_changed), v.get());
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(Callbacks::web_process_terminated), v.get());
  if (!spec.frontend) g_signal_connect(v->web, "script-dialog", G_CALLBACK(Callbacks::script_dialog), v.get());

  // The front end ignores the bounds in the spec and fills the window; fixed_allocated() keeps it
  // that way. For other views at least 1 pixel is requested, since GTK reads -1 as "no request"
  // and 0.3 would round to 0.
  shell::Rect b = spec.bounds;
  if (spec.frontend) b = shell::Rect{0, 0, main_size_.width, main_size_.height};
  v->bounds = b;
  gtk_widget_set_size_request(GTK_WIDGET(v->web), std::max(1, px(b.width)), std::max(1, px(b.height)));
  gtk_fixed_put(GTK_FIXED(fixed_), GTK_WIDGET(v->web), px(b.x), px(b.y));
  gtk_widget_show(GTK_WIDGET(v->web));

  View* raw = v.get();
  {
    std::lock_guard lk(mu_);
    views_.emplace(spec.label, std::move(v));
  }
  webkit_web_view_load_uri(raw->web, spec.url.c_str());
  if (spec.frontend) end_frontend_gl();
  // The prewarmed view goes only after the real one shares its process and has begun to load.
  // Dropped earlier, it would leave the process without a page, and the head start could be lost.
  if (spec.frontend && seed_) {
    gtk_widget_destroy(GTK_WIDGET(seed_));
    g_object_unref(seed_);
    seed_ = nullptr;
  }
  return {};
}

// The lock covers the lookup, not the use of the result. The pointer stays valid only on the UI
// thread, and only until the view is closed there.
GtkShell::View* GtkShell::find_view(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

bool GtkShell::has_view(const std::string& label) const { return find_view(label) != nullptr; }

std::vector<std::string> GtkShell::view_labels() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [l, v] : views_) out.push_back(l);
  return out;
}

// Reads the copy that on_view_uri() keeps up to date, so another thread can ask without touching
// WebKit. An unknown label gives an empty string, the same as a view with no address.
std::string GtkShell::view_url(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = views_.find(label);
  return it == views_.end() ? std::string() : it->second->url;
}

std::string GtkShell::view_token(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = views_.find(label);
  return it == views_.end() ? std::string() : it->second->token;
}

// A view without any parsed origin shows nothing: each main page it tries to load is refused in
// decide_policy().
bool GtkShell::shows(const View* v, std::string_view url) const {
  auto o = web::parse_origin(url);
  if (!o) return false;
  for (const auto& allowed : v->origins)
    if (allowed == *o) return true;
  return false;
}

void GtkShell::open_outside(const View* v, const std::string& url) {
  // Launching the browser may wait on the session bus: not on the UI thread.
  std::thread([label = v->label, url] {
    GError* e = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
      log()->info("{}: another site opened in the browser: {}", label, url);
    } else {
      log()->warn("{}: another site not opened in the browser: {}: {}", label, url, e ? e->message : "?");
      if (e) g_error_free(e);
    }
  }).detach();
}

void GtkShell::on_view_uri(View* v, const char* uri) {
  std::lock_guard lk(mu_);
  v->url = uri ? uri : "";
}

void GtkShell::set_view_bounds(const std::string& label, const shell::Rect& r) {
  View* v = find_view(label);
  if (!v || !fixed_) return;
  gtk_fixed_move(GTK_FIXED(fixed_), GTK_WIDGET(v->web), px(r.x), px(r.y));
  gtk_widget_set_size_request(GTK_WIDGET(v->web), std::max(1, px(r.width)), std::max(1, px(r.height)));
  // Taken after the widget calls and for the stored copy alone. view_bounds() returns this
  // unrounded rectangle, not the pixels given to GTK.
  std::lock_guard lk(mu_);
  v->bounds = r;
}

std::optional<shell::Rect> GtkShell::view_bounds(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second->bounds;
}

// The record leaves the map first, so a listener told of Closed finds the label free and may
// create a view under it again. An unknown label is ignored and tells nobody.
void GtkShell::close_view(const std::string& label) {
  std::unique_ptr<View> v;
  {
    std::lock_guard lk(mu_);
    auto it = views_.find(label);
    if (it == views_.end()) return;
    v = std::move(it->second);
    views_.erase(it);
  }
  drop_view(std::move(v));
  tell_view_changed(label, shell::ViewChange::Closed);
}

void GtkShell::drop_view(std::unique_ptr<View> v) {
  // The view's handlers hold its record: off before the record goes.
  g_signal_handlers_disconnect_by_data(v->web, v.get());
  g_signal_handlers_disconnect_by_data(v->ucm, v.get());
  // Takes the web view out of the GtkFixed, which held the reference to it; v->web must not be
  // used after this. The content manager and context are released next because those references
  // are ours.
  gtk_widget_destroy(GTK_WIDGET(v->web));
  g_object_unref(v->ucm);
  g_object_unref(v->ctx);
}

void GtkShell::on_view_changed(shell::ViewChangeHandler handler) { view_changed_ = std::move(handler); }

void GtkShell::tell_view_changed(const std::string& label, shell::ViewChange change) {
  if (view_changed_) view_changed_(label, change);
}

void GtkShell::reload_view(const std::string& label) {
  if (View* v = find_view(label)) webkit_web_view_reload(v->web);
}

// Refuses a folder that holds, equals or lies inside an open view's data: with a view on /data/a,
// both /data and /data/a/cache are refused. A folder that does not exist counts as removed.
Result<void> GtkShell::remove_data_store(const fs::path& dir) {
  if (dir.empty()) return err("no data folder given");
  {
    std::lock_guard lk(mu_);
    for (auto& [l, v] : views_)
      if (!v->data_dir.empty() && overlaps(v->data_dir, dir))
        return err("the data of " + l + " is in use");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return err("remove " + dir.string() + ": " + ec.message());
  return {};
}

// May be called from any thread, since the work is posted and the view is looked up only when it
// runs. done is then called on the UI thread, also when the view has gone by then; if the shell is
// destroyed first, done is dropped uncalled.
void GtkShell::evaluate(const std::string& label, const std::string& script, std::function<void(Result<void>)> done) {
  post_ui_as([this, label, script, done = std::move(done)]() mutable {
    View* v = find_view(label);
    if (!v) {
      if (done) done(err("no view " + label));
      return;
    }
    auto* boxed = new std::function<void(Result<void>)>(std::move(done));
    webkit_web_view_evaluate_javascript(v->web, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        Callbacks::evaluated, boxed);
  }, "a script's start");
}

// Unlike evaluate(), this touches the view directly and must be called on the UI thread. For an
// unknown label done is called before the function returns.
void GtkShell::snapshot(const std::string& label, const fs::path& png, std::function<void(Result<void>)> done) {
  View* v = find_view(label);
  if (!v) {
    if (done) done(err("no view " + label));
    return;
  }
  auto* job = new std::pair<fs::path, std::function<void(Result<void>)>>(png, std::move(done));
  webkit_web_view_get_snapshot(v->web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               Callbacks::snapshot_done, job);
}

// Clicks with made-up events at a point relative to the view. With the view's window at (100, 50)
// on the screen, the point (10, 20) gets the root position (110, 70). False means there was no
// view or it has no window yet; true means the events were sent, not that the page reacted.
bool GtkShell::press_at(const std::string& label, double x, double y) {
  View* v = find_view(label);
  if (!v) return false;
  GtkWidget* w = GTK_WIDGET(v->web);
  GdkWindow* win = gtk_widget_get_window(w);
  if (!win) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int ox = 0, oy = 0;
  gdk_window_get_origin(win, &ox, &oy);
  auto send = [&](GdkEventType type, guint state) {
    GdkEvent* ev = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      // gdk_event_free() releases the event's window, so each event needs a reference of its own.
      ev->motion.window = GDK_WINDOW(g_object_ref(win));
      ev->motion.send_event = TRUE;
      ev->motion.time = GDK_CURRENT_TIME;
      ev->motion.x = x;
      ev->motion.y = y;
      ev->motion.x_root = ox + x;
      ev->motion.y_root = oy + y;
      ev->motion.state = state;
    } else {
      ev->button.window = GDK_WINDOW(g_object_ref(win));
      ev->button.send_event = TRUE;
      ev->button.time = GDK_CURRENT_TIME;
      ev->button.x = x;
      ev->button.y = y;
      ev->button.x_root = ox + x;
      ev->button.y_root = oy + y;
      ev->button.button = 1;
      ev->button.state = state;
    }
    if (pointer) gdk_event_set_device(ev, pointer);
    gtk_widget_event(w, ev);
    gdk_event_free(ev);
  };
  // The motion comes first so that the page sees the pointer over the target before the press. The
  // release carries the button 1 mask because an event's state describes the buttons held just
  // before it.
  send(GDK_MOTION_NOTIFY, 0);
  send(GDK_BUTTON_PRESS, 0);
  send(GDK_BUTTON_RELEASE, GDK_BUTTON1_MASK);
  return true;
}

// ---- commands and events ----

void GtkShell::set_command_handler(shell::CommandHandler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void GtkShell::dispatch(View* v, std::string message, shell::Reply reply) {
  // Who called: the view whose handler fired and its page's current address.
  const char* uri = webkit_web_view_get_uri(v->web);
  shell::Caller caller{v->label, uri ? uri : ""};
  shell::CommandHandler h;
  {
    std::lock_guard lk(mu_);
    // Copied so that the handler runs without mu_ held; it may call methods such as view_url() or
    // emit(), which take that lock themselves.
    h = handler_;
  }
  if (v->frontend) {
    UiHold hold("the front end's message");
    // A missing handler is passed on as it is. Wrapped in the lambda below it would look like a
    // real one, and calling it would throw instead of letting deliver() see that none is set.
    if (!h) return shell::deliver(h, caller, message, shell::ui_limits(), std::move(reply));
    return shell::deliver(
        [&h](const shell::Caller& c, const std::string& cmd, Json args, shell::Reply r) {
          UiHold run("command", cmd);
          h(c, cmd, std::move(args), std::move(r));
        },
        caller, message, shell::ui_limits(), std::move(reply));
  }
  // A page may post anything: its messages must begin with the view's token
  // and meet a size cap, what is refused is logged sparingly, and the rest is
  // read off this thread.
  inbox_->take(std::move(h), std::move(caller), std::move(message), shell::page_limits(v->token, &refusals_),
               std::move(reply));
}

// The label is read under the lock and the lock released before evaluate(), which looks the view
// up again on the UI thread. Events posted one after another reach the page in that order. With no
// front-end view the event is dropped.
void GtkShell::emit(const std::string& event, const Json& payload) {
  std::string ui;
  {
    std::lock_guard lk(mu_);
    for (auto& [l, v] : views_)
      if (v->frontend) ui = l;
  }
  if (ui.empty()) return;
  // JSON text is used directly as JavaScript literals: event "sync" with {"n":1} ends as
  // emit("sync", {"n":1}). The test before the call lets an event pass quietly when the page
  // object does not exist yet, and void leaves no result to convert back.
  std::string script = "void (window.__VIREOLAN_INTERNALS__ && window.__VIREOLAN_INTERNALS__.emit(" +
                       dump(Json(event)) + ", " + dump(payload) + "));";
  evaluate(ui, script, [event](Result<void> r) {
    if (!r) log()->debug("emit {}: {}", event, r.error());
  });
}

// ---- desktop services ----

Result<void> GtkShell::create_tray(const shell::TraySpec& spec, std::function<void(const std::string&)> on_item,
                                   std::function<void(int, bool)> on_click) {
  return tray_create(spec, std::move(on_item), std::move(on_click));
}

// The qualified name is needed: inside the class the plain name means this method, which would
// call itself.
bool GtkShell::tray_visible() const { return gtkshell::tray_visible(); }

Result<void> GtkShell::notify(const std::string& title, const std::string& body) {
  return gtkshell::notify(title, body);
}

void GtkShell::pick(const shell::DialogSpec& spec, std::function<void(std::optional<std::vector<std::string>>)> done) {
  // save wins over folder if both are set, and multiple selection is left off when saving. Must
  // run on the UI thread; it returns at once and done is called when the dialog is answered.
  GtkFileChooserAction action = spec.save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : spec.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(spec.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                                          action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_select_multiple(fc, spec.multiple && !spec.save);
  if (spec.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!spec.default_name.empty()) gtk_file_chooser_set_current_name(fc, spec.default_name.c_str());
  }
  for (auto& [name, patterns] : spec.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, name.c_str());
    // Filters hold bare extensions, so "png" becomes the pattern "*.png".
    for (auto& p : patterns) gtk_file_filter_add_pattern(f, ("*." + p).c_str());
    gtk_file_chooser_add_filter(fc, f);
  }
  auto* boxed = new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
  g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(std::optional<std::vector<std::string>>)>> cb(
                         static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(data));
                     // Stays empty when the dialog is cancelled or closed, which differs from an
                     // accepted list. The dialog's only reference is given up before done runs, so
                     // done may open another one.
                     std::optional<std::vector<std::string>> out;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       out.emplace();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* it = files; it; it = it->next) {
                         out->emplace_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                     }
                     g_object_unref(d);
                     if (*cb) (*cb)(std::move(out));
                   }),
                   boxed);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

namespace {
Result<std::string> file_uri(const std::string& path, gtkshell::OpenTarget what) {
  GError* e = nullptr;
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &e);
  if (!uri) {
    std::string text = gtkshell::open_failure_text(what, e ? e->domain : 0, e ? e->code : 0,
                                                   e && e->message ? e->message : "");
    if (e) g_error_free(e);
    return err(text);
  }
  std::string out = uri;
  g_free(uri);
  return out;
}
}  // namespace

Result<void> GtkShell::open_path(const std::string& path) {
  auto uri = file_uri(path, gtkshell::OpenTarget::file);
  if (!uri) return err(uri.error());
  return gtkshell::launch_uri(*uri, gtkshell::OpenTarget::file);
}

Result<void> GtkShell::reveal_path(const std::string& path) {
  auto uri = file_uri(path, gtkshell::OpenTarget::folder);
  if (!uri) return err(uri.error());
  // The file manager's own "show this item"; else open the folder.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const gchar* uris[] = {uri->c_str(), nullptr};
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              2000, nullptr, nullptr);
    g_object_unref(bus);
    if (r) {
      g_variant_unref(r);
      return {};
    }
  }
  auto folder = file_uri(fs::path(path).parent_path().string(), gtkshell::OpenTarget::folder);
  if (!folder) return err(folder.error());
  return gtkshell::launch_uri(*folder, gtkshell::OpenTarget::folder);
}

Result<void> GtkShell::open_url(const std::string& url) { return gtkshell::launch_uri(url, gtkshell::OpenTarget::link); }

Result<void> GtkShell::clipboard_set_text(const std::string& text) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return err("Không sao chép được");
  gtk_clipboard_set_text(cb, text.data(), gint(text.size()));
  // Asks the clipboard manager to take a copy, since on X11 the text otherwise vanishes when the
  // application that offered it exits.
  gtk_clipboard_store(cb);
  return {};
}

Result<bool> GtkShell::autostart_enabled() const { return gtkshell::autostart_enabled(); }
Result<void> GtkShell::set_autostart(bool on) { return gtkshell::set_autostart(on); }

Result<std::optional<std::string>> GtkShell::secret_get(const std::string& service, const std::string& account) {
  return gtkshell::secret_get(service, account);
}
Result<void> GtkShell::secret_set(const std::string& service, const std::string& account, const std::string& value) {
  return gtkshell::secret_set(service, account, value);
}
Result<void> GtkShell::secret_delete(const std::string& service, const std::string& account) {
  return gtkshell::secret_delete(service, account);
}

Result<int> GtkShell::spawn_child(const std::vector<std::string>& argv) { return gtkshell::spawn_child(argv); }
bool GtkShell::child_running(int pid) { return gtkshell::child_running(pid); }
void GtkShell::kill_child(int pid) { gtkshell::kill_child(pid); }
void GtkShell::wait_child(int pid) { gtkshell::wait_child(pid); }

}  // namespace gtkshell
