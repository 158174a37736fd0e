#pragma once
// The page bridge: calls from the core into the bridge script of an account
// window (one expression evaluated per call, one answer back through
// `bridge_result`), hooks that expect no answer, and the two front-end
// commands that probe and drive a page directly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/shell.h"

namespace bridge {

using Json = nlohmann::ordered_json;

// A page method's answer: its JSON result (index 0) or a failure text (index 1).
using Answer = std::variant<Json, std::string>;

inline constexpr const char* kNoWindowText =
    "Cửa sổ Zalo của tài khoản này chưa mở. Bấm 'Mở cửa sổ Zalo' trước.";
inline constexpr const char* kChannelClosedText = "bridge channel closed";
// A call whose view closed, crashed or loaded another page while it ran: the
// page never finishes it. Not final: a send not yet pressed is tried again.
inline constexpr const char* kViewGoneText = "Trang Zalo đã đóng hoặc tải lại giữa chừng";
// A window whose page is not on a configured site gets no call ({} = its origin).
inline constexpr const char* kForeignPageText =
    "Cửa sổ đang mở trang {} chứ không phải trang Zalo/Facebook: lệnh không được gửi vào trang này.";

// Label of an account's window (Zalo and Facebook alike).
inline std::string window_label(std::string_view account_id) { return "zalo-" + std::string(account_id); }

// The failure text when the view's current page is not on one of the bridge
// sites; nothing when it is.
std::optional<std::string> foreign_page_text(shell::Shell& sh, const std::string& view);

// Compact JSON text as it goes into page scripts and failure texts.
std::string compact(const Json& j);

// The failure text of a call that got no answer in time; whole seconds of the
// limit, fractions dropped (1500 ms reads "1s").
std::string timeout_text(std::chrono::milliseconds limit, std::string_view method);

// The expression that starts one page call.
std::string call_expression(std::string_view id, std::string_view method, const Json& params);

class Registry;

// The end of a call that may press send: its result, and whether the page was
// let press (or said it pressed). After a press a failure may hide a sent message.
struct Sent {
  Result<Json> result;
  bool pressed = false;
};

// Asked on the page's word, right before it presses send: true once the mark
// that the send may have gone out is durable. The page presses only on true.
using BeforePress = std::function<bool()>;

class Bridge {
 public:
  Bridge(shell::Shell& sh, runtime::Clock& clock);
  // Calls still waiting fail with "bridge channel closed".
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs `method` in the account's window and waits for its answer. The limit
  // covers the whole call, the shell's acceptance of the expression included;
  // a limit that cannot be added to the current time means no limit. A
  // failure carries its kind beside its text (no window, time-out, view gone,
  // page error: "eval failed: ..." or the page's own); callers decide on the
  // kind. A call that runs out of time is stopped in the page (that call only,
  // by its id).
  runtime::Task<Result<Json>> call(std::string account_id, std::string method, Json params,
                                   std::chrono::milliseconds timeout);
  // The same for a call that may press send: `before_press` runs when the page
  // asks to press (see BeforePress); without it the page may press at once.
  runtime::Task<Sent> call_pressing(std::string account_id, std::string method, Json params,
                                    std::chrono::milliseconds timeout, BeforePress before_press);

  // Hands an answer to the call waiting under `id`, if that call was sent to
  // the view `from_view`. True when it reached a waiting call. Either way an
  // answer from the right view leaves the id unregistered. `pressed`: the page
  // says it pressed send before it failed.
  bool resolve(const std::string& id, const std::string& from_view, Answer answer, bool pressed = false);

  // The page of `from_view` is about to press send in the call `id`: runs the
  // call's BeforePress and tells the page whether it may press. False (and
  // no press) for a call that is over, or one sent to another view.
  bool pressing(const std::string& id, const std::string& from_view);

  // Every call waiting on `view` fails now with `text` (the view closed,
  // crashed or started loading another document).
  size_t fail_view(const std::string& view, const std::string& text);

  size_t pending() const;  // calls waiting for an answer
  shell::Shell& shell() { return shell_; }
  runtime::Clock& clock() { return clock_; }

 private:
  shell::Shell& shell_;
  runtime::Clock& clock_;
  std::shared_ptr<Registry> registry_;
};

// ---- hooks: page functions called without an answer ----

enum class Hook { SetQuickReplies, SetBusy, SetThreadInfo, Toast, RefreshThread };

std::string_view hook_name(Hook h);
std::string hook_expression(Hook h, const Json& arg);
// Evaluates the hook in the account's window; no window or a failed
// evaluation has no effect.
void hook(shell::Shell& sh, const std::string& account_id, Hook h, const Json& arg);

// ---- page-to-core messages ----

// True when a message carries the token the shell gave the sending view;
// messages from any other script of the page are dropped.
bool token_ok(shell::Shell& sh, const std::string& view, const std::optional<std::string>& token);
// Logs `cmd` from `view` dropped for its token, sparingly: a page flooding
// forged messages gets a line per message for the first few, then a count.
void log_tokenless(const std::string& view, std::string_view cmd);
// A value a page chose, fit for a log line: its first bytes (control
// characters shown as '?'), then its length when it was longer.
std::string page_value(std::string_view v);
// A page's failure text as a call's error: its first kPageFailureBytes
// bytes, its lines kept and other control characters as spaces, then its
// length when it was longer.
inline constexpr size_t kPageFailureBytes = 4096;
std::string page_failure(std::string_view v);
// Warns `line` about what `view` sent, as sparingly as log_tokenless.
void warn_for_view(const std::string& view, std::string line);

// `bridge_result`: hands the answer {id, ok, data, pressed} sent by `view` to
// its call. Always null; a dropped answer is only logged.
Json bridge_result(Bridge& b, const std::string& view, const std::optional<std::string>& token,
                   const std::string& id, bool ok, const Json& data, bool pressed = false);

// `bridge_pressing`: the page of `view` asks whether it may press send in the
// call `id`; the answer goes back into the page (see Bridge::pressing).
bool bridge_pressing(Bridge& b, const std::string& view, const std::optional<std::string>& token,
                     const std::string& id);

// The expressions that answer a press request and stop one call in the page.
std::string press_reply_expression(std::string_view id, bool ok);
std::string stop_call_expression(std::string_view id);
// The same from the undecoded arguments {id, ok, data, token}.
Json bridge_result(Bridge& b, const shell::Caller& caller, const Json& args);

// ---- front-end commands ----

// `zalo_status`: the page's status object plus "windowOpen"; never fails.
runtime::Task<Json> zalo_status(Bridge& b, std::string account_id);

// `zalo_call`: one page method, `timeout_ms` defaulting to 15000.
runtime::Task<Result<Json>> zalo_call(Bridge& b, std::string account_id, std::string method,
                                      std::optional<Json> params, std::optional<uint64_t> timeout_ms);

}  // namespace bridge
