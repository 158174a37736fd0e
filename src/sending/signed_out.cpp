/*
 * Turns a Zalo page's answer to a status call into a stored account status and one notification
 * per sign-out. page_shows_sign_in asks the page and writes the sign-out through store; stored
 * later recognises it from an account record already read. tell counts the waiting work and
 * notifies, and the set signed_out_told, guarded by signed_out_mu, keeps it quiet until signed_in
 * removes the account.
 */
#include "sending/signed_out.h"

#include <fmt/format.h>

#include "base/config.h"
#include "base/logging.h"
#include "bridge/bridge.h"
#include "bridge/readiness.h"
#include "bridge/windows.h"
#include "settings/desktop.h"
#include "store/db.h"
#include "store/queries_accounts.h"

namespace signed_out {

namespace {

auto log() { return logging::get("vireolan_lib::accounts"); }

// Zero when the table cannot be read (the friend tables come with their module).
int64_t count(SQLite::Database& conn, const char* sql, const std::string& account_id) {
  auto n = db::attempt([&] {
    // COUNT(*) gives exactly one row even when nothing matches, so column 0 is read without
    // testing executeStep.
    SQLite::Statement st(conn, sql);
    db::bind_all(st, account_id);
    st.executeStep();
    return st.getColumn(0).getInt64();
  });
  return n ? *n : 0;
}

}  // namespace

bool stored(const db::Account& account) { return account.status == kSignedOutWord; }

runtime::Task<bool> page_shows_sign_in(AppState& app, const db::Account& account) {
  auto st = co_await app.bridge.call(account.id, "status", nullptr, accounts::kStatusLimit);
  if (!st || !st->is_object()) co_return false;
  // Only an explicit true ends the check here; a missing or non-boolean value leaves the decision
  // to the host.
  auto logged = st->find("loggedIn");
  if (logged != st->end() && logged->is_boolean() && logged->get<bool>()) co_return false;
  auto host = st->find("host");
  if (host == st->end() || !host->is_string() || host->get<std::string>() != bridge::url_host(config::zalo_login_url()))
    co_return false;
  store(app, account.id);
  co_return true;
}

void store(AppState& app, const std::string& account_id) {
  auto lk = app.db();
  auto r = db::set_account_status(lk.db, account_id, kSignedOutWord, std::nullopt, std::nullopt);
  if (!r) log()->warn("status of {}: {}", account_id, r.error());
}

std::string notice(const db::Account& account, int64_t jobs, int64_t requests) {
  return fmt::format(
      "{}: Zalo đã đăng xuất. Đăng nhập lại trong cửa sổ Zalo của tài khoản; {} tin nhắn và {} lời mời kết bạn đang "
      "chờ, sẽ tự gửi tiếp sau khi đăng nhập.",
      account.name, jobs, requests);
}

void tell(AppState& app, const db::Account& account) {
  {
    std::lock_guard lk(app.signed_out_mu);
    // insert reports false for an id already in the set, which ends a repeated call before any
    // counting.
    if (!app.signed_out_told.insert(account.id).second) return;
  }
  int64_t jobs = 0, requests = 0;
  {
    // This lock must end with the block, because desktop::notify below takes the database lock
    // again.
    auto lk = app.db();
    // A job being put back untried is still "running" here.
    jobs = count(lk.db, "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status IN ('pending', 'running')",
                 account.id);
    requests =
        count(lk.db, "SELECT COUNT(*) FROM friend_requests WHERE account_id = ?1 AND status = 'queued'", account.id);
  }
  log()->warn("{} signed out: {} jobs and {} friend requests wait", account.id, jobs, requests);
  desktop::notify(app, kTitle, notice(account, jobs, requests));
}

void signed_in(AppState& app, const std::string& account_id) {
  std::lock_guard lk(app.signed_out_mu);
  app.signed_out_told.erase(account_id);
}

}  // namespace signed_out
