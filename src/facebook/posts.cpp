/*
 * Turns requests about Facebook group posts into database rows and keeps those rows in step with
 * what happened. Scheduling checks the content, then stores "queued" rows inside a single
 * transaction; the direct post stores a "posting" row, waits for the account window, makes its
 * attempt and writes the outcome before giving the window back. Both build rows through the same
 * constructor and apply the same content, picture and profile checks. The remaining commands are
 * guarded by the status held in the row, so the number of changed rows tells whether a command
 * applied. Change events go out after the database lock's block has ended.
 */
#include "facebook/posts.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "facebook/log.h"
#include "base/text_unicode.h"
#include "facebook/account.h"
#include "facebook/posting.h"
#include "facebook/saturating.h"
#include "shell/events.h"
#include "sending/images.h"
#include "store/db.h"
#include "store/queries_facebook.h"

namespace facebook {

namespace {

// The post's pictures exist and are pictures (their first bytes say so).
Result<void> check_images(const std::vector<std::string>& paths) {
  // Each path is checked on its own, so the message for a missing file can name that file. The
  // first refusal ends the check; an empty list passes.
  for (const auto& path : paths) {
    auto refused = images::refusal({path});
    if (!refused) continue;
    if (refused->fault == images::Fault::missing) return err(fmt::format("Không thấy file ảnh {}", path));
    return err(std::move(refused->text));
  }
  return {};
}

// Both ids known and different: the group was read under another profile.
bool other_profile(const db::FbGroup& g, const db::Account& a) {
  // A missing id on either side counts as no conflict, so groups or accounts without a known
  // profile are not blocked.
  return g.profileId && a.fbProfileId && *g.profileId != *a.fbProfileId;
}

// Reads a count from the page's answer for display. A non-object answer, a missing key or a
// non-integer such as 3.0 gives 0 instead of throwing.
int64_t whole(const Json& answer, const char* key) {
  if (!answer.is_object()) return 0;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace

// Expects text the caller has already trimmed; a string of blanks would otherwise count as
// content. Text alone, pictures alone or both are accepted, with 10 pictures allowed and 11
// refused.
Result<void> check_content(const std::string& trimmed_text, size_t images) {
  if (trimmed_text.empty() && images == 0) return err("Nhập nội dung hoặc chọn ảnh");
  if (images > static_cast<size_t>(kMaxImages)) return err("Tối đa 10 ảnh một bài");
  return {};
}

// Copies the group's name and address and the account's profile into the post, so the row
// describes its target as it was at creation. The result has a fresh id and no attempts; the
// caller must insert it.
db::FbPost new_post(const db::Account& account, const db::FbGroup& group, const std::string& text,
                    const std::vector<std::string>& images, int64_t run_at, const std::optional<std::string>& batch_id,
                    const std::string& status, int64_t now) {
  db::FbPost p;
  p.id = runtime::uuid_hex();
  p.accountId = account.id;
  p.groupId = group.id;
  p.groupName = group.name;
  p.groupUrl = group.url;
  p.text = text;
  p.images = images;
  p.status = status;
  p.createdAt = now;
  p.runAt = run_at;
  p.batchId = batch_id;
  p.attempts = 0;
  p.profileId = account.fbProfileId;
  p.profileName = account.fbProfileName;
  return p;
}

Result<std::vector<db::FbPost>> fb_schedule_posts(AppState& app, const ScheduleRequest& req) {
  const std::string text(text::trim(req.text));
  if (auto ok = check_content(text, req.images.size()); !ok) return err(ok.error());
  if (req.groupIds.empty()) return err("Chọn ít nhất một nhóm");
  if (auto ok = check_images(req.images); !ok) return err(ok.error());
  auto account = load_fb_account(app, req.accountId);
  if (!account) return err(account.error());

  // Minutes become seconds. A requested gap of 0 or less is raised to 1 minute, giving 60 seconds,
  // and a huge one saturates instead of wrapping negative.
  const int64_t gap = req.gapMin ? sat_mul(std::max<int64_t>(*req.gapMin, 1), 60) : kDefaultGapSecs;
  // The clamp also keeps the later multiplication by 60 in range: at most 1440 * 60 = 86400
  // seconds.
  const int64_t jitter = req.jitterMin ? std::clamp<int64_t>(*req.jitterMin, 0, kMaxJitterMin) : kDefaultJitterMin;
  const int64_t now = app.clock.now();
  // An absent or past start becomes now, so no run time lies before the moment of scheduling.
  const int64_t first = std::max(req.startAt.value_or(now), now);
  const std::string batch = runtime::uuid_hex();

  std::vector<db::FbPost> created;
  std::optional<std::string> failure;
  {
    auto lk = app.db();
    // A database failure (a full disk) takes back the posts already stored:
    // a campaign half stored and then scheduled again would post twice to
    // the first groups.
    bool db_failed = false;
    // Declared after the lock, so leaving the block ends the transaction before the lock is
    // released. It is optional so that the failure branch can end it early.
    std::optional<db::Tx> tx;
    try {
      tx.emplace(lk.db);
    } catch (const std::exception& e) {
      return err(db_err(e.what()));
    }
    int64_t run_at = first;
    // Posts keep the order of the requested ids, and an id given twice gets two posts.
    for (const auto& gid : req.groupIds) {
      auto group = db::get_fb_group(lk.db, account->id, gid);
      if (!group) {
        failure = db_err(group.error());
        db_failed = true;
        break;
      }
      // Unlike a database failure, an unknown group leaves db_failed false: the loop stops, but
      // posts already inserted are still committed.
      if (!*group) {
        failure = fmt::format("Không tìm thấy nhóm {}, đồng bộ lại danh sách", gid);
        break;
      }
      const db::FbGroup& g = **group;
      // Unusable groups are passed over without an error. Because run_at moves only after this
      // test, they leave no hole in the timetable; if every group is passed over, the result is an
      // empty list.
      if ((g.privacy == "private" && !g.joined) || g.postable == false || other_profile(g, *account)) continue;
      // The first stored post runs at the start time itself. With the defaults and a start of
      // 1000, the second falls at 1000 + 2700 plus a random wait drawn from 0 to 1200, so between
      // 3700 and 4900, and the third is counted from there.
      if (!created.empty()) run_at = sat_add(sat_add(run_at, gap), app.random.uniform(0, jitter * 60));
      db::FbPost post = new_post(*account, g, text, req.images, run_at, batch, "queued", now);
      if (auto stored = db::insert_fb_post(lk.db, post); !stored) {
        failure = db_err(stored.error());
        db_failed = true;
        break;
      }
      created.push_back(std::move(post));
    }
    // A commit can fail too, and is then treated like a failed insert: nothing is reported as
    // created.
    if (!db_failed) {
      try {
        tx->commit();
      } catch (const std::exception& e) {
        failure = db_err(e.what());
        db_failed = true;
      }
    }
    if (db_failed) {
      // Clearing the list along with the transaction keeps the two in agreement; the test after
      // the block relies on an empty list meaning that nothing was stored.
      tx.reset();
      created.clear();
    }
  }
  // Posts stored before a failure stay queued; the front end hears of them.
  if (failure && created.empty()) return err(*failure);
  events::fb_posts_changed(app.shell, account->id);
  // The caller gets the error even when earlier posts were stored, so an error here does not prove
  // that the campaign is empty.
  if (failure) return err(*failure);
  return created;
}

// Makes the post due immediately and clears its old error. The status test and the change are one
// statement. Rows that are "posted" or "pending_approval" do not match, which yields 0 changed
// rows, not an error.
Result<int64_t> fb_post_now(AppState& app, const std::string& id) {
  Result<int64_t> changed = err("");
  {
    auto lk = app.db();
    changed = db::attempt([&] {
      return db::execute(lk.db,
                         "UPDATE fb_posts SET status = 'queued', run_at = ?2, error = NULL WHERE id = ?1 AND status IN "
                         "('queued', 'failed', 'cancelled', 'skipped', 'posting')",
                         id, app.clock.now());
    });
  }
  if (!changed) return err(db_err(changed.error()));
  events::fb_posts_changed(app.shell, std::nullopt);
  return changed;
}

// Cancels only while the post is still "queued"; once an attempt has begun the statement matches
// nothing and 0 is returned.
Result<int64_t> fb_cancel_post(AppState& app, const std::string& id) {
  Result<int64_t> changed = err("");
  {
    auto lk = app.db();
    changed = db::attempt([&] {
      return db::execute(lk.db, "UPDATE fb_posts SET status = 'cancelled' WHERE id = ?1 AND status = 'queued'", id);
    });
  }
  if (!changed) return err(db_err(changed.error()));
  events::fb_posts_changed(app.shell, std::nullopt);
  return changed;
}

Result<int64_t> fb_delete_post(AppState& app, const std::string& id) {
  // One lock covers both the status check and the delete, so the row cannot become "posting"
  // between them through another holder of this lock. An unknown id passes the check and returns
  // 0.
  auto lk = app.db();
  auto post = db::get_fb_post(lk.db, id);
  if (!post) return err(db_err(post.error()));
  if (*post && (*post)->status == "posting") return err(kPostingDeleteText);
  auto removed = db::attempt([&] { return db::execute(lk.db, "DELETE FROM fb_posts WHERE id = ?1", id); });
  if (!removed) return err(db_err(removed.error()));
  return removed;
}

Result<std::vector<db::FbPost>> fb_list_posts(AppState& app, const std::string& account_id,
                                              std::optional<int64_t> limit) {
  // A limit of 0 or below becomes 1 and 5000 becomes 2000; only an absent limit selects the
  // default.
  const int64_t n = limit ? std::clamp<int64_t>(*limit, 1, kListMax) : kListDefault;
  auto lk = app.db();
  auto listed = db::list_fb_posts(lk.db, account_id, n);
  if (!listed) return err(db_err(listed.error()));
  return listed;
}

// The request is taken by value because the coroutine still needs it after suspending, when the
// caller's own object may be gone.
runtime::Task<Result<db::FbPost>> fb_create_post(AppState& app, DirectPost req) {
  const std::string text(text::trim(req.text));
  if (auto ok = check_content(text, req.images.size()); !ok) co_return err(ok.error());
  if (auto ok = check_images(req.images); !ok) co_return err(ok.error());
  auto account = load_fb_account(app, req.accountId);
  if (!account) co_return err(account.error());
  std::optional<db::FbGroup> group;
  {
    // The lock lives in its own block, so it is released well before the wait for the window; the
    // group is moved out to outlast it.
    auto lk = app.db();
    auto got = db::get_fb_group(lk.db, account->id, req.groupId);
    if (!got) co_return err(db_err(got.error()));
    group = std::move(*got);
  }
  if (!group) co_return err("Không tìm thấy nhóm, đồng bộ lại danh sách nhóm");
  if (other_profile(*group, *account))
    co_return err(fmt::format("Nhóm này được đọc dưới hồ sơ khác (id {}); Facebook đang dùng \"{}\". Chuyển hồ sơ "
                              "trong tab Facebook hoặc đọc lại danh sách nhóm",
                              *group->profileId, account->fbProfileName.value_or("")));
  const int64_t now = app.clock.now();
  // The row starts as "posting" even while it waits for the window. In that state fb_delete_post
  // refuses it and fb_cancel_post does not match it, and if the program ends,
  // recover_interrupted_posts finds it.
  db::FbPost post = new_post(*account, *group, text, req.images, now, std::nullopt, "posting", now);

  if (!req.dryRun) {
    {
      auto lk = app.db();
      if (auto stored = db::insert_fb_post(lk.db, post); !stored) co_return err(db_err(stored.error()));
    }
    events::fb_posts_changed(app.shell, account->id);
  }

  Attempt attempt;
  bool stored = false;
  {
    // Waits here until the account window is free. The guard's block covers the attempt and the
    // first write of its outcome, then gives the window back.
    auto guard = co_await app.queue.acquire(account->id, fmt::format("Đang đăng bài vào nhóm {}", group->name));
    attempt = co_await post_once(app, *account, post, req.dryRun);
    // Stored while the window is still held: whoever takes it next finds the
    // outcome, never the row still "posting".
    if (!req.dryRun) stored = store_outcome(app, post, attempt);
  }  // no pause after a direct post

  if (req.dryRun) {
    // The "SKIP:" marker is stripped because this text goes straight to the user and is not
    // stored.
    if (!attempt.result) co_return err(skip_reason(attempt.result.error()));
    post.status = "dry_run";
    post.error = fmt::format("Thử khô: gõ {} ký tự, đính {} ảnh, nút Đăng sáng, đã đóng hộp soạn",
                             whole(*attempt.result, "typedChars"), whole(*attempt.result, "attached"));
    post.id = runtime::uuid_hex();
    co_return post;
  }

  // Tried once: a failure that needs the user is stored as failed at once too.
  // An outcome the store refused (a full disk) is written again once there is
  // room; the answer is the outcome, not the "posting" row.
  if (!stored) app.rt.spawn(store_outcome_later(app, post, attempt), "fb post outcome " + post.id);
  events::fb_posts_changed(app.shell, account->id);
  events::fb_groups_changed(app.shell, account->id);
  // Returned only after the outcome was handled and the events were sent, so a failed direct post
  // still leaves its row in the list.
  if (!attempt.result) co_return err(attempt.result.error());

  const Outcome o = outcome_of(attempt);
  Result<std::optional<db::FbPost>> reread = err("");
  // Without a stored outcome the row would still read "posting", so reading it back is pointless.
  if (stored) {
    auto lk = app.db();
    reread = db::get_fb_post(lk.db, post.id);
  }
  if (reread && *reread) co_return std::move(**reread);
  // Published all the same: the record with its outcome, not a database text.
  if (stored && !reread) log()->warn("fb post {}: read back: {}", post.id, reread.error());
  // Reached when the outcome was not stored, the read failed or the row has since gone. The answer
  // is then assembled from the attempt itself.
  post.status = o.status;
  post.postUrl = o.postUrl;
  post.error = o.error;
  post.postedAt = app.clock.now();
  co_return post;
}

// Must run before any new attempt starts, since it cannot tell a live "posting" row from an
// abandoned one. A database failure is logged and reported as 0, so start-up can go on.
int64_t recover_interrupted_posts(SQLite::Database& conn) {
  auto changed = db::attempt([&] {
    return db::execute(conn, "UPDATE fb_posts SET status = 'failed', error = ?1, posted_at = NULL WHERE status = 'posting'",
                       std::string(kInterruptedText));
  });
  if (!changed) {
    log()->error("recover posting posts: {}", changed.error());
    return 0;
  }
  if (*changed > 0) log()->warn("{} Facebook post(s) were left posting by the last run; failed for the user to check", *changed);
  return *changed;
}

}  // namespace facebook
