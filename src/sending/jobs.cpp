#include "sending/jobs.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "bridge/app_state.h"
#include "shell/events.h"
#include "base/tz.h"
#include "runtime/clock.h"
#include "base/text_unicode.h"
#include "sending/images.h"
#include "store/db.h"
#include "store/queries_contacts.h"
#include "store/queries_jobs.h"

namespace jobs {

namespace {

constexpr size_t kNameChars = 40;

// Run times come from user input (a start, a gap, a round interval): far-off
// values pin to the ends of the range instead of wrapping around.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

std::optional<std::string> none_if_empty(const std::optional<std::string>& v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The first `n` code points of `s` (an invalid byte counts as one), and
// whether anything was left over.
std::pair<std::string_view, bool> first_chars(std::string_view s, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  for (size_t taken = 0; i < len && taken < n; ++taken) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    (void)c;
  }
  return {s.substr(0, static_cast<size_t>(i)), i < len};
}

// The first line that is not blank, trimmed; lines end at "\n", one "\r"
// right before it is not part of the line.
std::optional<std::string_view> first_filled_line(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) return trimmed;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// The round starts, or the error text of rounds without an interval.
Result<std::vector<int64_t>> round_starts(const NewJobs& req, int64_t now) {
  if (req.roundStarts && !req.roundStarts->empty()) return *req.roundStarts;
  const int64_t rounds = std::clamp<int64_t>(req.repeat.value_or(1), 1, kMaxRounds);
  const int64_t every = req.repeatEverySecs && *req.repeatEverySecs > 0 ? *req.repeatEverySecs : 0;
  if (rounds >= 2 && every == 0) return err("Lặp nhiều lần thì phải đặt khoảng cách giữa các lần");
  const int64_t base = req.runAt.value_or(now);
  std::vector<int64_t> starts;
  starts.reserve(static_cast<size_t>(rounds));
  for (int64_t i = 0; i < rounds; ++i) starts.push_back(sat_add(base, sat_mul(i, every)));
  return starts;
}

void ok_or_throw(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error());
}

// A big batch touches more index pages than the default page cache holds
// (random ids spread over the primary-key index): the cache would spill and
// write the same pages to the log again and again. The cache is widened for
// the one transaction and given back after it.
class WideCache {
 public:
  WideCache(SQLite::Database& conn, size_t rows) : conn_(conn) {
    if (rows < kFromRows) return;
    SQLite::Statement q(conn_, "PRAGMA cache_size");
    if (!q.executeStep()) return;
    before_ = q.getColumn(0).getInt64();
    conn_.exec("PRAGMA cache_size = -65536");
    widened_ = true;
  }
  ~WideCache() {
    if (!widened_) return;
    try {
      conn_.exec(fmt::format("PRAGMA cache_size = {}", before_));
    } catch (const std::exception&) {
    }
  }
  WideCache(const WideCache&) = delete;
  WideCache& operator=(const WideCache&) = delete;

 private:
  static constexpr size_t kFromRows = 2000;
  SQLite::Database& conn_;
  int64_t before_ = 0;
  bool widened_ = false;
};

// The batch row and its jobs, all or nothing.
Result<void> store_batch(SQLite::Database& conn, const std::string& batch_id, const std::string& account_id,
                         const std::string& name, const std::vector<db::Job>& jobs, int64_t now) {
  return db::attempt([&] {
    WideCache cache(conn, jobs.size());
    db::Tx tx(conn);
    ok_or_throw(db::insert_batch(conn, batch_id, account_id, name, now));
    ok_or_throw(db::insert_jobs(conn, jobs));
    tx.commit();
  });
}

// Runs a mutating command's body under the database lock; on success the lock
// is released before `jobs-changed` goes out.
template <class F>
auto changing(AppState& state, F&& body) {
  auto out = [&] {
    auto lk = state.db();
    return body(lk.db);
  }();
  if (out) events::jobs_changed(state.shell);
  return out;
}

// A store result with its error turned into the command's text.
template <class T>
Result<T> with_db_err(Result<T> r) {
  if (!r) return err(db_err(r.error()));
  return r;
}

Result<uint64_t> count_changes(SQLite::Database& conn, const std::string& sql, const std::string& a) {
  return with_db_err(db::attempt([&] { return static_cast<uint64_t>(db::execute(conn, sql, a)); }));
}

// After a deletion: batches left without jobs go, of every account. A failure
// here leaves the deletion standing.
void prune(SQLite::Database& conn) { (void)db::prune_empty_batches(conn); }

}  // namespace

