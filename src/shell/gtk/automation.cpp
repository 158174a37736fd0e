/*
 * Lets a WebDriver session take over the front end's existing view. allow_automation arms the
 * context; when a session starts, automation_started describes the application to it and connects
 * create_web_view, which answers with whatever view the caller's function returns at that moment.
 * One function object travels through the whole chain as signal data.
 */
#include "shell/gtk/automation.h"

#include <webkit2/webkit2.h>

#include "base/config.h"
#include "base/logging.h"

namespace gtkshell {

namespace {

auto log() { return logging::get("vireolan_lib::shell"); }

using ViewFn = std::function<WebKitWebView*()>;

WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer data) {
  WebKitWebView* v = (*static_cast<ViewFn*>(data))();
  // WebKit refuses a view that is not marked for automation; say why here.
  if (v && !webkit_web_view_is_controlled_by_automation(v)) {
    log()->error("automation: the front end's view was not created for automation");
    return nullptr;
  }
  if (!v) log()->warn("automation: no front-end view to drive yet");
  return v;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  log()->info("automation session {} started", webkit_automation_session_get_id(session));
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, config::kProductName);
  if (auto v = config::parse_version(config::version()))
    webkit_application_info_set_version(info, guint64(v->major), guint64(v->minor), guint64(v->patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), data);
}

}  // namespace

// Compacts argv in place and keeps argv[0] whatever it holds: {app, --automation, x} with argc 3
// becomes {app, x} with argc 2. argv needs its usual argc + 1 slots, since the terminator lands on
// argv[argc] when no flag was found.
bool take_automation_flag(int& argc, char** argv) {
  bool found = false;
  int out = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && argv[i] == kAutomationFlag) {
      found = true;
      continue;
    }
    argv[out++] = argv[i];
  }
  argv[out] = nullptr;
  argc = out;
  return found;
}

void allow_automation(WebKitWebContext* ctx, ViewFn view) {
  // A second call for the same context changes nothing: the first view function stays in use and
  // the new one is dropped.
  if (webkit_web_context_is_automation_allowed(ctx)) return;
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  // The function lives as long as the context; sessions borrow it.
  auto* fn = new ViewFn(std::move(view));
  g_object_set_data_full(G_OBJECT(ctx), "vireolan-automation-view", fn,
                         +[](gpointer p) { delete static_cast<ViewFn*>(p); });
  g_signal_connect(ctx, "automation-started", G_CALLBACK(automation_started), fn);
  log()->warn("automation allowed: a WebDriver session may drive the front end");
}

}  // namespace gtkshell
