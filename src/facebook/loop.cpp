#include "facebook/loop.h"

#include <fmt/format.h>

#include "facebook/log.h"
#include "base/tz.h"
#include "facebook/posting.h"
#include "sending/scheduler_limits.h"
#include "settings/settings.h"
#include "shell/events.h"
#include "store/db.h"
#include "store/queries_accounts.h"
#include "store/queries_facebook.h"

namespace facebook {

namespace {

int64_t count_posted_since(SQLite::Database& conn, const std::string& account_id, int64_t since) {
  auto r = db::attempt([&] {
    SQLite::Statement st(conn,
                         "SELECT COUNT(*) FROM fb_posts WHERE account_id = ?1 AND status IN ('posted', "
                         "'pending_approval', 'posting') AND posted_at >= ?2");
    db::bind_all(st, account_id, since);
    st.executeStep();
    return st.getColumn(0).getInt64();
  });
  return r ? *r : 0;
}

struct Queued {
  int64_t count = 0;
  std::optional<int64_t> next;
};

Queued count_queued(SQLite::Database& conn, const std::string& account_id) {
  auto r = db::attempt([&] {
    SQLite::Statement st(conn, "SELECT COUNT(*), MIN(run_at) FROM fb_posts WHERE account_id = ?1 AND status = 'queued'");
    db::bind_all(st, account_id);
    st.executeStep();
    Queued q;
    q.count = st.getColumn(0).getInt64();
    if (!st.getColumn(1).isNull()) q.next = st.getColumn(1).getInt64();
    return q;
  });
  return r ? *r : Queued{};
}

}  // namespace

void to_json(Json& j, const FbSchedulerInfo& i) {
  j = Json::object();
  j["paused"] = i.paused;
  j["quietNow"] = i.quietNow;
  j["dailyCap"] = i.dailyCap;
  j["postedToday"] = i.postedToday;
  j["capped"] = i.capped;
  j["queued"] = i.queued;
  j["nextRunAt"] = i.nextRunAt ? Json(*i.nextRunAt) : Json(nullptr);
  j["busy"] = i.busy;
}

namespace {

// The words that need no count: paused, quiet now, the cap.
void settings_part(AppState& app, SQLite::Database& conn, const std::string& account_id, FbSchedulerInfo& out,
                   int64_t& now) {
  // The sending state's paused and quiet words, from one read of the settings
  // (scheduler_info_of would read them again and count the account's jobs).
  const settings::AccountSettings s = settings::load(conn, account_id);
  now = app.clock.now();
  const tz::LocalTime local = tz::at(now);
  out.paused = s.schedulerPaused;
  out.quietNow = s.quietEnabled && scheduler::in_quiet_hours(s.quietFrom, s.quietTo, local.hour * 60 + local.minute);
  out.dailyCap = s.fbDailyCap;
}

bool any_queued(SQLite::Database& conn, const std::string& account_id) {
  auto r = db::attempt([&] {
    SQLite::Statement st(conn, "SELECT EXISTS (SELECT 1 FROM fb_posts WHERE account_id = ?1 AND status = 'queued')");
    db::bind_all(st, account_id);
    st.executeStep();
    return st.getColumn(0).getInt() != 0;
  });
  return r && *r;
}

}  // namespace

FbSchedulerInfo fb_info(AppState& app, SQLite::Database& conn, const std::string& account_id) {
  FbSchedulerInfo out;
  int64_t now = 0;
  settings_part(app, conn, account_id, out, now);
  out.postedToday = count_posted_since(conn, account_id, tz::midnight_ts_at(now));
  const Queued q = count_queued(conn, account_id);
  out.queued = q.count;
  out.nextRunAt = q.next;
  out.busy = app.queue.is_busy(account_id);
  out.capped = out.dailyCap > 0 && out.postedToday >= out.dailyCap;
  return out;
}

FbSchedulerInfo fb_scheduler_info(AppState& app, const std::string& account_id) {
  auto lk = app.db();
  return fb_info(app, lk.db, account_id);
}

bool may_post(AppState& app, SQLite::Database& conn, const std::string& account_id) {
  // fb_info's skip tests in their order, each read only when the earlier ones
  // passed, and "anything queued" without counting the whole queue.
  FbSchedulerInfo info;
  int64_t now = 0;
  settings_part(app, conn, account_id, info, now);
  if (info.paused || info.quietNow) return false;
  if (info.dailyCap > 0 && count_posted_since(conn, account_id, tz::midnight_ts_at(now)) >= info.dailyCap) return false;
  return any_queued(conn, account_id);
}

std::string scheduled_note(const db::FbPost& post) {
  return fmt::format("Đang đăng bài theo lịch vào nhóm {}", post.groupName);
}

std::vector<Picked> pick_due_posts(AppState& app) {
  std::vector<Picked> picked;
  std::optional<std::string> unmarked;
  {
    auto lk = app.db();
    auto accounts = db::list_accounts(lk.db);
    if (!accounts) return picked;
    // The "posting" marks of a pass go into one transaction: one write to disk
    // however many posts are taken, not one per post.
    std::optional<db::Tx> tx;
    try {
      tx.emplace(lk.db);
    } catch (const std::exception& e) {
      log()->debug("fb pass transaction: {}", e.what());
    }
    for (auto& account : *accounts) {
      if (account.kind != "facebook") continue;
      if (!may_post(app, lk.db, account.id)) continue;
      auto due = db::next_due_fb_post(lk.db, account.id, app.clock.now());
      if (!due || !*due) continue;
      // Never waits: a busy window (a sync, a direct post, the previous post's
      // closing pause) keeps the post queued for a later pass.
      auto guard = app.queue.try_acquire(account.id, scheduled_note(**due));
      if (!guard) continue;
      db::FbPost post = std::move(**due);
      auto marked = db::attempt(
          [&] { db::execute(lk.db, "UPDATE fb_posts SET status = ?2 WHERE id = ?1", post.id, std::string("posting")); });
      if (!marked && !tx) {
        // Marks stored one by one: only this post stays behind.
        log()->warn("fb post {}: posting mark not stored, not started: {}", post.id, marked.error());
        continue;
      }
      picked.push_back(Picked{std::move(account), std::move(post), std::move(*guard)});
      if (!marked) {
        // A failed write may have ended the transaction, taking the pass's
        // earlier marks with it.
        unmarked = fmt::format("post {}: {}", picked.back().post.id, marked.error());
        break;
      }
    }
    if (tx && !unmarked) {
      try {
        tx->commit();
      } catch (const std::exception& e) {
        unmarked = e.what();
      }
    }
  }
  // A post starts only once its mark is stored: one still "queued" on disk
  // (a full disk, a power cut before the outcome) would be picked and
  // published again. The windows go back with the guards.
  if (unmarked) {
    log()->warn("fb posting marks not stored, no post starts this pass: {}", *unmarked);
    picked.clear();
  }
  return picked;
}

size_t fb_loop_pass(AppState& app) {
  std::vector<Picked> picked = pick_due_posts(app);
  if (picked.empty()) return 0;
  events::fb_posts_changed(app.shell, std::nullopt);
  for (auto& p : picked) {
    const std::string name = "fb post " + p.post.id;
    app.rt.spawn(post_task(app, std::move(p.account), std::move(p.post), std::move(p.guard)), name);
  }
  return picked.size();
}

runtime::Task<void> fb_loop(AppState& app) {
  co_await runtime::run_sync_loop(
      app.clock, kLoopPeriod, [&] { fb_loop_pass(app); }, [](const std::string& e) { log()->error("fb loop: {}", e); });
}

}  // namespace facebook