std::string batch_name(const std::optional<std::string>& given, std::string_view text, size_t image_count,
                       int64_t created_at) {
  if (given) {
    std::string_view name = text::trim(*given);
    if (!name.empty()) return std::string(name);
  }
  const std::string stamp = tz::at(created_at).format("%d/%m %H:%M");
  if (auto line = first_filled_line(text)) {
    auto [kept, cut] = first_chars(*line, kNameChars);
    return fmt::format("{}{} · {}", kept, cut ? "…" : "", stamp);
  }
  return fmt::format("{} ảnh · {}", image_count, stamp);
}

namespace {
Result<std::vector<db::Job>> add_new_jobs(AppState& state, const NewJobs& req);
}  // namespace

Result<std::vector<db::Job>> add_jobs(AppState& state, const NewJobs& req) {
  if (!req.requestKey) return add_new_jobs(state, req);
  std::lock_guard keyed(state.add_jobs_keys_mu);
  if (auto it = state.add_jobs_keys.find(*req.requestKey); it != state.add_jobs_keys.end()) {
    auto lk = state.db();
    auto made = with_db_err(db::list_jobs(lk.db, std::nullopt, it->second, -1));
    if (made) std::sort(made->begin(), made->end(), [](const db::Job& a, const db::Job& b) { return a.id < b.id; });
    return made;
  }
  auto made = add_new_jobs(state, req);
  if (made && !made->empty() && made->front().batchId)
    state.add_jobs_keys.emplace(*req.requestKey, *made->front().batchId);
  return made;
}

namespace {

Result<std::vector<db::Job>> add_new_jobs(AppState& state, const NewJobs& req) {
  static const std::vector<std::string> kNoImages;
  const std::vector<std::string>& images = req.images ? *req.images : kNoImages;
  const bool has_text = !text::trim(req.text).empty();
  const bool split = req.splitImages.value_or(false) && !images.empty() && has_text;

  if (!has_text && images.empty()) return err("Chưa có nội dung hoặc ảnh");
  if (req.targets.empty()) return err("Chưa chọn người nhận");
  // A member listed without a user id cannot be told apart from others of
  // the same name: it must never become a send target.
  for (const auto& t : req.targets)
    if (text::trim(t.id).empty())
      return err(fmt::format("Người nhận \"{}\" không có ID Zalo nên không gửi được; hãy bỏ người này khỏi danh sách",
                             t.name));

  std::unordered_set<std::string> excluded;
  {
    auto lk = state.db();
    auto ids = db::excluded_ids(lk.db, req.accountId);
    if (!ids) return err(db_err(ids.error()));
    excluded = std::move(*ids);
  }
  std::vector<const NewJobTarget*> targets;
  targets.reserve(req.targets.size());
  for (const auto& t : req.targets)
    if (!excluded.contains(t.id)) targets.push_back(&t);
  if (targets.empty()) return err("Tất cả người nhận đã chọn đều nằm trong danh sách loại trừ");

  if (auto refused = images::refusal(images)) return err(std::move(refused->text));

  const int64_t gap = req.gapSecs ? std::max(*req.gapSecs, kMinGapSecs) : kDefaultGapSecs;
  const int64_t now = state.clock.now();
  auto starts = round_starts(req, now);
  if (!starts) return err(starts.error());

  uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(starts->size()), static_cast<uint64_t>(targets.size()), &total) ||
      total > kMaxJobs)
    return err(fmt::format("Quá nhiều lệnh ({} lượt × {} người = {}). Giới hạn {} lệnh. Hãy rút ngắn khoảng thời "
                           "gian hoặc giảm số người nhận.",
                           starts->size(), targets.size(), total, kMaxJobs));

  // Built before the lock is taken: the sending loop waits on it. Ids and
  // jitter come from bulk sources (one draw of random bytes, a generator
  // seeded from the app's own): a syscall per job would cost more than the
  // database writes.
  const std::string batch_id = runtime::uuid_hex();
  const std::string name = batch_name(req.batchName, req.text, images.size(), now);
  std::vector<std::string> ids = runtime::uuid_v4_many(static_cast<size_t>(total));
  // Handed out in ascending order, so that the rows enter the id index at its
  // end, one page after another, rather than all over it: a big batch is
  // written some 10 % faster, and the ids are as random as before.
  std::sort(ids.begin(), ids.end());
  runtime::SeededRandom jitter(static_cast<uint64_t>(
      state.random.uniform(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())));
  std::vector<db::Job> out;
  out.reserve(static_cast<size_t>(total));
  for (int64_t start : *starts) {
    int64_t t = start;
    for (const NewJobTarget* target : targets) {
      db::Job job;
      job.id = std::move(ids[out.size()]);
      job.accountId = req.accountId;
      job.targetId = target->id;
      job.targetName = target->name;
      job.text = req.text;
      job.runAt = sat_add(t, jitter.uniform(0, gap / 2));
      job.status = "pending";
      job.createdAt = now;
      job.images = images;
      job.splitImages = split;
      job.batchId = batch_id;
      job.viaGroupId = none_if_empty(target->viaGroupId);
      job.viaGroupName = none_if_empty(target->viaGroupName);
      job.phone = none_if_empty(target->phone);
      out.push_back(std::move(job));
      t = sat_add(t, gap);
    }
  }

  {
    auto lk = state.db();
    if (auto stored = store_batch(lk.db, batch_id, req.accountId, name, out, now); !stored)
      return err(db_err(stored.error()));
  }
  events::jobs_changed(state.shell);
  return out;
}

}  // namespace

