#pragma once
// The posting loop: every 5 s, one due post per Facebook account that may
// post now (not paused, outside quiet hours, under its daily cap), on a
// window it can take without waiting; and the posting state it decides by,
// which the front end reads as `fb_scheduler_info`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "bridge/app_state.h"
#include "bridge/queue.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace facebook {

using Json = nlohmann::ordered_json;

inline constexpr auto kLoopPeriod = std::chrono::seconds(5);

struct FbSchedulerInfo {
  bool paused = false;
  bool quietNow = false;
  int64_t dailyCap = 0;
  int64_t postedToday = 0;
  bool capped = false;
  int64_t queued = 0;
  std::optional<int64_t> nextRunAt;
  bool busy = false;
};
void to_json(Json& j, const FbSchedulerInfo& i);

// The caller holds the database lock (`conn`).
FbSchedulerInfo fb_info(AppState& app, SQLite::Database& conn, const std::string& account_id);
// `fb_scheduler_info`: takes the lock itself.
FbSchedulerInfo fb_scheduler_info(AppState& app, const std::string& account_id);

// The loop's decision from the same state: not paused, not quiet, under the
// cap, something queued (the caller holds the database lock).
bool may_post(AppState& app, SQLite::Database& conn, const std::string& account_id);

// The window note of a picked post.
std::string scheduled_note(const db::FbPost& post);

struct Picked {
  db::Account account;
  db::FbPost post;
  queue::WindowGuard guard;
};
// One pass under the database lock: the posts it takes, each already
// "posting" and holding its window.
std::vector<Picked> pick_due_posts(AppState& app);
// One pass: picks, announces once, starts the post tasks. The number started.
size_t fb_loop_pass(AppState& app);

// Runs until the process ends.
runtime::Task<void> fb_loop(AppState& app);

}  // namespace facebook
