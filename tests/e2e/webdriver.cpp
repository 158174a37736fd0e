/*
 * Drives a web page through a WebKitWebDriver process, speaking JSON over HTTP on the loopback
 * address. The constructor starts the driver and waits for it to answer, start then opens a
 * session that launches the program, and the element calls need that session. They pass through
 * session_request, which adds the session path, to request, which unwraps the answer or leaves the
 * reason in error_. Failures reach callers as an empty optional, an empty Element, false or an
 * error value rather than as exceptions from the HTTP layer.
 */
#include "e2e/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <curl/curl.h>

namespace e2e {

namespace {

using namespace std::chrono_literals;

// A look costs the driver a few milliseconds: a short pause between looks
// keeps a wait from overshooting the state it waits for.
constexpr auto kPollEvery = 40ms;

// The member that marks a JSON object as an element reference: element_of reads the id under it
// and element_arg writes it back, so both must use the same key.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Binding to port 0 lets the kernel pick a port, which getsockname then reads back. The socket is
// closed so that the driver can bind the same number. Returns 0 if either call fails.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// curl may call this several times for one answer, so it appends. Returning anything but the full
// byte count would make curl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Used where an element is passed inside a request body, as the origin of a pointer move, rather
// than in the path.
WdJson element_arg(const Element& e) { return WdJson{{kElementKey, e.id}}; }

// Finds the control a label names: the label's own control, else the first
// field inside it; or the element whose aria-label is the text.
constexpr const char* kByLabel = R"(
const text = arguments[0];
for (const l of document.querySelectorAll('label')) {
  if (!l.textContent.trim().startsWith(text)) continue;
  const c = l.control || l.querySelector('input, textarea, select');
  if (c) return c;
}
return document.querySelector('[aria-label="' + CSS.escape(text) + '"]');
)";

// The trimmed text must match exactly, unlike the prefix match for labels. The first match in
// document order wins; null becomes an empty Element in element_of.
constexpr const char* kByText = R"(
return [...document.querySelectorAll(arguments[1])].find((e) => e.textContent.trim() === arguments[0]) || null;
)";

}  // namespace

WebDriver::WebDriver(const std::vector<std::string>& env, const fs::path& log) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  port_ = free_port();
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)}, env, log);
  // Ready once it answers its status.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (auto v = request("GET", "/status", nullptr, 2s); v && v->is_object()) {
      // Attempts made while the driver was still starting have left their connection errors here.
      error_.clear();
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  // Replaces the last attempt's message. ready_ is not set on this path, and start refuses without
  // it.
  error_ = "WebKitWebDriver did not answer on port " + std::to_string(port_);
}

// The session is closed first because the DELETE needs a driver that still answers.
WebDriver::~WebDriver() {
  end_session();
  if (proc_) proc_->terminate();
}

// Returns the "value" member of the answer. An empty optional means failure, while a command that
// succeeds with nothing to say gives an optional holding JSON null; callers must therefore test
// the optional and not its content.
std::optional<WdJson> WebDriver::request(const char* method, const std::string& path, const WdJson* body,
                                         std::chrono::milliseconds limit) {
  CURL* c = curl_easy_init();
  if (!c) {
    error_ = "curl";
    return std::nullopt;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string out;
  const std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Keeps a proxy set in the environment from taking these loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (body) {
    // curl keeps only the pointer, so payload has to outlive curl_easy_perform.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(payload.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limit.count()));
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    error_ = std::string(method) + " " + path + ": " + curl_easy_strerror(rc);
    return std::nullopt;
  }
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
  // so ends in the error below.
  WdJson j = WdJson::parse(out, nullptr, false);
  if (!j.is_object() || !j.contains("value")) {
    error_ = std::string(method) + " " + path + ": not a WebDriver answer: " + out.substr(0, 300);
    return std::nullopt;
  }
  const WdJson& v = j["value"];
  if (v.is_object() && v.contains("error")) {
    error_ = std::string(method) + " " + path + ": " + v.value("error", "") + ": " + v.value("message", "");
    return std::nullopt;
  }
  return v;
}

// Without a session it fails before contacting the driver. With session "abc", the path "/element"
// becomes "/session/abc/element".
std::optional<WdJson> WebDriver::session_request(const char* method, const std::string& path, const WdJson* body,
                                                 std::chrono::milliseconds limit) {
  if (session_.empty()) {
    error_ = "no session";
    return std::nullopt;
  }
  return request(method, "/session/" + session_ + path, body, limit);
}

bool WebDriver::start(const fs::path& binary, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
  if (!ready_) return false;
  const WdJson caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", args}}}}}}}};
  auto v = request("POST", "/session", &caps, limit);
  if (!v || !v->contains("sessionId")) return false;
  session_ = (*v)["sessionId"].get<std::string>();
  // Finding waits a little for an element to show, as a person looks for it.
  const WdJson timeouts = {{"implicit", 0}, {"script", 30000}};
  // An implicit wait of 0 makes each find answer at once, leaving the waiting to poll; scripts get
  // 30000 ms.
  session_request("POST", "/timeouts", &timeouts);
  return true;
}

// session_ is cleared even if the DELETE fails, so a later call, such as the destructor's, does
// nothing.
void WebDriver::end_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, nullptr, 20s);
  session_.clear();
}

