/*
 * Carries one post from its attempt to the next state of its row. post_task runs post_once, which
 * prepares the page, joins the group if needed and sends createPost, and gets an Attempt back.
 * settle_attempt turns that into a Store, a closure that either finishes the row or queues it
 * again, so a refused write can be repeated without posting again. A skip marker at the start of
 * the error and the unknown flag, set when a publish may have gone through, both rule out an
 * automatic retry.
 */
#include "facebook/posting.h"

#include <cstdint>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "facebook/log.h"
#include "base/text_unicode.h"
#include "base/tz.h"
#include "bridge/bridge.h"
#include "facebook/page.h"
#include "facebook/saturating.h"
#include "facebook/url.h"
#include "settings/desktop.h"
#include "sending/scheduler.h"
#include "sending/tmpl.h"
#include "shell/events.h"
#include "store/queries_facebook.h"

namespace facebook {

namespace {

// The newline is part of the match, so these words count as a quote only at the start of a later
// line.
constexpr std::string_view kPageTextLine = "\n• Facebook hiện:";
// Kept in lower case because needs_user searches lower-cased text; an entry with a capital would
// never match. The text-only needs_user in needs_user.cpp holds the same six phrases.
constexpr std::array<std::string_view, 6> kNeedsUserPhrases = {"xác minh",        "đăng nhập",  "checkpoint",
                                                               "bị chặn",          "không được đăng",
                                                               "chuyển hồ sơ"};
// The script's steps after it pressed the post button: a failure there may
// hide a published post.
constexpr std::array<std::string_view, 2> kAfterPressSteps = {"\n• bước: bấm Đăng", "\n• bước: tìm bài vừa đăng"};

Json image_objects(const std::vector<scheduler::Image>& images) {
  Json out = Json::array();
  for (const auto& img : images) {
    Json o = Json::object();
    o["name"] = img.name;  // never invalid UTF-8 (read_images names such a file "photo")
    o["mime"] = img.mime;
    o["b64"] = img.b64;
    out.push_back(std::move(o));
  }
  return out;
}

// Leaves unknown false, so settle_attempt may treat the failure as a skip or try the post again.
Attempt failed(std::string text, Fail kind = Fail::Other) { return Attempt{err(std::move(text), kind), false}; }

// A refused write is only logged: post_once decides by what the page just reported, not by the
// stored group. The lock is held for this write alone, never across a co_await.
void set_group_state(AppState& app, const std::optional<std::string>& group_id, std::optional<bool> joined,
                     std::optional<bool> postable, const std::optional<std::string>& privacy) {
  if (!group_id) return;
  auto lk = app.db();
  auto r = db::set_fb_group_state(lk.db, *group_id, joined, postable, privacy);
  if (!r) log()->warn("group {} state: {}", *group_id, r.error());
}

bool no_answer(Fail kind) { return kind == Fail::TimedOut || kind == Fail::ViewGone; }

}  // namespace

// rfind from position 0 can match only at the very start, so a marker further on in the text does
// not make it a skip.
bool is_skip(std::string_view text) { return text.rfind(kSkipMarker, 0) == 0; }

std::string skip_reason(std::string_view text) {
  while (is_skip(text)) text.remove_prefix(std::string_view(kSkipMarker).size());
  return std::string(text::trim(text));
}

// The kind decides first: a timeout or a closed window is never the user's to solve, even if its
// text mentions "đăng nhập". Only PageError and Other go on to the phrases.
bool needs_user(Fail kind, std::string_view text) {
  switch (kind) {
    case Fail::SignedOut: return true;
    case Fail::TimedOut:
    case Fail::ViewGone:
    case Fail::NoWindow: return false;
    case Fail::PageError:
    case Fail::Other: break;
  }
  std::string own;
  for (size_t at = 0; at < text.size();) {
    const size_t line = text.find(kPageTextLine, at);
    if (line == std::string_view::npos) {
      own.append(text.substr(at));
      break;
    }
    own.append(text.substr(at, line - at));
    const size_t end = text.find('\n', line + 1);
    // Stays on the newline that ends the quote, since that newline may begin the next quote.
    // "lỗi\n• Facebook hiện: đăng nhập\n• bước: x" thus becomes "lỗi\n• bước: x", which holds no
    // phrase and gives false.
    at = end == std::string_view::npos ? text.size() : end;
  }
  const std::string lower = text::to_lower(own);
  for (auto phrase : kNeedsUserPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

// Attempt 2 at 14:05:09 on 3 June gives "[lần 2 · 14:05:09 03/06] " and then the text.
std::string attempt_prefix(int64_t attempt, int64_t now_secs, std::string_view text) {
  return fmt::format("[lần {} · {}] {}", attempt, tz::at(now_secs).format("%H:%M:%S %d/%m"), text);
}

std::string unknown_outcome_text(const db::FbPost& post, std::string_view call_error) {
  return fmt::format(
      "Không rõ bài đã lên nhóm hay chưa: lệnh đăng đã gửi vào trang nhưng không có kết quả ({}). Mở nhóm {} kiểm "
      "tra; nếu chưa có bài thì bấm Đăng ngay. Bài không tự đăng lại để tránh đăng hai lần\n• bước: đăng bài",
      call_error, post.groupName);
}

bool may_have_published(Fail kind, std::string_view call_error) {
  // Silence does not tell how far the script got, so it counts as possibly published.
  if (no_answer(kind)) return true;
  for (auto step : kAfterPressSteps)
    if (call_error.find(step) != std::string_view::npos) return true;
  return false;
}

Outcome outcome_of(const Attempt& attempt) {
  if (attempt.result) {
    const Json& a = *attempt.result;
    return Outcome{flag(a, "pending") ? "pending_approval" : "posted", text_of(a, "postUrl"), std::nullopt};
  }
  const std::string& text = attempt.result.error();
  // An unknown outcome is stored as "failed" whatever its text says; the marker itself does not
  // reach the row.
  if (!attempt.unknown && is_skip(text)) return Outcome{"skipped", std::nullopt, skip_reason(text)};
  return Outcome{"failed", std::nullopt, text};
}

// Each step that fails ends the attempt, mostly with a "• bước:" line naming the step. The error's
// kind is passed along where settle_attempt needs it to tell a lost login from a passing fault.
runtime::Task<Attempt> post_once(AppState& app, db::Account account, db::FbPost post, bool dry_run) {
  // Any other page has a composer too (the home page's posts to the user's
  // own timeline): a post goes nowhere but into a group.
  if (!is_group_address(post.groupUrl))
    co_return failed(fmt::format("{} địa chỉ nhóm không phải một nhóm Facebook: {}; đồng bộ hoặc nhập lại danh "
                                 "sách nhóm",
                                 kSkipMarker, post.groupUrl));
  // Images are read before the window is touched, so an unreadable file fails without moving the
  // page.
  auto images = scheduler::read_images(post.images);
  if (!images) co_return failed(images.error());
  // Rendered anew for each attempt from the random source and the clock, so a retry may carry a
  // different text.
  const std::string text = tmpl::render(post.text, post.groupName, app.random, app.clock);

  auto ready = co_await ensure_ready(app, account);
  if (!ready) co_return failed(ready.error() + "\n• bước: mở Facebook của tài khoản", ready.kind());
  Json current = std::move(*ready);

  const std::optional<std::string> page_profile = text_of(current, "fbProfileId");
  const std::string page_name = text_of(current, "fbName").value_or("?");
  // A switch is tried only when both ids are known and differ; with either missing, the post goes
  // out under the page's current profile.
  if (post.profileId && page_profile && *post.profileId != *page_profile) {
    const std::string wanted = post.profileName.value_or("");
    log()->info("fb post {}: switching profile {} -> {}", post.id, page_name, wanted);
    auto switched = co_await switch_profile(app, account.id, wanted);
    // The switch error's kind is not passed on. As Other, the text gets read, "chuyển hồ sơ" is
    // found and the post waits for the user; TimedOut would make it an ordinary retry.
    if (!switched)
      co_return failed(fmt::format(
          "Facebook đang dùng hồ sơ \"{}\" nhưng bài này được lên lịch dưới \"{}\" và không tự chuyển hồ sơ được ({}). "
          "Mở tab Facebook, chuyển hồ sơ bằng tay; bài sẽ tự chạy lại sau 30 phút hoặc khi bạn bấm Đăng ngay\n"
          "• bước: chuyển hồ sơ",
          page_name, wanted, switched.error()));
    auto now_id = text_of(*switched, "fbProfileId");
    // The switch went by name, and names can repeat, so the id has the last word. A page that
    // reports no id fails here too.
    if (now_id != post.profileId)
      co_return failed(fmt::format(
          "Đã chuyển sang \"{}\" nhưng Facebook báo hồ sơ id {} thay vì {}; đọc lại danh sách nhóm dưới hồ sơ này rồi "
          "lên lịch lại\n• bước: chuyển hồ sơ",
          wanted, now_id.value_or("?"), *post.profileId));
    // The profile address sent with createPost must come from the profile now in use, not from the
    // one before the switch.
    current = std::move(*switched);
  }

  auto arrived = co_await go_to(app, account.id, post.groupUrl);
  if (!arrived)
    co_return failed(fmt::format("{}\n• bước: mở trang nhóm {}", arrived.error(), post.groupUrl), arrived.kind());

  auto state = co_await app.bridge.call(account.id, "groupState", Json(nullptr), kGroupStateLimit);
  if (!state)
    co_return failed(state.error() + "\n• bước: đọc trạng thái nhóm (công khai / đã tham gia / có ô soạn)",
                     state.kind());
  const std::string privacy = text_of(*state, "privacy").value_or("unknown");
  const bool joined = flag(*state, "joined");
  // Stored before the tests below, so a post that ends as a skip still refreshes the group's
  // joined and privacy state.
  set_group_state(app, post.groupId, joined, std::nullopt, privacy);

  if (flag(*state, "unavailable")) co_return failed("SKIP: nhóm không tồn tại hoặc không xem được");
  if (flag(*state, "pending")) co_return failed("SKIP: đã gửi yêu cầu tham gia, chờ quản trị viên duyệt");
  if (!joined) {
    if (privacy == "private") co_return failed("SKIP: nhóm riêng tư, chưa tham gia");
    // Has to come before joinGroup, which would change the account's membership for real.
    if (dry_run) co_return failed("SKIP: chưa tham gia nhóm (thử khô không tự tham gia)");
    auto join = co_await app.bridge.call(account.id, "joinGroup", Json(nullptr), kJoinLimit);
    if (!join) co_return failed(join.error() + "\n• bước: bấm Tham gia nhóm", join.kind());
    // A reply that is not a string is read as "failed" and ends as a skip.
    const std::string word = join->is_string() ? join->get<std::string>() : "failed";
    if (word == "pending") co_return failed("SKIP: đã gửi yêu cầu tham gia, chờ quản trị viên duyệt");
    if (word == "questions") co_return failed("SKIP: nhóm hỏi câu hỏi khi tham gia, bạn vào nhóm bằng tay trước");
    if (word != "joined") co_return failed("SKIP: không tham gia được nhóm");
    // Recorded at once: if a later step fails, store_outcome leaves the group alone and the join
    // would go unrecorded.
    set_group_state(app, post.groupId, true, std::nullopt, std::nullopt);
    co_await app.clock.sleep(std::chrono::milliseconds(app.random.uniform(1500, 2999)));
  }

  Json params = Json::object();
  params["text"] = text;
  params["images"] = image_objects(*images);
  params["dryRun"] = dry_run;
  // Handed on as the page gave it, whatever its JSON type; null when the status has none.
  params["profileUrl"] = current.is_object() && current.contains("fbProfileUrl") ? current["fbProfileUrl"] : Json(nullptr);
  if (post.profileName)
    params["profileName"] = *post.profileName;
  else if (auto name = text_of(current, "fbName"))
    params["profileName"] = *name;
  else
    params["profileName"] = nullptr;
  auto published = co_await app.bridge.call(account.id, "createPost", std::move(params), kCreatePostLimit);
  if (published) co_return Attempt{std::move(*published), false};
  const std::string error = published.error();
  // A dry run is never reported as unknown: its failures stay plain ones, whatever step they name.
  if (!dry_run && may_have_published(published.kind(), error))
    co_return Attempt{err(unknown_outcome_text(post, error), published.kind()), true};
  co_return failed(error, published.kind());
}

// False means only that the post's row was not written. Nothing about the group has been touched
// by then, so the whole call can be repeated; once the row is stored, a failed group update is
// ignored.
bool store_outcome(AppState& app, const db::FbPost& post, const Attempt& attempt) {
  const Outcome o = outcome_of(attempt);
  auto lk = app.db();
  if (auto r = db::finish_fb_post(lk.db, post.id, o.status, o.postUrl, o.error); !r) {
    log()->error("fb post {}: outcome {} not stored: {}", post.id, o.status, r.error());
    return false;
  }
  // A failure says nothing sure about the group, so its flags stay. A skip marks it not postable,
  // while a published or pending post marks it joined and postable.
  if (!post.groupId || o.status == "failed") return true;
  if (o.status == "skipped") {
    (void)db::set_fb_group_state(lk.db, *post.groupId, std::nullopt, false, std::nullopt);
    return true;
  }
  (void)db::touch_fb_group_posted(lk.db, *post.groupId);
  (void)db::set_fb_group_state(lk.db, *post.groupId, true, true, std::nullopt);
  return true;
}

namespace {

// Writes a post's next state; false when the store refused it (a full disk).
using Store = std::function<bool()>;

// run_at is fixed when the closure is made, not when it is written. If the write succeeds only
// after a long wait, the time may have passed and the post is due at once.
Store requeue(AppState& app, const db::FbPost& post, int64_t run_at, std::string text, bool count_attempt) {
  return [&app, id = post.id, run_at, text = std::move(text), count_attempt] {
    auto lk = app.db();
    auto r = db::requeue_fb_post(lk.db, id, run_at, text, count_attempt);
    if (!r) log()->error("fb post {}: requeue: {}", id, r.error());
    return r.ok();
  };
}

Store finish(AppState& app, const db::FbPost& post, Attempt attempt) {
  // The closure owns copies of the post and the attempt and does not use them up, so it can run
  // many times; only app is held by reference and must outlive it.
  return [&app, post, attempt = std::move(attempt)] { return store_outcome(app, post, attempt); };
}

// An exception counts as a refused write, so post_task still reaches its pause and gives the
// window back.
bool try_store(const db::FbPost& post, const Store& store) {
  try {
    return store();
  } catch (const std::exception& e) {
    log()->error("fb post {}: {}", post.id, e.what());
    return false;
  }
}

// A next state the store refused (a full disk), written again while there is
// no room. The row stays "posting" meanwhile, which the loop never takes
// again; if room never comes, the next start fails it for the user to check.
runtime::Task<void> store_again(AppState& app, db::FbPost post, Store store) {
  for (int i = 0; i < kOutcomeTries; ++i) {
    // Pauses before the first try too, because post_task comes here straight after a refused
    // write.
    co_await app.clock.sleep(kOutcomePause);
    if (try_store(post, store)) {
      events::fb_posts_changed(app.shell, post.accountId);
      co_return;
    }
  }
  log()->error("fb post {}: outcome not stored; it stays posting until the next start", post.id);
}

// Steps 2 to 3 of the task: the attempt's result becomes the post's state,
// written by the step handed back.
Store settle_attempt(AppState& app, const db::FbPost& post, Attempt attempt) {
  // post.attempts counts the earlier counted tries; sat_add keeps the sum from overflowing.
  const int64_t number = sat_add(post.attempts, 1);
  if (attempt.result) {
    log()->info("fb post {} -> {} ok", post.id, post.groupName);
    return finish(app, post, std::move(attempt));
  }
  std::string text = attempt.result.error();
  // Must run before the prefix is added: with "[lần …]" in front, is_skip would no longer find the
  // marker.
  if (!attempt.unknown && is_skip(text)) {
    log()->info("fb post {} skipped: {}", post.id, text);
    return finish(app, post, std::move(attempt));
  }
  const Fail kind = attempt.result.kind();
  text = attempt_prefix(number, app.clock.now(), text);
  attempt.result = err(text, kind);
  // Comes before the needs_user test, which could queue the post again and publish it twice.
  if (attempt.unknown) {
    // Maybe in the group already: never tried again without the user.
    log()->warn("fb post {} outcome unknown, not retried: {}", post.id, text);
    desktop::notify(app, kUnknownOutcomeTitle, fmt::format("{}: {}", post.groupName, text));
    return finish(app, post, std::move(attempt));
  }
  if (needs_user(kind, text)) {
    log()->warn("fb post {} needs the user: {}", post.id, text);
    desktop::notify(app, kNeedsUserTitle, text);
    // The try is not counted, so a post waiting for the user does not use up its retries however
    // often it comes back here.
    return requeue(app, post, sat_add(app.clock.now(), kNeedsUserDelaySecs), text, false);
  }
  // With 0 or 1 tries stored the post is queued again; with 2 stored, this is number 3 and the
  // last.
  if (post.attempts > 1) {
    log()->warn("fb post {} failed for good: {}", post.id, text);
    desktop::notify(app, kFailedTitle, fmt::format("{}: {}", post.groupName, text));
    return finish(app, post, std::move(attempt));
  }
  const int64_t delay = app.random.uniform(kRetryMinSecs, kRetryMaxSecs);
  log()->warn("fb post {} failed (attempt {}), retry in {}s: {}", post.id, number, delay, text);
  return requeue(app, post, sat_add(app.clock.now(), delay), text, true);
}

}  // namespace

// The arguments are taken by value because the task outlives the loop pass that spawned it; guard
// keeps the account's window busy meanwhile.
runtime::Task<void> post_task(AppState& app, db::Account account, db::FbPost post, queue::WindowGuard guard) {
  Store store;
  std::optional<std::string> broke;
  try {
    Attempt attempt = co_await post_once(app, account, post, false);
    store = settle_attempt(app, post, std::move(attempt));
  } catch (const std::exception& e) {
    broke = e.what();
  }
  if (broke) {
    // A fault of ours: the row says so and is left for the user (the publish
    // may have been sent).
    log()->error("fb post {}: {}", post.id, *broke);
    Attempt failed_here{err(attempt_prefix(sat_add(post.attempts, 1), app.clock.now(),
                                           "Lỗi trong ứng dụng khi đăng bài: " + *broke +
                                               ". Mở nhóm kiểm tra rồi bấm Đăng ngay nếu chưa có bài")),
                        false};
    // Also fills store when settle_attempt itself threw and left it empty. The row ends as
    // "failed" and is not queued again.
    store = finish(app, post, std::move(failed_here));
  }
  // Written while the window is still held, so the row has normally left "posting" before another
  // post of this account can start.
  const bool stored = try_store(post, store);
  events::fb_posts_changed(app.shell, post.accountId);
  events::fb_groups_changed(app.shell, post.accountId);
  co_await app.clock.sleep(std::chrono::milliseconds(app.random.uniform(2000, 4999)));
  // Frees the window now; left to the end of the coroutine, it would stay busy through all the
  // pauses of store_again.
  guard = queue::WindowGuard();
  // Waits for room with the window given back.
  if (!stored) co_await store_again(app, std::move(post), std::move(store));
}

// The first write comes only after kOutcomePause, which suits an outcome that store_outcome has
// already refused once.
runtime::Task<void> store_outcome_later(AppState& app, db::FbPost post, Attempt attempt) {
  Store store = finish(app, post, std::move(attempt));
  co_await store_again(app, std::move(post), std::move(store));
}

}  // namespace facebook
