#pragma once
// Posts of a Facebook account: scheduling one text into many stored groups,
// the commands on one post, the direct post (and its dry run), and the
// start-up repair of posts an ended program left "posting".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace facebook {

inline constexpr int64_t kMaxImages = 10;
inline constexpr int64_t kDefaultGapSecs = 2700;
inline constexpr int64_t kDefaultJitterMin = 20;
inline constexpr int64_t kMaxJitterMin = 1440;
inline constexpr int64_t kListDefault = 200;
inline constexpr int64_t kListMax = 2000;
inline constexpr const char* kInterruptedText = "Gián đoạn khi app tắt; kiểm tra nhóm rồi bấm Đăng ngay";
inline constexpr const char* kPostingDeleteText = "Bài đang được đăng, chờ xong rồi xoá";

// The trimmed text is empty and there is no picture, or more than 10 pictures.
Result<void> check_content(const std::string& trimmed_text, size_t images);

// A post of `group` built as scheduling and the direct post create it (not stored).
db::FbPost new_post(const db::Account& account, const db::FbGroup& group, const std::string& text,
                    const std::vector<std::string>& images, int64_t run_at, const std::optional<std::string>& batch_id,
                    const std::string& status, int64_t now);

struct ScheduleRequest {
  std::string accountId;
  std::vector<std::string> groupIds;
  std::string text;
  std::vector<std::string> images;
  std::optional<int64_t> startAt, gapMin, jitterMin;
};
// `fb_schedule_posts`: one queued post per usable group, a gap (plus a random
// extra wait) apart, under one batch id; `fb-posts-changed` {accountId},
// also when a later group is not found after some posts were stored. A
// database failure stores none of them.
Result<std::vector<db::FbPost>> fb_schedule_posts(AppState& app, const ScheduleRequest& req);

// `fb_post_now`, `fb_cancel_post`: rows changed; `fb-posts-changed` {} either way.
Result<int64_t> fb_post_now(AppState& app, const std::string& id);
Result<int64_t> fb_cancel_post(AppState& app, const std::string& id);
// `fb_delete_post`: rows deleted; a post being posted is refused.
Result<int64_t> fb_delete_post(AppState& app, const std::string& id);
// `fb_list_posts`: newest first, `limit` absent 200, else 1..2000.
Result<std::vector<db::FbPost>> fb_list_posts(AppState& app, const std::string& account_id,
                                              std::optional<int64_t> limit);

struct DirectPost {
  std::string accountId;
  std::string groupId;
  std::string text;
  std::vector<std::string> images;
  bool dryRun = false;
};
// `fb_create_post`: one attempt now, waiting for the window; a dry run stores
// and emits nothing and answers the summary.
runtime::Task<Result<db::FbPost>> fb_create_post(AppState& app, DirectPost req);

// At start-up: every post still "posting" belonged to a program that ended
// mid-attempt. It may be in its group already, so it becomes "failed" for the
// user to check, never queued again. The number changed.
int64_t recover_interrupted_posts(SQLite::Database& conn);

}  // namespace facebook
