#pragma once
// Queries over jobs and batches: bulk creation, the sending loop's pick of the
// next due job and its outcome, moving, deleting and listing for the front end.
//
// Every function takes the connection from a caller that holds the database
// lock; a failure is the database's own message (commands add "db: ").
// insert_batch, insert_job and insert_jobs open no transaction of their own:
// bulk creation wraps them in one db::Tx so that a batch lands whole or not at all.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/errors.h"
#include "store/records.h"

namespace db {

// --- jobs ---

// Writes every field of the job (JOB_COLS).
Result<void> insert_job(SQLite::Database& conn, const Job& job);
// The same for many jobs with one prepared statement; stops at the first failure.
Result<void> insert_jobs(SQLite::Database& conn, const std::vector<Job>& jobs);

// Jobs of an account and/or a batch (absent: any), latest due time first, ties
// by latest creation, at most `limit`.
Result<std::vector<Job>> list_jobs(SQLite::Database& conn, const std::optional<std::string>& account_id,
                                   const std::optional<std::string>& batch_id, int64_t limit);

inline constexpr const char* kUnreadableJobText = "Lệnh hỏng, không đọc được";

// The earliest due pending job (run_at <= now) whose account is not blocked and
// that is not a phone job of a phone-capped account; nothing when there is none.
// Blocked accounts are left out before any of their jobs is looked at, so
// however many of them are due first, another account's due job is found.
// A due row that cannot be read becomes "failed" with kUnreadableJobText and
// the reason, and the search goes on.
Result<std::optional<Job>> next_due_job(SQLite::Database& conn, int64_t now, const std::vector<std::string>& blocked,
                                        const std::vector<std::string>& phone_capped);

// The jobs that next_due_job would give one call after another, when each
// given job's account joins `blocked` before the next call: at most one job
// per account, earliest first. Every account is looked at once, with
// statements prepared once, instead of all of them again for each job. The
// caller holds the database lock for the picker's whole life.
class DuePicker {
 public:
  DuePicker(SQLite::Database& conn, int64_t now, std::vector<std::string> blocked,
            std::vector<std::string> phone_capped);
  // The next job, or nothing when none is left.
  Result<std::optional<Job>> next();

 private:
  struct Due {
    int64_t run_at;
    int64_t rowid;
    std::string account;
    auto operator<=>(const Due&) const = default;
  };
  void find();
  std::optional<Due> earliest(const std::string& account);

  SQLite::Database& conn_;
  int64_t now_;
  std::vector<std::string> blocked_;
  std::vector<std::string> phone_capped_;
  std::optional<SQLite::Statement> first_;
  std::optional<SQLite::Statement> row_;
  std::vector<Due> due_;  // still to give, latest first
  bool found_ = false;
};

// A send's outcome: the page's answer (JSON text) and the rendered text when it
// was stored, or the failure text.
struct JobSent {
  std::string result;
  std::optional<std::string> sentText;
};
struct JobFailed {
  std::string error;
  // False for a failure before anything reached the page that says nothing
  // about the job (the credential store could not be read): it is tried again
  // without counting as an attempt.
  bool attempt = true;
};
using JobOutcome = std::variant<JobSent, JobFailed>;

// Stores an outcome whatever the job's status: done; or, for a failure, pending
// again at `retry_at` or failed, one attempt more (none for a failure that is
// no attempt); a send is stamped `now`.
// Rows changed.
Result<uint64_t> finish_job(SQLite::Database& conn, const std::string& id, const JobOutcome& outcome,
                            std::optional<int64_t> retry_at, int64_t now);

// The durable mark of a send about to be pressed: set on the job while it is
// running (kept from an earlier press of the same run). Rows changed: 0 when
// the job is no longer running or gone.
Result<uint64_t> mark_pressed(SQLite::Database& conn, const std::string& id, int64_t now);

// Reschedules the pending, failed and done jobs among `ids` in their stored
// order (ties keep the given order): start, start + gap, ... with attempts,
// result, rendered text, error and press mark cleared. All or nothing; jobs rescheduled.
Result<uint64_t> run_jobs_now(SQLite::Database& conn, const std::vector<std::string>& ids, int64_t start,
                              int64_t gap);

// Deletes the given jobs except running ones. All or nothing; rows deleted.
Result<uint64_t> delete_jobs_by_ids(SQLite::Database& conn, const std::vector<std::string>& ids);

// Accounts with pending or running jobs due at or before `limit` (no order).
Result<std::vector<std::string>> accounts_with_jobs_before(SQLite::Database& conn, int64_t limit);

// --- batches ---

// A new batch created at `created_at`.
Result<void> insert_batch(SQLite::Database& conn, const std::string& id, const std::string& account_id,
                          const std::string& name, int64_t created_at);
// Batches with their counts, newest first, of one account or of all.
Result<std::vector<Batch>> list_batches(SQLite::Database& conn, const std::optional<std::string>& account_id,
                                        int64_t limit);
Result<std::optional<Batch>> get_batch(SQLite::Database& conn, const std::string& id);
// Ids of the batch's jobs in `status`, earliest due first.
Result<std::vector<std::string>> batch_job_ids(SQLite::Database& conn, const std::string& batch_id,
                                               const std::string& status);
// Ids of the batch's failed jobs whose send was let press (`pressed`: they may
// have gone out) or never was, earliest due first.
Result<std::vector<std::string>> batch_failed_ids(SQLite::Database& conn, const std::string& batch_id, bool pressed);
// Deletes the batch's jobs except running ones, and the batch once it has no
// job left. All or nothing; jobs deleted.
Result<uint64_t> delete_batch(SQLite::Database& conn, const std::string& id);
// Deletes every batch without jobs; batches deleted.
Result<uint64_t> prune_empty_batches(SQLite::Database& conn);

}  // namespace db
