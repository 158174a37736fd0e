/*
 * Brings an account's page from possibly closed to logged in: the view is opened if missing, then
 * its page is asked for its status over the bridge until an answer settles the matter or time runs
 * out. Answers are untyped JSON, so two tolerant readers pick fields out of them. The latest
 * answer or error is kept between rounds, and it becomes the detail in the time-out text.
 */
#include "bridge/readiness.h"

#include <fmt/format.h>

#include "base/config.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"

namespace accounts {

namespace {

// A missing key counts as false, and so does a value of another type, such as 1 or "true".
bool is_true(const Json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

std::string text_or(const Json& v, const char* key, const char* fallback) {
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// What the last status answer said, for the time-out text.
std::string ready_detail(const Result<Json>& last) {
  if (!last) return "bridge không trả lời: " + last.error();
  const Json& v = *last;
  return fmt::format("trang {} ({}), tiêu đề \"{}\", chưa thấy khung chat", text_or(v, "host", "?"),
                     text_or(v, "readyState", "?"), text_or(v, "title", ""));
}

}  // namespace

runtime::Task<Result<void>> ensure_account_ready(AppState& app, db::Account account) {
  if (!bridge::zalo_window(app.shell, account.id)) {
    auto opened = co_await bridge::open_account_window(app, account);
    if (!opened) co_return err_as(opened, opened.error());
  }
  const std::string login_host = bridge::url_host(config::zalo_login_url());
  const int64_t started = app.clock.now_ms();
  const int64_t wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait).count();
  Result<Json> last = err(kNoStatusYetText);
  // Time is tested only between rounds: one begun at 59.9 s still makes its call and pause, so the
  // total can pass 60 s.
  while (app.clock.now_ms() - started < wait_ms) {
    Json no_params;
    last = co_await app.bridge.call(account.id, "status", no_params, kStatusLimit);
    if (last) {
      if (is_true(*last, "loggedIn")) co_return Result<void>();
      // Other hosts keep the loop going, since the page may still be loading.
      if (last->is_object() && text_or(*last, "host", "") == login_host)
        co_return err(kNotLoggedInText, Fail::SignedOut);
    }
    co_await app.clock.sleep(kReadyPause);
  }
  co_return err(fmt::format(
      "Cửa sổ Zalo không sẵn sàng sau 60s ({}). Nếu Zalo đang tải, thử lại sau; nếu không, bấm 'Mở cửa sổ Zalo' "
      "hoặc tải lại trang Zalo.",
      ready_detail(last)), Fail::TimedOut);
}

}  // namespace accounts
