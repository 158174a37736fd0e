#pragma once
// A small W3C WebDriver client for the real program's front end: Debian's
// WebKitWebDriver on a loopback port launches the program in automation mode
// (vireolan --automation) and drives its ui view with real pointer and key
// input, as a person uses the screens. Scripts run through it only to read
// what the page shows or what the core holds, never to act.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace e2e {

using WdJson = nlohmann::json;

// Keys of the WebDriver key table, for send_keys.
namespace keys {
inline constexpr const char* kBackspace = "\xee\x80\x83";  // U+E003
inline constexpr const char* kTab = "\xee\x80\x84";        // U+E004
inline constexpr const char* kEnter = "\xee\x80\x87";      // U+E007
inline constexpr const char* kEnd = "\xee\x80\x90";        // U+E010
inline constexpr const char* kHome = "\xee\x80\x91";       // U+E011
}  // namespace keys

// One element of the page, as the driver names it.
struct Element {
  std::string id;
  explicit operator bool() const { return !id.empty(); }
};

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free loopback port with `env` (the program it
  // launches inherits it); its log and the program's output go to `log`.
  WebDriver(const std::vector<std::string>& env, const fs::path& log);
  ~WebDriver();  // ends the session (and so the program) and the driver
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Opens a session on `binary` with `args`; the driver answers once the
  // program's front end is the session's browsing context. False (with
  // error()) when it did not.
  bool start(const fs::path& binary, const std::vector<std::string>& args,
             std::chrono::milliseconds limit = kFirstLoad);
  void end_session();
  bool in_session() const { return !session_.empty(); }
  const std::string& error() const { return error_; }
  std::string log() const { return proc_ ? proc_->output() : std::string(); }

  // Finding. By CSS; the first control labelled `label` (the text of its
  // label starts with it, or its aria-label is it); the first `sel` whose
  // trimmed text is `text`. Empty when there is none.
  Element find(const std::string& css);
  std::vector<Element> find_all(const std::string& css);
  Element by_label(const std::string& label);
  Element by_text(const std::string& text, const std::string& sel = "button");
  // The same, polled until it shows or `limit` runs out.
  Element wait_find(const std::string& css, std::chrono::milliseconds limit);
  Element wait_label(const std::string& label, std::chrono::milliseconds limit);
  Element wait_text(const std::string& text, const std::string& sel, std::chrono::milliseconds limit);

  // Acting, through the driver's real input. A click waits while something
  // else (a toast) covers the element.
  bool click(const Element& e);
  bool send_keys(const Element& e, const std::string& text);
  bool clear(const Element& e);
  // Into a field as a person retypes it: a click at its end, Backspace until
  // it is empty, then `text` key by key.
  bool retype(const Element& e, const std::string& text);
  // Two clicks in quick succession through the actions API (pointer down and
  // up twice over the element's centre).
  bool double_click(const Element& e);
  // Focus leaves the field (Tab), as when a person moves on.
  bool leave(const Element& e);

  // Reading.
  std::string value(const Element& e);  // the control's current value property
  std::string text(const Element& e);
  bool enabled(const Element& e);
  bool selected(const Element& e);  // a ticked box, a chosen option
  // The value of a script's `return`; arguments as `arguments[i]`.
  WdJson script(const std::string& body, const WdJson& args = WdJson::array());
  // Polls `expr` (a script expression) until it is truthy.
  bool wait(const std::string& expr, std::chrono::milliseconds limit);
  // A command of the core as the front end calls it, for reading what it
  // holds: {ok, v}.
  WdJson invoke(const std::string& cmd, const WdJson& args);

 private:
  // One request: the answer's "value", or nothing (error() says why). Typing
  // waits for each key to be handled: beside a build or the sanitizer suites a
  // short text has taken over 30 s.
  std::optional<WdJson> request(const char* method, const std::string& path, const WdJson* body,
                                std::chrono::milliseconds limit = std::chrono::seconds(90));
  std::optional<WdJson> session_request(const char* method, const std::string& path, const WdJson* body,
                                        std::chrono::milliseconds limit = std::chrono::seconds(90));
  Element element_of(const std::optional<WdJson>& v);

  int port_ = 0;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;  // the driver answered
  std::string session_;
  std::string error_;
};

}  // namespace e2e
