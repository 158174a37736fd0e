#pragma once
// Jobs and batches as the front end manages them: bulk creation of one batch
// with one pending job per round and recipient, and the commands that list,
// cancel, reschedule, rename and delete them.
//
// Every function takes the database lock itself (the caller must not hold it)
// and never waits for a page or a timer. A job that is "running" belongs to
// its send task: no statement here changes or deletes it, each one carries a
// status condition that leaves it out. Failures are user texts; database
// failures read "db: " followed by the database's message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "store/records.h"

struct AppState;

namespace jobs {

// One recipient as the caller gives it. `id` is the page's contact or group
// id, "h:" and a name for a hidden conversation, "p:" and a number for a phone.
struct NewJobTarget {
  std::string id;
  std::string name;
  std::optional<std::string> viaGroupId;  // recipient taken from this group's member list
  std::optional<std::string> viaGroupName;
  std::optional<std::string> phone;
};

// What add_jobs takes; an absent optional means its default.
struct NewJobs {
  std::string accountId;
  std::vector<NewJobTarget> targets;  // in sending order
  std::string text;                   // stored as given, rendered only when sent
  std::optional<int64_t> runAt;       // start of the first round; default now
  std::optional<int64_t> gapSecs;     // between recipients of a round; default 8, at least 2
  std::optional<std::vector<std::string>> images;  // image file paths
  std::optional<int64_t> repeat;                   // rounds, 1..1000
  std::optional<int64_t> repeatEverySecs;          // between round starts
  std::optional<std::vector<int64_t>> roundStarts;  // when not empty: the round starts, verbatim
  std::optional<bool> splitImages;
  std::optional<std::string> batchName;  // default: built from the text's first line
  // Made by the caller for one press: a second call with a key already served
  // answers the first call's jobs and writes nothing.
  std::optional<std::string> requestKey;
};

inline constexpr int64_t kDefaultGapSecs = 8;
inline constexpr int64_t kMinGapSecs = 2;
inline constexpr int64_t kMaxRounds = 1000;
inline constexpr uint64_t kMaxJobs = 20000;
// Gap of run_jobs_now and retry_batch.
inline constexpr int64_t kRescheduleGapSecs = 8;

// Stores one batch and its pending jobs in one transaction (all or nothing),
// emits `jobs-changed` and answers the jobs in creation order: round by round,
// recipients in order. Excluded contacts are dropped; image paths must name
// existing files (they are not read here). Times saturate instead of overflowing.
// A request key already served this run answers that batch's jobs as they are
// now, by id (their creation order), and emits nothing.
Result<std::vector<db::Job>> add_jobs(AppState& state, const NewJobs& req);

// The automatic batch name: the given name trimmed when not blank, else the
// text's first non-blank line (40 characters at most, "…" when cut) or the
// image count, then " · " and the creation time at UTC+7 as "%d/%m %H:%M".
std::string batch_name(const std::optional<std::string>& given, std::string_view text, size_t image_count,
                       int64_t created_at);

// ---- job and batch commands ----

// Latest run time first, ties latest creation first; limit 200 by default, a
// negative limit means none.
Result<std::vector<db::Job>> list_jobs(AppState& state, const std::optional<std::string>& account_id,
                                       const std::optional<std::string>& batch_id, std::optional<int64_t> limit);
// Newest first with their counts; limit 100 by default.
Result<std::vector<db::Batch>> list_batches(AppState& state, const std::optional<std::string>& account_id,
                                            std::optional<int64_t> limit);

// The rest emit `jobs-changed` when they succeed, whatever their count.

// A pending job becomes "cancelled"; 0 or 1.
Result<uint64_t> cancel_job(AppState& state, const std::string& id);
// Every pending job of the batch becomes "cancelled"; the number changed.
Result<uint64_t> cancel_batch(AppState& state, const std::string& batch_id);
// Pending, failed and done jobs among `ids` go back to pending from now, 8 s
// apart in their old order, with their tries and outcome cleared.
Result<uint64_t> run_jobs_now(AppState& state, const std::vector<std::string>& ids);
// What a batch retry moved, and the failed jobs it left out because their
// send was pressed: they may have gone out.
struct Retried {
  uint64_t retried = 0;
  uint64_t maybeSent = 0;
};
// The batch's failed jobs that were never pressed, rescheduled the same way;
// with `pressed` only the ones that were (the user's own choice to send them
// again).
Result<Retried> retry_batch(AppState& state, const std::string& batch_id, bool pressed = false);
// "Tên chiến dịch không được trống" for a blank name (nothing emitted).
Result<void> rename_batch(AppState& state, const std::string& batch_id, const std::string& name);
// Deletions leave running jobs; the first three then prune every empty batch.
Result<uint64_t> delete_job(AppState& state, const std::string& id);
Result<uint64_t> delete_jobs(AppState& state, const std::vector<std::string>& ids);
Result<uint64_t> clear_jobs(AppState& state, const std::optional<std::string>& account_id,
                            const std::optional<std::string>& status);
// The batch's jobs, and the batch row once no job of it is left.
Result<uint64_t> delete_batch(AppState& state, const std::string& batch_id);

}  // namespace jobs
