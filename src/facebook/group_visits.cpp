/*
 * Walks an account's window through stored group pages and writes back what each page reports.
 * Both coroutines follow one path: load the account, copy the needed rows out of the database,
 * acquire the account's queue, make the page ready, navigate, call the page, then store the
 * result. The queue guard lives until the coroutine ends, while each database lock sits in a small
 * scope that closes before the next co_await, so a slow page never keeps the database locked.
 */
#include "facebook/group_visits.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "facebook/log.h"
#include "facebook/account.h"
#include "facebook/posting.h"
#include "facebook/page.h"
#include "shell/events.h"
#include "store/queries_facebook.h"

namespace facebook {

namespace {

// What the group's page said, as far as it is usable.
struct PageGroupState {
  bool unavailable = false;
  std::optional<std::string> privacy, members;
  std::optional<bool> joined;
};

// Each key is judged alone: a missing key or a wrong type leaves that field at its default.
// {"joined": true, "members": 5} gives joined = true and no members, and an answer that is not an
// object gives all defaults.
PageGroupState read_group_state(const Json& v) {
  PageGroupState s;
  if (!v.is_object()) return s;
  auto at = [&v](const char* k) -> const Json* {
    auto it = v.find(k);
    return it == v.end() ? nullptr : &*it;
  };
  if (auto u = at("unavailable"); u && u->is_boolean()) s.unavailable = u->get<bool>();
  if (auto j = at("joined"); j && j->is_boolean()) s.joined = j->get<bool>();
  if (auto p = at("privacy"); p && p->is_string()) s.privacy = p->get<std::string>();
  if (auto m = at("members"); m && m->is_string()) s.members = m->get<std::string>();
  return s;
}

// The groups a run visits, in the list's name order.
std::vector<db::FbGroup> choose(std::vector<db::FbGroup> all, const std::vector<std::string>& ids) {
  // Built from the request, so an id given twice still visits its group once, and an id that is
  // not in the list is ignored.
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::erase_if(all, [&](const db::FbGroup& g) {
    // Named groups are kept even when their details are already known. Without ids, one missing
    // detail is enough: privacy "private" with no member count is still visited.
    if (!ids.empty()) return !wanted.count(g.id);
    return g.privacy != "unknown" && g.members.has_value();
  });
  return all;
}

}  // namespace

runtime::Task<Result<int64_t>> fb_enrich_groups(AppState& app, std::string account_id, std::vector<std::string> ids) {
  auto account = load_fb_account(app, account_id);
  if (!account) co_return err(account.error());
  std::vector<db::FbGroup> groups;
  {
    auto lk = app.db();
    auto listed = db::list_fb_groups(lk.db, account_id);
    if (!listed) co_return err(db_err(listed.error()));
    groups = choose(std::move(*listed), ids);
  }
  // Returns before the queue is acquired, so an empty choice neither waits for the window nor
  // sends progress.
  if (groups.empty()) co_return int64_t{0};
  const auto total = static_cast<int64_t>(groups.size());

  auto guard = co_await app.queue.acquire(account_id, fmt::format("Đang đọc thông tin {} nhóm Facebook", total));
  auto ready = co_await ensure_ready(app, *account);
  if (!ready) co_return err(ready.error());

  int64_t stored = 0;
  for (int64_t i = 0; i < total; ++i) {
    const db::FbGroup& g = groups[static_cast<size_t>(i)];
    // Sends the number of groups already passed, skipped ones included: three groups report 0, 1
    // and 2 of 3 here, and 3 of 3 after the loop.
    events::fb_enrich_progress(app.shell, account_id, i, total, g.name);
    auto arrived = co_await go_to(app, account_id, g.url);
    if (!arrived) {
      log()->warn("enrich {}: {}", g.name, arrived.error());
      // Ends the run because the following groups would need the user too; groups written earlier
      // stay stored.
      if (needs_user(arrived.kind(), arrived.error())) co_return err_as(arrived, arrived.error());
      continue;
    }
    auto answer = co_await app.bridge.call(account_id, "groupState", Json(nullptr), kGroupStateLimit);
    if (!answer) {
      log()->warn("enrich {}: {}", g.name, answer.error());
      continue;
    }
    const PageGroupState st = read_group_state(*answer);
    {
      auto lk = app.db();
      // For an unavailable page the privacy, membership and member count are not passed on, even
      // if the answer carried them.
      auto written = st.unavailable ? db::set_fb_group_state(lk.db, g.id, std::nullopt, false, std::nullopt)
                                    : db::set_fb_group_info(lk.db, g.id, st.privacy, st.joined, st.members);
      // Unlike a page failure, a database failure ends the whole run.
      if (!written) co_return err(db_err(written.error()));
    }
    ++stored;
    events::fb_groups_changed(app.shell, account_id);
    // Reached only after a stored group, the last one included; a skipped group goes straight on
    // to the next.
    co_await app.clock.sleep(std::chrono::milliseconds(
        app.random.uniform(kEnrichPauseMs, kEnrichPauseMs + kEnrichPauseSpreadMs - 1)));
  }
  events::fb_enrich_progress(app.shell, account_id, total, total, "");
  co_return stored;
}

runtime::Task<Result<Json>> fb_leave_group(AppState& app, std::string account_id, std::string group_id,
                                           bool dry_run) {
  auto account = load_fb_account(app, account_id);
  if (!account) co_return err(account.error());
  std::optional<db::FbGroup> group;
  {
    auto lk = app.db();
    auto got = db::get_fb_group(lk.db, account_id, group_id);
    if (!got) co_return err(db_err(got.error()));
    group = std::move(*got);
  }
  if (!group) co_return err(kNoGroupText);

  auto guard = co_await app.queue.acquire(account_id, fmt::format("Đang rời nhóm {}", group->name));
  auto ready = co_await ensure_ready(app, *account);
  if (!ready) co_return err(ready.error());
  // The acting profile is known only once the page is ready, so the ownership check cannot come
  // earlier; it still precedes any navigation.
  const std::optional<std::string> acting = text_of(*ready, "fbProfileId");
  // Refuses only when both ids are known and differ. A group stored without a profile, or a page
  // that names none, passes.
  if (acting && group->profileId && *acting != *group->profileId)
    co_return err(fmt::format(
        "Nhóm này thuộc hồ sơ khác (id {}), Facebook đang dùng \"{}\" ({}). Chuyển hồ sơ ở tab Facebook rồi thử lại",
        *group->profileId, account->fbProfileName.value_or(""), *acting));

  auto arrived = co_await go_to(app, account_id, group->url);
  if (!arrived) co_return err(arrived.error());
  auto answer = co_await app.bridge.call(account_id, "leaveGroup", Json{{"dryRun", dry_run}}, kLeaveLimit);
  if (!answer) co_return err(answer.error());

  // Only a boolean true counts as left. The contains test comes first because operator[] on a
  // non-const object would insert a null "left" into the answer that is returned below.
  const bool left = answer->is_object() && answer->contains("left") && (*answer)["left"] == true;
  if (!dry_run && left) {
    {
      auto lk = app.db();
      // The page has already left the group by now, so a failed write is logged and the caller
      // still gets the page's answer.
      if (auto w = db::set_fb_group_state(lk.db, group->id, false, std::nullopt, std::nullopt); !w)
        log()->warn("leave {}: {}", group->name, w.error());
    }
    events::fb_groups_changed(app.shell, account_id);
  }
  co_return std::move(*answer);
}

}  // namespace facebook
