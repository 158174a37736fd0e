#include "bridge/bridge.h"

#include <algorithm>
#include <limits>
#include <atomic>
#include <mutex>
#include <vector>
#include <unordered_map>

#include <fmt/format.h>

#include "shell/message.h"

#include "base/config.h"
#include "base/logging.h"

namespace bridge {

using namespace std::chrono_literals;

namespace {

auto accounts_log() { return logging::get("vireolan_lib::accounts"); }

// A call carrying the hidden-conversation PIN goes to the Zalo chat page only
// ({} = the origin the window shows instead).
constexpr const char* kPinPageText =
    "Cửa sổ đang mở trang {} chứ không phải trang chat Zalo: mã ẩn không được gửi vào trang này.";

bool carries_pin(const Json& params) {
  if (!params.is_object()) return false;
  auto it = params.find("hiddenPin");
  return it != params.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The PIN's refusal for a view whose main frame is not on the Zalo chat site.
std::optional<std::string> pin_page_text(shell::Shell& sh, const std::string& view) {
  auto at = web::parse_origin(sh.view_url(view));
  if (at && at == web::parse_origin(config::zalo_url())) return std::nullopt;
  return fmt::format(kPinPageText, at ? web::to_string(*at) : std::string("?"));
}

}  // namespace

// Pending calls by request id. Shared with the calls themselves so a call that
// wakes after the Bridge is gone still finds a live registry to clean up.
class Registry {
 public:
  enum class Insert { Ok, Taken, Closed };
  Insert insert(const std::string& id, std::string view, runtime::OneShot<Json> slot, BeforePress before_press,
                std::shared_ptr<std::atomic<bool>> pressed) {
    std::lock_guard lk(mu_);
    if (closed_) return Insert::Closed;
    return calls_.emplace(id, Pending{std::move(view), std::move(slot), std::move(before_press), std::move(pressed)})
                   .second
               ? Insert::Ok
               : Insert::Taken;
  }

  // True when the entry was still there.
  bool remove(const std::string& id) {
    std::lock_guard lk(mu_);
    return calls_.erase(id) > 0;
  }

  // Takes the entry out when it was sent to `from_view`; an answer from any
  // other view leaves it for the right one.
  std::optional<runtime::OneShot<Json>> take(const std::string& id, const std::string& from_view, bool pressed) {
    std::lock_guard lk(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end() || it->second.view != from_view) return std::nullopt;
    if (pressed) it->second.pressed->store(true);
    auto slot = std::move(it->second.slot);
    calls_.erase(it);
    return slot;
  }

  // What a press request of a live call needs; nothing for a call that is over.
  struct Press {
    BeforePress before_press;
    std::shared_ptr<std::atomic<bool>> pressed;
  };
  std::optional<Press> press(const std::string& id, const std::string& from_view) {
    std::lock_guard lk(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end() || it->second.view != from_view) return std::nullopt;
    return Press{it->second.before_press, it->second.pressed};
  }