// A failed request, a null answer and an object without the key all give the empty Element that
// poll takes as not found yet.
Element WebDriver::element_of(const std::optional<WdJson>& v) {
  if (v && v->is_object() && v->contains(kElementKey)) return Element{(*v)[kElementKey].get<std::string>()};
  return Element{};
}

Element WebDriver::find(const std::string& css) {
  const WdJson body = {{"using", "css selector"}, {"value", css}};
  return element_of(session_request("POST", "/element", &body));
}

// An empty list stands for no match as well as for a failed request.
std::vector<Element> WebDriver::find_all(const std::string& css) {
  const WdJson body = {{"using", "css selector"}, {"value", css}};
  std::vector<Element> out;
  if (auto v = session_request("POST", "/elements", &body); v && v->is_array())
    for (const auto& e : *v) out.push_back(element_of(e));
  return out;
}

Element WebDriver::by_label(const std::string& label) {
  const WdJson body = {{"script", kByLabel}, {"args", {label}}};
  return element_of(session_request("POST", "/execute/sync", &body));
}

Element WebDriver::by_text(const std::string& text, const std::string& sel) {
  const WdJson body = {{"script", kByText}, {"args", {text, sel}}};
  return element_of(session_request("POST", "/execute/sync", &body));
}

namespace {

// Looks before checking the time, so f runs at least once even with a limit of 0. With a limit of
// 100 ms and instant looks, it looks at about 0, 40, 80 and 120 ms, then gives up.
template <class F>
Element poll(F&& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Element e = f()) return e;
    if (std::chrono::steady_clock::now() >= end) return Element{};
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace

Element WebDriver::wait_find(const std::string& css, std::chrono::milliseconds limit) {
  return poll([&] { return find(css); }, limit);
}

Element WebDriver::wait_label(const std::string& label, std::chrono::milliseconds limit) {
  return poll([&] { return by_label(label); }, limit);
}

Element WebDriver::wait_text(const std::string& text, const std::string& sel, std::chrono::milliseconds limit) {
  return poll([&] { return by_text(text, sel); }, limit);
}

bool WebDriver::click(const Element& e) {
  if (!e) return false;
  const WdJson body = WdJson::object();
  // A toast over the element takes the click: a person waits until it has
  // gone (it shows for 4 s).
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // A click answers with null, so success is read from the optional. The test below searches the
    // driver's error name that request put in error_; any other failure ends the loop at once.
    if (session_request("POST", "/element/" + e.id + "/click", &body)) return true;
    if (error_.find("element click intercepted") == std::string::npos || std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(kPollEvery);
  }
}

bool WebDriver::send_keys(const Element& e, const std::string& text) {
  if (!e) return false;
  const WdJson body = {{"text", text}};
  return session_request("POST", "/element/" + e.id + "/value", &body).has_value();
}

bool WebDriver::clear(const Element& e) {
  if (!e) return false;
  const WdJson body = WdJson::object();
  return session_request("POST", "/element/" + e.id + "/clear", &body).has_value();
}

bool WebDriver::retype(const Element& e, const std::string& text) {
  if (!click(e)) return false;
  // A number field has no caret position to ask for: End, then one
  // Backspace per character it holds.
  std::string erase = keys::kEnd;
  // size() counts UTF-8 bytes: "12.5" gets four presses, while accented text gets more presses
  // than characters, the extra ones falling on an emptied field.
  for (size_t i = value(e).size(); i > 0; --i) erase += keys::kBackspace;
  return send_keys(e, erase) && send_keys(e, text);
}

bool WebDriver::double_click(const Element& e) {
  if (!e) return false;
  const WdJson origin = element_arg(e);
  WdJson steps = WdJson::array();
  // With an element as origin, x and y count from its centre. Both presses go in one action list
  // without pauses, so that they arrive close enough to make a double click.
  steps.push_back({{"type", "pointerMove"}, {"duration", 0}, {"origin", origin}, {"x", 0}, {"y", 0}});
  for (int i = 0; i < 2; ++i) {
    steps.push_back({{"type", "pointerDown"}, {"button", 0}});
    steps.push_back({{"type", "pointerUp"}, {"button", 0}});
  }
  const WdJson body = {
      {"actions",
       {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}}}};
  const bool ok = session_request("POST", "/actions", &body).has_value();
  // Releases the driver's pointer state so that it does not carry over into later actions. The
  // result was taken before, as the release has its own outcome.
  session_request("DELETE", "/actions", nullptr);
  return ok;
}

