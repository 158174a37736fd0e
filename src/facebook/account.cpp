#include "facebook/account.h"

#include <fmt/format.h>

#include "facebook/log.h"
#include "base/text_unicode.h"
#include "bridge/windows.h"
#include "facebook/page.h"
#include "shell/events.h"
#include "store/db.h"
#include "store/queries_accounts.h"

namespace facebook {

namespace {

std::optional<std::string> status_word(const Json& status) {
  if (flag(status, "checkpoint")) return "checkpoint";
  if (flag(status, "loggedIn")) return "logged_in";
  if (flag(status, "loginPage")) return "logged_out";
  return std::nullopt;
}

Result<void> set_profile(SQLite::Database& conn, const std::string& id, const std::string& profile_id,
                         const std::optional<std::string>& name, const std::optional<std::string>& kind) {
  return db::attempt([&] {
    db::execute(conn,
                "UPDATE accounts SET fb_profile_id = ?2, fb_profile_name = COALESCE(?3, fb_profile_name), "
                "fb_profile_kind = COALESCE(?4, fb_profile_kind) WHERE id = ?1",
                id, profile_id, name, kind);
  });
}

}  // namespace

void on_status(AppState& app, const std::string& account_id, const Json& status) {
  try {
    auto word = status_word(status);
    if (!word) return;
    std::optional<std::string> name = text_of(status, "fbName");
    if (name && text::trim(*name).empty()) name.reset();
    const std::optional<std::string> avatar = text_of(status, "fbAvatar");
    std::optional<std::string> profile_id = text_of(status, "fbProfileId");
    if (profile_id && profile_id->empty()) profile_id.reset();

    bool changed = false;
    {
      auto lk = app.db();
      std::optional<db::Account> before;
      if (auto got = db::get_account(lk.db, account_id); got) before = std::move(*got);
      const bool stored = db::set_account_status(lk.db, account_id, *word, name, avatar).ok();
      bool profile_changed = false;
      if (profile_id) {
        (void)set_profile(lk.db, account_id, *profile_id, name, text_of(status, "fbProfileKind"));
        profile_changed = before && (before->fbProfileId != profile_id || (name && before->fbProfileName != name));
      }
      if (!before)
        changed = profile_id.has_value() || stored;
      else
        changed = profile_changed || (stored && before->status != *word);
    }
    if (!changed) return;
    events::accounts_changed(app.shell);
    if (*word == "checkpoint") {
      log()->warn("facebook {}: checkpoint / verification page", account_id);
      events::facebook_checkpoint(app.shell, account_id);
    }
  } catch (const std::exception& e) {
    log()->warn("facebook status of {}: {}", account_id, e.what());
  }
}

Result<db::Account> load_fb_account(AppState& app, const std::string& account_id) {
  auto lk = app.db();
  auto got = db::get_account(lk.db, account_id);
  if (!got) return err(db_err(got.error()));
  if (!got->has_value()) return err(bridge::kNoAccountText);
  if ((*got)->kind != "facebook") return err(kNotFacebookText);
  return std::move(**got);
}

runtime::Task<Result<Json>> fb_list_profiles(AppState& app, std::string account_id) {
  auto account = load_fb_account(app, account_id);
  if (!account) co_return err(account.error());
  auto guard = co_await app.queue.acquire(account_id, kProfilesNote);
  auto ready = co_await ensure_ready(app, *account);
  if (!ready) co_return err(ready.error());
  co_return co_await app.bridge.call(account_id, "listProfiles", Json(nullptr), kListProfilesLimit);
}

runtime::Task<Result<Json>> fb_switch_profile(AppState& app, std::string account_id, std::string name) {
  auto account = load_fb_account(app, account_id);
  if (!account) co_return err(account.error());
  auto guard = co_await app.queue.acquire(account_id, fmt::format("Đang chuyển sang hồ sơ {}", name));
  auto ready = co_await ensure_ready(app, *account);
  if (!ready) co_return err(ready.error());
  co_return co_await switch_profile(app, account_id, name);
}

}  // namespace facebook