  std::vector<runtime::OneShot<Json>> take_view(const std::string& view) {
    std::vector<runtime::OneShot<Json>> out;
    std::lock_guard lk(mu_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.view == view) {
        out.push_back(std::move(it->second.slot));
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  void close() {
    std::unordered_map<std::string, Pending> gone;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      gone.swap(calls_);
    }
    for (auto& [id, p] : gone) p.slot.set_failure(kChannelClosedText);
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }

 private:
  struct Pending {
    std::string view;
    runtime::OneShot<Json> slot;
    BeforePress before_press;
    std::shared_ptr<std::atomic<bool>> pressed;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Pending> calls_;
  bool closed_ = false;
};

namespace {

// Removes a call's entry and closes its slot however the call ends (answer,
// failure, time-out, or its task being destroyed), so no entry outlives its
// waiter and no answer counts as delivered that nobody read.
struct Unregister {
  std::shared_ptr<Registry> reg;
  std::string id;
  runtime::OneShot<Json> slot;
  ~Unregister() {
    reg->remove(id);
    slot.take_or_close();
  }
};

// Reports the shell's verdict on an evaluation; a callback the shell drops
// without calling still wakes the call.
struct EvalReport {
  explicit EvalReport(runtime::OneShot<bool> s) : slot(std::move(s)) {}
  EvalReport(const EvalReport&) = delete;
  EvalReport& operator=(const EvalReport&) = delete;
  runtime::OneShot<bool> slot;
  ~EvalReport() { slot.set_failure("the shell dropped the evaluation"); }
};

// The slot's outcome if it comes by `deadline_ms` on the clock (none: no
// limit). Otherwise nothing, and the slot is closed: an answer that lands
// later is refused, so its sender knows it was not delivered. The slot alone
// decides between the answer and the limit, and it is waited on once.
template <class T>
runtime::Task<std::optional<typename runtime::OneShot<T>::Outcome>> wait_until(runtime::Clock& clock,
                                                                              runtime::OneShot<T> slot,
                                                                              std::optional<int64_t> deadline_ms) {
  if (!deadline_ms) co_return co_await slot.wait();
  if (*deadline_ms > clock.now_ms()) {
    // The wait and its timer, and the cancel the first to end sends the
    // other, on one strand: across worker threads that cancel could reach a
    // timer whose sleep had just ended and freed it. The timer takes the
    // deadline itself: the strand may start it a while after this look.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, runtime::with_deadline(clock, *deadline_ms, slot.ready()), asio::use_awaitable);
  }
  co_return slot.take_or_close();
}

// The texts the core itself fails a waiting call with when its view or the
// channel goes away (fail_view, the registry's close).
bool gone_text(const std::string& text) { return text == kViewGoneText || text == kChannelClosedText; }

}  // namespace

std::optional<std::string> foreign_page_text(shell::Shell& sh, const std::string& view) {
  const std::string url = sh.view_url(view);
  if (config::is_bridge_origin(url)) return std::nullopt;
  auto o = web::parse_origin(url);
  return fmt::format(kForeignPageText, o ? web::to_string(*o) : std::string("?"));
}

std::string compact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string timeout_text(std::chrono::milliseconds limit, std::string_view method) {
  return fmt::format(
      "Bridge không trả lời sau {}s (method {}). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập.",
      limit.count() / 1000, method);
}

std::string call_expression(std::string_view id, std::string_view method, const Json& params) {
  const std::string id_json = compact(Json(std::string(id)));
  const std::string method_json = compact(Json(std::string(method)));
  const std::string params_json = compact(params);
  return fmt::format("(function(){{ if(!window.__za){{ return; }} window.__za.__handle({}, {}, {}); }})();", id_json,
                     method_json, params_json);
}

Bridge::Bridge(shell::Shell& sh, runtime::Clock& clock)
    : shell_(sh), clock_(clock), registry_(std::make_shared<Registry>()) {}

Bridge::~Bridge() { registry_->close(); }

size_t Bridge::pending() const { return registry_->size(); }

bool Bridge::resolve(const std::string& id, const std::string& from_view, Answer answer, bool pressed) {
  auto slot = registry_->take(id, from_view, pressed);
  if (!slot) return false;
  if (answer.index() == 0) return slot->set_value(std::move(std::get<0>(answer)));
  return slot->set_failure(std::move(std::get<1>(answer)));
}

runtime::Task<Result<Json>> Bridge::call(std::string account_id, std::string method, Json params,
                                         std::chrono::milliseconds timeout) {
  Sent out = co_await call_pressing(std::move(account_id), std::move(method), std::move(params), timeout, nullptr);
  co_return std::move(out.result);
}

runtime::Task<Sent> Bridge::call_pressing(std::string account_id, std::string method, Json params,
                                          std::chrono::milliseconds timeout, BeforePress before_press) {
  // Copies: after the wait nothing may reach through `this` (the Bridge may be gone).
  std::shared_ptr<Registry> reg = registry_;
  shell::Shell& sh = shell_;
  runtime::Clock& clock = clock_;

  const std::string view = window_label(account_id);
  if (!sh.has_view(view)) co_return Sent{err(kNoWindowText, Fail::NoWindow), false};
  // Parameters may carry a PIN or a message: only the configured sites get them.
  if (auto refused = foreign_page_text(sh, view)) co_return Sent{err(*refused, Fail::PageError), false};
  if (carries_pin(params))
    if (auto refused = pin_page_text(sh, view)) co_return Sent{err(*refused, Fail::PageError), false};

  // One limit for the whole call: an engine that never takes the script
  // cannot hold the caller longer than a page that never answers.
  const int64_t limit_ms = std::max<int64_t>(0, timeout.count());
  int64_t deadline = 0;
  std::optional<int64_t> bounded;
  if (!__builtin_add_overflow(clock.now_ms(), limit_ms, &deadline)) bounded = deadline;

  auto ex = co_await asio::this_coro::executor;
  runtime::OneShot<Json> slot(ex);
  auto pressed = std::make_shared<std::atomic<bool>>(false);
  std::string id = runtime::uuid_v4();
  Registry::Insert ins;
  while ((ins = reg->insert(id, view, slot, before_press, pressed)) == Registry::Insert::Taken) id = runtime::uuid_v4();
  if (ins == Registry::Insert::Closed) co_return Sent{err(kChannelClosedText, Fail::ViewGone), false};
  Unregister unregister{reg, id, slot};
  auto out_of_time = [&]() -> Sent {
    // Whatever the page still does for this call stops; other calls go on.
    if (sh.has_view(view)) sh.evaluate(view, stop_call_expression(id), [](Result<void>) {});
    return Sent{err(timeout_text(std::chrono::milliseconds(limit_ms), method), Fail::TimedOut), pressed->load()};
  };

  {
    runtime::OneShot<bool> accepted(ex);
    {
      auto report = std::make_shared<EvalReport>(accepted);
      std::string script = call_expression(id, method, params);
      params = Json();  // the parameters may be megabytes of images; the script has them now
      sh.evaluate(view, script, [report](Result<void> r) {
        if (r.ok())
          report->slot.set_value(true);
        else
          report->slot.set_failure(r.error());
      });
    }
    auto verdict = co_await wait_until(clock, accepted, bounded);
    if (verdict && verdict->index() == 1)
      co_return Sent{err("eval failed: " + std::get<1>(*verdict), Fail::PageError), pressed->load()};
    // No verdict in time: the page may have answered all the same.
  }

  auto got = co_await wait_until(clock, slot, bounded);
  if (!got) co_return out_of_time();
  Answer out = std::move(*got);
  if (out.index() == 1) {
    std::string text = std::move(std::get<1>(out));
    const Fail kind = gone_text(text) ? Fail::ViewGone : Fail::PageError;
    co_return Sent{err(std::move(text), kind), pressed->load()};
  }
  co_return Sent{std::move(std::get<0>(out)), pressed->load()};
}

bool Bridge::pressing(const std::string& id, const std::string& from_view) {
  auto press = registry_->press(id, from_view);
  bool ok = false;
  if (press) {
    try {
      ok = !press->before_press || press->before_press();
    } catch (const std::exception& e) {
      accounts_log()->error("press mark for call {}: {}", id, e.what());
      ok = false;
    }
    if (ok) press->pressed->store(true);
  }
  if (shell_.has_view(from_view)) shell_.evaluate(from_view, press_reply_expression(id, ok), [](Result<void>) {});
  return ok;
}

size_t Bridge::fail_view(const std::string& view, const std::string& text) {
  auto slots = registry_->take_view(view);
  for (auto& s : slots) s.set_failure(text);
  return slots.size();
}

// ---- hooks ----

std::string press_reply_expression(std::string_view id, bool ok) {
  return fmt::format("window.__za && window.__za.__pressReply({}, {});", compact(Json(std::string(id))),
                     ok ? "true" : "false");
}

std::string stop_call_expression(std::string_view id) {
  return fmt::format("window.__za && window.__za.__stop({});", compact(Json(std::string(id))));
}

std::string_view hook_name(Hook h) {
  switch (h) {
    case Hook::SetQuickReplies: return "setQuickReplies";
    case Hook::SetBusy: return "setBusy";
    case Hook::SetThreadInfo: return "setThreadInfo";
    case Hook::Toast: return "toast";
    case Hook::RefreshThread: return "refreshThread";
  }
  return "toast";
}

std::string hook_expression(Hook h, const Json& arg) {
  return fmt::format("window.__za && window.__za.{}({});", hook_name(h), compact(arg));
}

void hook(shell::Shell& sh, const std::string& account_id, Hook h, const Json& arg) {
  const std::string view = window_label(account_id);
  if (!sh.has_view(view) || foreign_page_text(sh, view)) return;
  sh.evaluate(view, hook_expression(h, arg), [](Result<void>) {});
}

// ---- page-to-core messages ----

bool token_ok(shell::Shell& sh, const std::string& view, const std::optional<std::string>& token) {
  if (!token) return false;
  const std::string expected = sh.view_token(view);
  return !expected.empty() && *token == expected;
}

namespace {
// The first `shown` bytes of `v`, cut between characters, controls as `ctl`,
// then the whole length when it was longer.
std::string cut_page_text(std::string_view v, size_t shown, char ctl, bool keep_lines) {
  size_t cut = std::min(v.size(), shown);
  while (cut < v.size() && cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  std::string out(v.substr(0, cut));
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < 0x20 || c == 0x7f) && !(keep_lines && c == '\n')) c = ctl;
  if (cut < v.size()) out += fmt::format("… ({} bytes)", v.size());
  return out;
}
}  // namespace

// Room for a request id whole.
std::string page_value(std::string_view v) { return cut_page_text(v, 40, '?', false); }

// Its lines are kept: the scripts' failure texts are lines of their own
// (the step, the page, what the site showed) that the core reads.
std::string page_failure(std::string_view v) { return cut_page_text(v, kPageFailureBytes, ' ', true); }

void warn_for_view(const std::string& view, std::string line) {
  static shell::RefusalLog sparingly;
  for (const auto& l : sparingly.refused(view, std::move(line), shell::RefusalLog::Clock::now()))
    accounts_log()->warn("{}", l);
}

void log_tokenless(const std::string& view, std::string_view cmd) {
  warn_for_view(view, fmt::format("{} from {} without its view token dropped", cmd, view));
}

Json bridge_result(Bridge& b, const std::string& view, const std::optional<std::string>& token,
                   const std::string& id, bool ok, const Json& data, bool pressed) {
  if (!token_ok(b.shell(), view, token)) {
    log_tokenless(view, "bridge_result");
    return nullptr;
  }
  Answer answer;
  if (ok)
    answer = data;
  else if (data.is_string())
    answer.emplace<1>(page_failure(data.get_ref<const std::string&>()));
  else
    answer.emplace<1>(page_failure(compact(data)));
  if (!b.resolve(id, view, std::move(answer), pressed))
    warn_for_view(view, fmt::format("bridge_result for unknown id {}", page_value(id)));
  return nullptr;
}

bool bridge_pressing(Bridge& b, const std::string& view, const std::optional<std::string>& token,
                     const std::string& id) {
  if (!token_ok(b.shell(), view, token)) {
    log_tokenless(view, "bridge_pressing");
    return false;
  }
  bool ok = b.pressing(id, view);
  if (!ok) warn_for_view(view, fmt::format("press in call {} refused", page_value(id)));
  return ok;
}

Json bridge_result(Bridge& b, const shell::Caller& caller, const Json& args) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto flag = [&](const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
  };
  const Json data = args.is_object() && args.contains("data") ? args["data"] : Json();
  return bridge_result(b, caller.label, text("token"), text("id").value_or(""), flag("ok"), data, flag("pressed"));
}

// ---- front-end commands ----

runtime::Task<Json> zalo_status(Bridge& b, std::string account_id) {
  if (!b.shell().has_view(window_label(account_id))) {
    Json closed = Json::object();
    closed["windowOpen"] = false;
    closed["loggedIn"] = false;
    co_return closed;
  }
  Json no_params;
  auto r = co_await b.call(account_id, "status", no_params, 3s);
  if (!r.ok()) {
    Json failed = Json::object();
    failed["windowOpen"] = true;
    failed["loggedIn"] = false;
    failed["error"] = r.error();
    co_return failed;
  }
  Json status = std::move(r.value());
  if (status.is_object()) status["windowOpen"] = true;
  co_return status;
}

runtime::Task<Result<Json>> zalo_call(Bridge& b, std::string account_id, std::string method,
                                      std::optional<Json> params, std::optional<uint64_t> timeout_ms) {
  uint64_t ms = timeout_ms.value_or(15000);
  // Beyond what a duration holds: no limit at all.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const std::chrono::milliseconds limit(static_cast<int64_t>(std::min(ms, kMax)));
  Json p = params ? std::move(*params) : Json();
  co_return co_await b.call(std::move(account_id), std::move(method), std::move(p), limit);
}

}  // namespace bridge
