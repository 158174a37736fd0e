#pragma once
// Automation mode: a WebDriver session (WebKitWebDriver) drives the front
// end's view as a person would. Only a launch that passes the flag allows it;
// a normal start has no automation at all.
#include <functional>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace gtkshell {

// The command-line flag a WebDriver launch passes (webkitgtk:browserOptions args).
inline constexpr std::string_view kAutomationFlag = "--automation";

// Removes every kAutomationFlag from argv (argc updated, argv stays
// null-terminated); true when there was one.
bool take_automation_flag(int& argc, char** argv);

// Lets WebDriver sessions start in `ctx`: each session's browsing context is
// the view `view()` returns (created with "is-controlled-by-automation"), or
// none while it is missing. Call before that view is created. [ui]
void allow_automation(WebKitWebContext* ctx, std::function<WebKitWebView*()> view);

}  // namespace gtkshell
