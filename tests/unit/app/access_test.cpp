// Access rules: (view label, page URL, command) -> allowed or refused, for the
// front end, the account pages and hostile addresses.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/access.h"
#include "commands_fixture.h"

using app::access::allowed;
using app::access::Origin;
using app::access::parse_origin;
using shell::Json;

namespace {

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
 public:
  // `name` is kept as a bare pointer for the destructor, so pass a literal. Guards in one test
  // undo themselves in reverse order, which restores the first value even when two of them set the
  // same variable.
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied into a string before setenv, which may overwrite the storage getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvGuard() {
    // A variable that did not exist is unset rather than set to empty text, so later tests see the
    // same environment as before.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One call and its verdict. Label, address and command must fit together, so many refused rows
// differ from an allowed one in a single field.
struct Rule {
  // Account views carry the prefix zalo- for Facebook accounts as well; in the rows zalo-f1 stands
  // for such an account and zalo-a1 for a Zalo one.
  const char* label;
  // Path, query and fragment carry no weight: a configured host named only there still leaves the
  // call refused.
  const char* url;
  // Compared exactly, case and punctuation included: add_jobs passes for the front end, while
  // add-jobs and Add_jobs are refused.
  const char* cmd;
  bool allowed;
};

// With the built-in sites: chat.zalo.me, id.zalo.me, www.facebook.com, m.facebook.com.
const Rule kRules[] = {
    // the front end on its own pages: every application command
    {"ui", "vireolan://app/index.html", "list_jobs", true},
    {"ui", "vireolan://app/", "facebook_user_agents", true},
    {"ui", "vireolan://app", "add_jobs", true},
    {"ui", "vireolan://app/index.html?x=1#top", "zalo_call", true},
    {"ui", "VIREOLAN://APP/index.html", "cancel_export", true},
    // ... but not the page-bridge commands, and only names of the table
    {"ui", "vireolan://app/index.html", "bridge_result", false},
    {"ui", "vireolan://app/index.html", "bridge_event", false},
    {"ui", "vireolan://app/index.html", "bridge_pressing", false},
    {"ui", "vireolan://app/index.html", "add-jobs", false},
    {"ui", "vireolan://app/index.html", "Add_jobs", false},
    {"ui", "vireolan://app/index.html", "", false},
    // the front end's view anywhere else
    {"ui", "vireolan://evil/index.html", "list_jobs", false},
    {"ui", "vireolan://app.evil/index.html", "list_jobs", false},
    {"ui", "vireolan://x@app/index.html", "list_jobs", false},
    {"ui", "vireolan://app:80/index.html", "list_jobs", false},
    {"ui", "https://chat.zalo.me/", "list_jobs", false},
    {"ui", "about:blank", "list_jobs", false},
    {"ui", "", "list_jobs", false},
    // other labels get nothing, whatever page they show
    {"main", "vireolan://app/index.html", "list_jobs", false},
    {"UI", "vireolan://app/index.html", "list_jobs", false},
    {"ui2", "vireolan://app/index.html", "list_jobs", false},
    {"zalo-", "https://chat.zalo.me/", "bridge_result", false},
    {"zalo", "https://chat.zalo.me/", "bridge_result", false},
    {"Zalo-a1", "https://chat.zalo.me/", "bridge_result", false},
    {"fb-a1", "https://www.facebook.com/", "bridge_result", false},
    // account views on the configured sites: the bridge commands only
    {"zalo-a1", "https://chat.zalo.me/", "bridge_result", true},
    {"zalo-a1", "https://chat.zalo.me/", "bridge_pressing", true},
    {"zalo-a1", "https://evil.example/", "bridge_pressing", false},
    {"zalo-a1", "https://chat.zalo.me/", "bridge_event", true},
    {"zalo-a1", "https://id.zalo.me/account?continue=https%3A%2F%2Fchat.zalo.me%2F", "bridge_event", true},
    {"zalo-f1", "https://www.facebook.com/groups/123/", "bridge_result", true},
    {"zalo-f1", "https://m.facebook.com/home.php", "bridge_event", true},
    {"zalo-f1", "https://facebook.com/", "bridge_event", true},
    {"zalo-a1", "https://chat.zalo.me:443/", "bridge_result", true},
    {"zalo-a1", "https://CHAT.Zalo.ME/", "bridge_result", true},
    {"zalo-a1", "https://chat.zalo.me/", "list_jobs", false},
    {"zalo-a1", "https://chat.zalo.me/", "add_jobs", false},
    {"zalo-a1", "https://chat.zalo.me/", "zalo_call", false},
    {"zalo-a1", "https://chat.zalo.me/", "facebook_user_agents", false},
    {"zalo-a1", "https://chat.zalo.me/", "bridge-result", false},
    {"zalo-a1", "https://chat.zalo.me/", "Bridge_result", false},
    // an account view showing the app's own pages, or any other site
    {"zalo-a1", "vireolan://app/index.html", "bridge_result", false},
    {"zalo-a1", "vireolan://app/index.html", "list_jobs", false},
    {"zalo-a1", "https://evil.example/", "bridge_result", false},
    // hostile addresses
    {"zalo-a1", "http://chat.zalo.me/", "bridge_result", false},                  // plain HTTP
    {"zalo-f1", "http://www.facebook.com/", "bridge_result", false},              // plain HTTP
    {"zalo-a1", "https://chat.zalo.me:8443/", "bridge_result", false},            // another port
    {"zalo-a1", "https://chat.zalo.me:99999/", "bridge_result", false},           // no such port
    {"zalo-a1", "https://chat.zalo.me:/", "bridge_result", false},                // empty port
    {"zalo-a1", "https://chat.zalo.me@evil.example/", "bridge_result", false},    // user info
    {"zalo-a1", "https://user:pw@chat.zalo.me/", "bridge_result", false},         // user info
    {"zalo-a1", "https://@chat.zalo.me/", "bridge_result", false},                // empty user info
    {"zalo-a1", "https://evil.example\\@chat.zalo.me/", "bridge_result", false},  // backslash trick
    {"zalo-a1", "https://chat.zalo.me\\@evil.example/", "bridge_result", false},
    {"zalo-a1", "https://chat.zalo.me%2F@evil.example/", "bridge_result", false},
    {"zalo-a1", "https://chat.zalo.me.evil.example/", "bridge_result", false},    // look-alike
    {"zalo-f1", "https://www.facebook.com.evil.example/", "bridge_result", false},
    {"zalo-f1", "https://facebook.com.evil.example/", "bridge_result", false},
    {"zalo-a1", "https://chat-zalo.me/", "bridge_result", false},
    {"zalo-a1", "https://chat.zalo.me./", "bridge_result", false},                 // trailing dot
    {"zalo-a1", "https://evil.example/https://chat.zalo.me/", "bridge_result", false},
    {"zalo-a1", "https://evil.example/?next=chat.zalo.me", "bridge_result", false},
    {"zalo-a1", "https://evil.example#@chat.zalo.me", "bridge_result", false},
    {"zalo-a1", "https://sub.chat.zalo.me/", "bridge_result", false},              // unlisted subdomain
    {"zalo-a1", "https://zalo.me/", "bridge_result", false},                       // unlisted parent
    {"zalo-f1", "https://web.facebook.com/", "bridge_result", false},              // unlisted subdomain
    {"zalo-f1", "https://evil.facebook.com/", "bridge_result", false},
    {"zalo-a1", " https://chat.zalo.me/", "bridge_result", false},                 // spaces, controls
    {"zalo-a1", "https://chat.zalo.me /", "bridge_result", false},
    {"zalo-a1", "https://chat.zal\no.me/", "bridge_result", false},
    {"zalo-a1", "https://chat.zal\to.me/", "bridge_result", false},
    {"zalo-a1", "https:chat.zalo.me", "bridge_result", false},
    {"zalo-a1", "https:///chat.zalo.me/", "bridge_result", false},
    {"zalo-a1", "wss://chat.zalo.me/", "bridge_result", false},
    {"zalo-a1", "file:///etc/passwd", "bridge_result", false},
    {"zalo-a1", "https://[::1]/", "bridge_result", false},
    {"zalo-a1", "", "bridge_result", false},
};

}  // namespace

// Relies on the built-in sites, so the two site variables must not be set in the environment of
// the run. Front-end rows pass with the label ui on the app's own origin; account rows pass with a
// zalo- label that has something after the dash, a configured https origin and one of the bridge
// commands.
TEST(AccessRules, TableOfCallers) {
  for (const auto& r : kRules) {
    // The rows share one assertion, so the trace names the one that failed.
    SCOPED_TRACE(std::string(r.label) + " | " + r.url + " | " + r.cmd);
    EXPECT_EQ(allowed(shell::Caller{r.label, r.url}, r.cmd), r.allowed);
  }
}

// A site variable replaces the built-in site instead of adding to it, and it has to be read at the
// time of the call: earlier tests in the same process may already have asked with the defaults.
TEST(AccessRules, FollowTheConfiguredSites) {
  // The configured address counts as scheme, host and port. With port 8123, another path on it
  // passes, while port 9999, https, the name localhost and the same host without a port are
  // refused. Plain http is accepted here because the configured site itself uses it.
  EnvGuard zalo("VIREOLAN_ZALO_URL", "http://127.0.0.1:8123/");
  EnvGuard fb("VIREOLAN_FACEBOOK_URL", "http://127.0.0.1:8124/");
  const Rule rules[] = {
      {"zalo-a1", "http://127.0.0.1:8123/chat.html", "bridge_result", true},
      {"zalo-f1", "http://127.0.0.1:8124/", "bridge_event", true},
      {"zalo-a1", "http://127.0.0.1:8123/", "list_jobs", false},
      {"zalo-a1", "http://127.0.0.1:9999/", "bridge_result", false},
      {"zalo-a1", "http://localhost:8123/", "bridge_result", false},
      {"zalo-a1", "https://127.0.0.1:8123/", "bridge_result", false},
      {"zalo-a1", "http://127.0.0.1/", "bridge_result", false},
      // the built-in sites no longer count
      {"zalo-a1", "https://chat.zalo.me/", "bridge_result", false},
      {"zalo-f1", "https://www.facebook.com/", "bridge_result", false},
      {"zalo-f1", "https://facebook.com/", "bridge_result", false},
      // the login and mobile sites keep their own configuration
      {"zalo-a1", "https://id.zalo.me/", "bridge_result", true},
      {"zalo-f1", "https://m.facebook.com/", "bridge_result", true},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(std::string(r.label) + " | " + r.url + " | " + r.cmd);
    EXPECT_EQ(allowed(shell::Caller{r.label, r.url}, r.cmd), r.allowed);
  }
}

TEST(AccessRules, ParsedOrigins) {
  // Without a port in the text, the scheme's default is filled in, 443 for https. That is why an
  // address with :443 and one without count as the same site.
  EXPECT_EQ(parse_origin("https://chat.zalo.me/x"), (Origin{"https", "chat.zalo.me", 443}));
  // Scheme and host come out in lower case, and a question mark ends the port as a slash would.
  EXPECT_EQ(parse_origin("HTTP://Example.COM:8080?q"), (Origin{"http", "example.com", 8080}));
  // A scheme with no known default port gets -1, so an app address with an explicit port, such as
  // :80, does not equal it.
  EXPECT_EQ(parse_origin("vireolan://app"), (Origin{"vireolan", "app", -1}));
  // An IPv6 host keeps its brackets, and its inner colons are not taken for the one before the
  // port.
  EXPECT_EQ(parse_origin("http://[::1]:81/"), (Origin{"http", "[::1]", 81}));
  // Each text breaks a rule: a scheme is needed and may not start with a digit, the host may not
  // be empty, brackets must close, hold an IPv6 address and not run on into other text, ports are
  // numbers up to 65535, and an underscore is no host character. The result is then empty, not a
  // partly filled Origin.
  for (const char* bad : {"", "chat.zalo.me", "//chat.zalo.me/", "1https://a/", "https://", "https://:443/",
                          "https://[::1/", "https://[::1]x/", "https://[evil]/", "https://a:b/", "https://a:65536/",
                          "https://a_b.example/"})
    EXPECT_FALSE(parse_origin(bad).has_value()) << bad;
}

// A refused call gets the refusal text and never reaches the table.
TEST(AccessRules, RefusedCallsRunNothing) {
  // Stubbed handlers answer "stub" when a call gets through, so the refusal text shows that the
  // check came before the command.
  app_test::CommandFixture f(app::Handlers::Stubbed);
  // Label and page are in order here; it is the command that belongs to the front end.
  auto page = f.shell.send(app_test::zalo_caller(), "list_jobs", Json::object());
  EXPECT_FALSE(page.ok);
  EXPECT_EQ(page.value, "Command list_jobs not allowed by ACL");
  // The reverse case: a bridge command under an account label, but from a foreign page.
  auto outside = f.shell.send(shell::Caller{"zalo-a1", "https://evil.example/"}, "bridge_result",
                              Json{{"id", "r1"}, {"ok", true}, {"data", nullptr}});
  EXPECT_EQ(outside.value, "Command bridge_result not allowed by ACL");
  auto front = f.shell.send(app_test::ui_caller(), "bridge_event", Json{{"kind", "ready"}, {"payload", nullptr}});
  EXPECT_EQ(front.value, "Command bridge_event not allowed by ACL");
  // The same calls from their rightful callers reach the (stubbed) command.
  EXPECT_EQ(f.shell.send(app_test::ui_caller(), "list_jobs", Json::object()).value, "stub");
  EXPECT_EQ(f.shell.send(app_test::zalo_caller(), "bridge_result", Json{{"id", "r1"}, {"ok", true}, {"data", 1}}).value,
            "stub");
}
