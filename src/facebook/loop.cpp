#include "facebook/loop.h"

#include <fmt/format.h>

#include "base/logging.h"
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

auto log() { return logging::get("vireolan_lib::facebook"); }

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

FbSchedulerInfo fb_info(AppState& app, SQLite::Database& conn, const std::string& account_id) {
  FbSchedulerInfo out;
  const scheduler::SchedulerInfo s = scheduler::scheduler_info_of(conn, account_id, app.clock);
  out.paused = s.paused;
  out.quietNow = s.quietNow;
  out.dailyCap = settings::load(conn, account_id).fbDailyCap;
  out.postedToday = count_posted_since(conn, account_id, tz::midnight_ts_at(app.clock.now()));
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

std::string scheduled_note(const db::FbPost& post) {
  return fmt::format("Đang đăng bài theo lịch vào nhóm {}", post.groupName);
}

std::vector<Picked> pick_due_posts(AppState& app) {
  std::vector<Picked> picked;
  auto lk = app.db();
  auto accounts = db::list_accounts(lk.db);
  if (!accounts) return picked;
  for (auto& account : *accounts) {
    if (account.kind != "facebook") continue;
    const FbSchedulerInfo info = fb_info(app, lk.db, account.id);
    if (info.paused || info.quietNow || info.capped || info.queued == 0) continue;
    auto due = db::next_due_fb_post(lk.db, account.id, app.clock.now());
    if (!due || !*due) continue;
    // Never waits: a busy window (a sync, a direct post, the previous post's
    // closing pause) keeps the post queued for a later pass.
    auto guard = app.queue.try_acquire(account.id, scheduled_note(**due));
    if (!guard) continue;
    db::FbPost post = std::move(**due);
    auto marked = db::attempt(
        [&] { db::execute(lk.db, "UPDATE fb_posts SET status = ?2 WHERE id = ?1", post.id, std::string("posting")); });
    if (!marked) log()->warn("fb post {}: posting mark: {}", post.id, marked.error());
    picked.push_back(Picked{std::move(account), std::move(post), std::move(*guard)});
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
  for (;;) {
    co_await app.clock.sleep(kLoopPeriod);
    try {
      fb_loop_pass(app);
    } catch (const std::exception& e) {
      log()->error("fb loop: {}", e.what());
    }
  }
}

}  // namespace facebook