// ---- job and batch commands ----

Result<std::vector<db::Job>> list_jobs(AppState& state, const std::optional<std::string>& account_id,
                                       const std::optional<std::string>& batch_id, std::optional<int64_t> limit) {
  auto lk = state.db();
  return with_db_err(db::list_jobs(lk.db, account_id, batch_id, limit.value_or(200)));
}

Result<std::vector<db::Batch>> list_batches(AppState& state, const std::optional<std::string>& account_id,
                                            std::optional<int64_t> limit) {
  auto lk = state.db();
  return with_db_err(db::list_batches(lk.db, account_id, limit.value_or(100)));
}

Result<uint64_t> cancel_job(AppState& state, const std::string& id) {
  return changing(state, [&](SQLite::Database& conn) {
    return count_changes(conn, "UPDATE jobs SET status = 'cancelled' WHERE id = ?1 AND status = 'pending'", id);
  });
}

Result<uint64_t> cancel_batch(AppState& state, const std::string& batch_id) {
  return changing(state, [&](SQLite::Database& conn) {
    return count_changes(conn, "UPDATE jobs SET status = 'cancelled' WHERE batch_id = ?1 AND status = 'pending'",
                         batch_id);
  });
}

Result<uint64_t> run_jobs_now(AppState& state, const std::vector<std::string>& ids) {
  const int64_t start = state.clock.now();
  return changing(state, [&](SQLite::Database& conn) {
    return with_db_err(db::run_jobs_now(conn, ids, start, kRescheduleGapSecs));
  });
}

Result<Retried> retry_batch(AppState& state, const std::string& batch_id, bool pressed) {
  const int64_t start = state.clock.now();
  return changing(state, [&](SQLite::Database& conn) -> Result<Retried> {
    auto ids = db::batch_failed_ids(conn, batch_id, pressed);
    if (!ids) return err(db_err(ids.error()));
    auto moved = db::run_jobs_now(conn, *ids, start, kRescheduleGapSecs);
    if (!moved) return err(db_err(moved.error()));
    Retried out{*moved, 0};
    if (!pressed) {
      auto left = db::batch_failed_ids(conn, batch_id, true);
      if (!left) return err(db_err(left.error()));
      out.maybeSent = left->size();
    }
    return out;
  });
}

Result<void> rename_batch(AppState& state, const std::string& batch_id, const std::string& name) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) return err("Tên chiến dịch không được trống");
  return changing(state, [&](SQLite::Database& conn) {
    return with_db_err(
        db::attempt([&] { db::execute(conn, "UPDATE batches SET name = ?2 WHERE id = ?1", batch_id, trimmed); }));
  });
}

Result<uint64_t> delete_job(AppState& state, const std::string& id) {
  return changing(state, [&](SQLite::Database& conn) {
    auto out = count_changes(conn, "DELETE FROM jobs WHERE id = ?1 AND status <> 'running'", id);
    if (out) prune(conn);
    return out;
  });
}

Result<uint64_t> delete_jobs(AppState& state, const std::vector<std::string>& ids) {
  return changing(state, [&](SQLite::Database& conn) {
    auto out = with_db_err(db::delete_jobs_by_ids(conn, ids));
    if (out) prune(conn);
    return out;
  });
}

Result<uint64_t> clear_jobs(AppState& state, const std::optional<std::string>& account_id,
                            const std::optional<std::string>& status) {
  return changing(state, [&](SQLite::Database& conn) {
    auto out = with_db_err(db::attempt([&] {
      return static_cast<uint64_t>(db::execute(conn,
                                               "DELETE FROM jobs WHERE status <> 'running' AND (?1 IS NULL OR "
                                               "account_id = ?1) AND (?2 IS NULL OR status = ?2)",
                                               account_id, status));
    }));
    if (out) prune(conn);
    return out;
  });
}

Result<uint64_t> delete_batch(AppState& state, const std::string& batch_id) {
  return changing(state, [&](SQLite::Database& conn) { return with_db_err(db::delete_batch(conn, batch_id)); });
}

}  // namespace jobs