// Tab moves the focus on, which makes the field fire its blur and, if edited, change events.
bool WebDriver::leave(const Element& e) { return send_keys(e, keys::kTab); }

// Reads the live property, which follows typing, where the HTML attribute keeps the initial value.
// An answer that is not a string gives an empty one.
std::string WebDriver::value(const Element& e) {
  if (!e) return {};
  auto v = session_request("GET", "/element/" + e.id + "/property/value", nullptr);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string WebDriver::text(const Element& e) {
  if (!e) return {};
  auto v = session_request("GET", "/element/" + e.id + "/text", nullptr);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// False covers a disabled element, an empty Element and a failed request alike.
bool WebDriver::enabled(const Element& e) {
  if (!e) return false;
  auto v = session_request("GET", "/element/" + e.id + "/enabled", nullptr);
  return v && v->is_boolean() && v->get<bool>();
}

bool WebDriver::selected(const Element& e) {
  if (!e) return false;
  auto v = session_request("GET", "/element/" + e.id + "/selected", nullptr);
  return v && v->is_boolean() && v->get<bool>();
}

// body is run as a function body, so it needs a return to answer; args must be a JSON array, seen
// there as arguments. A failure comes back as a string starting with "error: ".
WdJson WebDriver::script(const std::string& body, const WdJson& args) {
  const WdJson req = {{"script", body}, {"args", args}};
  auto v = session_request("POST", "/execute/sync", &req);
  return v ? *v : WdJson("error: " + error_);
}

// expr must be a single expression. One that throws, such as reading a member of an element not
// there yet, counts as false and is tried again.
bool WebDriver::wait(const std::string& expr, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    WdJson v = script("try { return !!(" + expr + "); } catch (e) { return false; }");
    // Compared with JSON true because script gives a non-empty string on failure, which must not
    // end the wait as a success.
    if (v == WdJson(true)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
}

// The asynchronous endpoint adds its completion callback after the given arguments, here as
// arguments[2]. Both outcomes of the promise call it, so a rejected command answers with ok false
// instead of running into the script timeout.
WdJson WebDriver::invoke(const std::string& cmd, const WdJson& args) {
  const WdJson req = {
      {"script",
       "const done = arguments[arguments.length - 1];"
       " window.__VIREOLAN_INTERNALS__.invoke(arguments[0], arguments[1])"
       ".then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String(e) }));"},
      {"args", {cmd, args}}};
  // The 60 s limit exceeds the script timeout set in start, so the driver can report a stuck
  // command before curl gives up. A failed request takes the same shape as a rejected command.
  auto v = session_request("POST", "/execute/async", &req, 60s);
  return v ? *v : WdJson{{"ok", false}, {"v", error_}};
}

}  // namespace e2e
