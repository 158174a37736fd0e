/*
 * Brings the account's page into a wanted state by sending the bridge a command and then asking
 * for its status until the reply fits or the time is up. A status call that fails does not end a
 * wait; it is asked again after the pause. flag and text_of read a missing or mistyped field as
 * absent, so a half-loaded page just costs another round. Posting runs the three waits in order:
 * ready, profile, address.
 */
#include "facebook/page.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "facebook/log.h"
#include "base/text_unicode.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "facebook/account.h"
#include "facebook/url.h"

namespace facebook {

namespace {

bool within(const AppState& app, int64_t started_ms, std::chrono::milliseconds wait) {
  // Whole seconds: a poll that starts at 44.9 s still runs.
  return (app.clock.now_ms() - started_ms) / 1000 < wait.count() / 1000;
}

// The first n code points of a UTF-8 text (an invalid byte counts as one).
std::string_view first_code_points(std::string_view s, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  for (size_t count = 0; i < len && count < n; ++count) {
    UChar32 c;
    // U8_NEXT moves i past a whole character and never beyond len, so the cut cannot fall inside
    // one.
    U8_NEXT(p, i, len, c);
    (void)c;
  }
  return s.substr(0, static_cast<size_t>(i));
}

constexpr size_t kPageNameCut = 80;

}  // namespace

bool flag(const Json& status, const char* key) {
  if (!status.is_object()) return false;
  auto it = status.find(key);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

// An empty string in the reply comes back as a value, not as nullopt, so a caller's value_or("?")
// does not replace it.
std::optional<std::string> text_of(const Json& status, const char* key) {
  if (!status.is_object()) return std::nullopt;
  auto it = status.find(key);
  if (it == status.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool same_profile_name(std::string_view shown, std::string_view wanted) {
  if (shown == wanted) return true;
  // Works one way only: a wanted name of 80 code points matches a shown name of 95 that starts
  // with it, while a wanted name of 79 must be equal in full.
  return text::code_points(wanted) == kPageNameCut && first_code_points(shown, kPageNameCut) == wanted;
}

runtime::Task<Result<Json>> ensure_ready(AppState& app, db::Account account) {
  if (!bridge::zalo_window(app.shell, account.id)) {
    auto opened = co_await bridge::open_account_window(app, account);
    if (!opened) co_return err(opened.error());
  }
  const int64_t started = app.clock.now_ms();
  Result<Json> last = err(kNoStatusYetText);
  // Time is checked only between rounds: a status call begun at 44.9 s may still end the wait well
  // after 45 s.
  while (within(app, started, kReadyWait)) {
    last = co_await app.bridge.call(account.id, "status", Json(nullptr), kStatusLimit);
    if (last) {
      const Json& st = *last;
      // These three come before the logged-in test, so a loaded page that also reports a block
      // fails. SignedOut lets posting send the post to the user without reading the text.
      if (flag(st, "checkpoint")) co_return err(kCheckpointReadyText, Fail::SignedOut);
      if (flag(st, "loginPage")) co_return err(kLoginReadyText, Fail::SignedOut);
      if (flag(st, "blocked")) co_return err(kBlockedReadyText, Fail::SignedOut);
      if (flag(st, "loggedIn") && text_of(st, "readyState") == "complete") co_return st;
    }
    co_await app.clock.sleep(kReadyPause);
  }
  // The page never showed itself ready in time, whatever its last answer.
  if (!last) co_return err(fmt::format("Facebook chưa sẵn sàng: {}", last.error()), Fail::TimedOut);
  co_return err(fmt::format("Facebook chưa sẵn sàng: trang {} ({})", text_of(*last, "url").value_or("?"),
                            text_of(*last, "readyState").value_or("?")),
                Fail::TimedOut);
}

runtime::Task<Result<Json>> switch_profile(AppState& app, std::string account_id, std::string name) {
  Json params = Json::object();
  params["name"] = name;
  auto asked = co_await app.bridge.call(account_id, "switchProfile", std::move(params), kSwitchLimit);
  if (!asked) co_return err(asked.error());
  // With nothing to switch, one status is returned as it is: no name check, no on_status and no
  // settling pause.
  if (flag(*asked, "already")) co_return co_await app.bridge.call(account_id, "status", Json(nullptr), kAlreadyStatusLimit);

  const int64_t started = app.clock.now_ms();
  while (within(app, started, kSwitchWait)) {
    co_await app.clock.sleep(kSwitchPause);
    auto st = co_await app.bridge.call(account_id, "status", Json(nullptr), kStatusLimit);
    if (!st) continue;
    // The name alone is not enough: the page must also have finished loading before it is used.
    if (same_profile_name(text_of(*st, "fbName").value_or(""), name) && text_of(*st, "readyState") == "complete") {
      on_status(app, account_id, *st);
      co_await app.clock.sleep(kSwitchSettle);
      co_return std::move(*st);
    }
  }
  co_return err(fmt::format("Facebook không chuyển sang hồ sơ \"{}\" sau 60s", name));
}

runtime::Task<Result<Json>> go_to(AppState& app, std::string account_id, std::string url) {
  // A bad address fails here, before the page is told to leave where it is.
  auto parsed = url_path(url);
  if (!parsed) co_return err(fmt::format("URL nhóm không hợp lệ: {}", parsed.error()));
  const std::string target = without_trailing_slashes(*parsed);

  Json params = Json::object();
  params["url"] = url;
  auto nav = co_await app.bridge.call(account_id, "navigate", std::move(params), kNavigateLimit);
  // The page may load the address all the same.
  if (!nav) log()->warn("navigate {}: {}", url, nav.error());

  const int64_t started = app.clock.now_ms();
  Result<Json> last = err("đang tải");
  while (within(app, started, kGotoWait)) {
    co_await app.clock.sleep(kGotoPause);
    last = co_await app.bridge.call(account_id, "status", Json(nullptr), kStatusLimit);
    if (!last) continue;
    const Json& st = *last;
    if (flag(st, "checkpoint")) co_return err(kCheckpointGotoText, Fail::SignedOut);
    if (flag(st, "loginPage")) co_return err(kLoggedOutGotoText, Fail::SignedOut);
    auto shown = text_of(st, "url");
    if (!shown || text_of(st, "readyState") != "complete") continue;
    auto path = url_path(*shown);
    // Only the path asked for ends the wait: a page that settles on another path is polled until
    // the time is up and fails as TimedOut.
    if (!path || without_trailing_slashes(*path) != target) continue;
    // The new document lost the holder's busy cover.
    bridge::reapply_busy(app, account_id);
    co_await app.clock.sleep(kGotoSettle);
    co_return st;
  }
  const std::string detail = last ? text_of(*last, "url").value_or("?") : last.error();
  co_return err(fmt::format("Trang {} không tải xong sau 60s ({})", target, detail), Fail::TimedOut);
}

}  // namespace facebook
