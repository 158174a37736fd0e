/*
 * Keeps the queue of send jobs and the batches that group them. Jobs are inserted as pending, and
 * DuePicker offers the earliest due one of each account that is not blocked; mark_pressed and
 * finish_job then record how the send went, and a retry returns the job to pending. The picker
 * only reads, apart from failing rows it cannot decode, so a job stays eligible until its status
 * or run_at is changed. Batch counts are computed from the jobs at query time, so no stored totals
 * need updating. Bulk deletions pass over running jobs.
 */
#include "store/queries_jobs.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "store/db.h"
#include "store/queries_internal.h"

namespace db {

namespace {

// Per batch: its columns, the number of jobs, one sum per status (NULL without
// jobs) and the earliest pending due time.
constexpr const char* kBatchCounts =
    "SELECT b.id, b.account_id, b.name, b.created_at, COUNT(j.id), SUM(j.status = 'pending'), "
    "SUM(j.status = 'running'), SUM(j.status = 'done'), SUM(j.status = 'failed'), SUM(j.status = 'cancelled'), "
    "MIN(CASE WHEN j.status = 'pending' THEN j.run_at END) FROM batches b LEFT JOIN jobs j ON j.batch_id = b.id";

}  // namespace

Result<void> insert_job(SQLite::Database& conn, const Job& job) { return insert_jobs(conn, {job}); }

// Prepares one statement and reuses it for each job. It opens no transaction, so jobs inserted
// before a failing one stay unless the caller has opened one. The placeholders and the bind
// indexes below must both follow the order of JOB_COLS.
Result<void> insert_jobs(SQLite::Database& conn, const std::vector<Job>& jobs) {
  return attempt([&] {
    SQLite::Statement st(conn, fmt::format("INSERT INTO jobs({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,"
                                           "?15,?16,?17,?18,?19,?20)",
                                           JOB_COLS));
    // The texts are bound without a copy (the jobs outlive each step), and the
    // image list's JSON is made once for a run of jobs with the same images.
    auto text = [&](int idx, const std::string& v) { st.bindNoCopy(idx, v); };
    // An absent value has to be bound as NULL explicitly: reset keeps earlier bindings, so
    // skipping it would store the previous job's value.
    auto opt_text = [&](int idx, const std::optional<std::string>& v) {
      if (v)
        st.bindNoCopy(idx, *v);
      else
        st.bind(idx);
    };
    auto opt_int = [&](int idx, const std::optional<int64_t>& v) {
      if (v)
        st.bind(idx, *v);
      else
        st.bind(idx);
    };
    // Points into the jobs vector, which does not change during the loop, so remembering the last
    // image list costs no copy.
    const std::vector<std::string>* images_of = nullptr;
    std::string images;
    for (const Job& j : jobs) {
      // Compares contents, not addresses: three jobs with equal lists in a row make the JSON once,
      // while lists alternating A, B, A make it three times.
      if (!images_of || *images_of != j.images) {
        images = images_to_json(j.images);
        images_of = &j.images;
      }
      st.reset();
      text(1, j.id);
      text(2, j.accountId);
      text(3, j.targetId);
      text(4, j.targetName);
      text(5, j.text);
      st.bind(6, j.runAt);
      text(7, j.status);
      opt_text(8, j.result);
      st.bind(9, j.createdAt);
      text(10, images);
      st.bind(11, static_cast<int64_t>(j.splitImages ? 1 : 0));
      opt_text(12, j.batchId);
      opt_int(13, j.sentAt);
      opt_text(14, j.viaGroupId);
      opt_text(15, j.viaGroupName);
      opt_text(16, j.sentText);
      opt_text(17, j.error);
      st.bind(18, j.attempts);
      opt_text(19, j.phone);
      opt_int(20, j.pressedAt);
      st.exec();
    }
  });
}

// An absent account or batch binds NULL, which switches that filter off; with both absent the
// newest jobs of all accounts are listed.
Result<std::vector<Job>> list_jobs(SQLite::Database& conn, const std::optional<std::string>& account_id,
                                   const std::optional<std::string>& batch_id, int64_t limit) {
  return attempt([&] {
    SQLite::Statement st(conn, fmt::format("SELECT {} FROM jobs WHERE (?1 IS NULL OR account_id = ?1) AND (?2 IS NULL "
                                           "OR batch_id = ?2) ORDER BY run_at DESC, created_at DESC LIMIT ?3",
                                           JOB_COLS));
    bind_all(st, account_id, batch_id, limit);
    return collect(st, row_to_job);
  });
}

// Builds a new picker for a single pick, so each call searches again. A caller that wants further
// accounts' jobs from the same search keeps a DuePicker and calls next repeatedly.
Result<std::optional<Job>> next_due_job(SQLite::Database& conn, int64_t now, const std::vector<std::string>& blocked,
                                        const std::vector<std::string>& phone_capped) {
  return DuePicker(conn, now, blocked, phone_capped).next();
}

DuePicker::DuePicker(SQLite::Database& conn, int64_t now, std::vector<std::string> blocked,
                     std::vector<std::string> phone_capped)
    : conn_(conn), now_(now), blocked_(std::move(blocked)), phone_capped_(std::move(phone_capped)) {}

namespace {
bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

// The account's earliest due chat job and, unless it is phone-capped (it may
// still send to contacts and groups), its earliest due phone job, each found
// through jobs_due in a few index steps. The pick by (run_at, rowid) is the job
// that a scan of every due pending job in jobs_status order would meet first.
std::optional<DuePicker::Due> DuePicker::earliest(const std::string& account) {
  // Prepared on first use and kept, since find runs it up to twice per account.
  if (!first_)
    first_.emplace(conn_,
                   "SELECT rowid, run_at FROM jobs WHERE status = 'pending' AND account_id = ?1 AND "
                   "(phone IS NULL) = ?2 AND run_at <= ?3 ORDER BY run_at, rowid LIMIT 1");
  std::optional<Due> best;
  // Chat and phone jobs are asked for separately so that the cap can drop only the phone half.
  // With a chat job due at 100 and a phone job at 90, the phone job wins, or the chat job if the
  // account is capped.
  for (bool chat : {true, false}) {
    if (!chat && listed(phone_capped_, account)) continue;
    first_->reset();
    bind_all(*first_, account, chat, now_);
    if (!first_->executeStep()) continue;
    Due found{col_int(*first_, 1), col_int(*first_, 0), account};
    if (!best || found < *best) best = std::move(found);
  }
  return best;
}

// Each open account's earliest due job, whatever the number of due jobs of
// blocked accounts: the accounts with pending jobs come from one index step each.
void DuePicker::find() {
  // Each recursive step asks for the smallest account id above the last one. With pending jobs for
  // A, B and C it yields A, B, C and then NULL, which ends the recursion and is filtered out by
  // the outer SELECT.
  SQLite::Statement accounts(conn_,
                             "WITH RECURSIVE due(id) AS (SELECT MIN(account_id) FROM jobs WHERE status = 'pending' "
                             "UNION ALL SELECT (SELECT MIN(account_id) FROM jobs WHERE status = 'pending' AND "
                             "account_id > due.id) FROM due WHERE due.id IS NOT NULL) "
                             "SELECT id FROM due WHERE id IS NOT NULL");
  while (accounts.executeStep()) {
    std::string account = col_text(accounts, 0);
    if (listed(blocked_, account)) continue;
    if (auto d = earliest(account)) due_.push_back(std::move(*d));
  }
  // Sorted latest first, so next can take the earliest entry cheaply from the back.
  std::sort(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return b < a; });
  found_ = true;
}

// Returns at most one readable job per account over the picker's life, since an account is not put
// back after its job is handed out. An empty optional means that no account has anything left.
Result<std::optional<Job>> DuePicker::next() {
  return attempt([&] {
    // The search runs on the first call only, so an account whose first job is added or falls due
    // later needs a new picker.
    if (!found_) find();
    if (!row_) row_.emplace(conn_, fmt::format("SELECT {} FROM jobs WHERE rowid = ?1", JOB_COLS));
    while (!due_.empty()) {
      Due d = std::move(due_.back());
      due_.pop_back();
      row_->reset();
      bind_all(*row_, d.rowid);
      try {
        auto job = first_row(*row_, row_to_job);
        if (job) return job;
      } catch (const std::exception& e) {
        // One row that cannot be read must not stop every account's sending:
        // it fails with the reason and the account's next due job takes its place.
        execute(conn_, "UPDATE jobs SET status = 'failed', error = ?2 WHERE rowid = ?1", d.rowid,
                fmt::format("{}: {}", kUnreadableJobText, e.what()));
      }
      // Reached when the row was unreadable or is gone. The update to 'failed' has to come first:
      // earliest looks at pending rows only and would otherwise find the same row forever.
      if (auto again = earliest(d.account)) {
        // Later than the failed row, so it goes among the rest in order.
        auto at = std::lower_bound(due_.begin(), due_.end(), *again, [](const Due& a, const Due& b) { return b < a; });
        // Keeps the latest-first order: with 300 and 200 waiting, a job due at 250 goes between
        // them and is taken after 200.
        due_.insert(at, std::move(*again));
      }
    }
    return std::optional<Job>();
  });
}

// A success ignores retry_at; a failure goes back to pending when retry_at is given and becomes
// final otherwise. pressed_at is left as it is in all three cases, which batch_failed_ids relies
// on. An unknown id gives 0.
Result<uint64_t> finish_job(SQLite::Database& conn, const std::string& id, const JobOutcome& outcome,
                            std::optional<int64_t> retry_at, int64_t now) {
  return attempt([&] {
    if (const auto* sent = std::get_if<JobSent>(&outcome)) {
      execute(conn,
              "UPDATE jobs SET status = 'done', result = ?2, sent_text = ?3, error = NULL, sent_at = ?4 WHERE id = ?1",
              id, sent->result, sent->sentText, now);
    } else if (retry_at) {
      // A retry counts as an attempt only if the failure says so: attempts 1 becomes 2 or stays 1.
      // The final failure below always adds one.
      const auto& failed = std::get<JobFailed>(outcome);
      execute(conn,
              "UPDATE jobs SET status = 'pending', run_at = ?3, attempts = attempts + ?4, result = NULL, "
              "sent_text = NULL, error = ?2 WHERE id = ?1",
              id, failed.error, *retry_at, failed.attempt ? 1 : 0);
    } else {
      execute(conn,
              "UPDATE jobs SET status = 'failed', attempts = attempts + 1, result = NULL, sent_text = NULL, "
              "error = ?2 WHERE id = ?1",
              id, std::get<JobFailed>(outcome).error);
    }
    return detail::changes(conn);
  });
}

// COALESCE keeps the first time when called again. The result is still 1 then, because the update
// counts matched rows; 0 means that the job is not running or not stored.
Result<uint64_t> mark_pressed(SQLite::Database& conn, const std::string& id, int64_t now) {
  return attempt([&] {
    execute(conn, "UPDATE jobs SET pressed_at = COALESCE(pressed_at, ?2) WHERE id = ?1 AND status = 'running'", id,
            now);
    return detail::changes(conn);
  });
}

// Respaces the jobs from start in steps of gap, in the order of their old run_at. With start 1000
// and gap 30, jobs formerly due at 50 and 20 get 1030 and 1000. All moves commit together or not
// at all.
Result<uint64_t> run_jobs_now(SQLite::Database& conn, const std::vector<std::string>& ids, int64_t start,
                              int64_t gap) {
  return attempt([&] {
    Tx tx(conn);
    struct Kept {
      std::string id;
      int64_t run_at;
      size_t given;  // position among the ids: ties keep the given order
    };
    std::vector<Kept> kept;
    {
      SQLite::Statement find(conn, "SELECT id, run_at FROM jobs WHERE id = ?1 AND status IN ('pending', 'failed', 'done')");
      for (const auto& id : ids) {
        find.reset();
        bind_all(find, id);
        // Running, cancelled and unknown ids are dropped here, so they take no time slot and are
        // not counted.
        if (find.executeStep()) kept.push_back({col_text(find, 0), col_int(find, 1), kept.size()});
      }
    }
    // std::sort does not preserve the order of equal elements, so the given position has to be
    // part of the key.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      return std::tie(a.run_at, a.given) < std::tie(b.run_at, b.given);
    });
    // Also wipes the traces of the earlier run, so a job that was done or failed starts again with
    // no attempts and no pressed_at.
    SQLite::Statement move(conn,
                           "UPDATE jobs SET run_at = ?2, status = 'pending', attempts = 0, result = NULL, "
                           "sent_text = NULL, error = NULL, pressed_at = NULL WHERE id = ?1 AND status IN ('pending', 'failed', 'done')");
    int64_t at = start;
    for (const Kept& k : kept) {
      move.reset();
      bind_all(move, k.id, at);
      move.exec();
      at += gap;
    }
    tx.commit();
    return static_cast<uint64_t>(kept.size());
  });
}

// Running jobs are skipped and not counted. An id given twice counts once, as its second deletion
// changes no row.
Result<uint64_t> delete_jobs_by_ids(SQLite::Database& conn, const std::vector<std::string>& ids) {
  return attempt([&] {
    Tx tx(conn);
    uint64_t total = 0;
    {
      SQLite::Statement del(conn, "DELETE FROM jobs WHERE id = ?1 AND status <> 'running'");
      for (const auto& id : ids) {
        del.reset();
        bind_all(del, id);
        del.exec();
        total += detail::changes(conn);
      }
    }
    tx.commit();
    return total;
  });
}

// Running jobs count as well as pending ones, and a run_at equal to limit is included.
Result<std::vector<std::string>> accounts_with_jobs_before(SQLite::Database& conn, int64_t limit) {
  return attempt([&] {
    SQLite::Statement st(
        conn, "SELECT DISTINCT account_id FROM jobs WHERE status IN ('pending', 'running') AND run_at <= ?1");
    bind_all(st, limit);
    return collect(st, [](const SQLite::Statement& row) { return col_text(row, 0); });
  });
}

Result<void> insert_batch(SQLite::Database& conn, const std::string& id, const std::string& account_id,
                          const std::string& name, int64_t created_at) {
  return attempt([&] {
    execute(conn, "INSERT INTO batches(id, account_id, name, created_at) VALUES(?1, ?2, ?3, ?4)", id, account_id,
            name, created_at);
  });
}

// The LEFT JOIN keeps a batch without jobs in the list, with a count of 0 and NULL sums; grouping
// by b.id gives one row per batch.
Result<std::vector<Batch>> list_batches(SQLite::Database& conn, const std::optional<std::string>& account_id,
                                        int64_t limit) {
  return attempt([&] {
    SQLite::Statement st(conn, fmt::format("{} WHERE (?1 IS NULL OR b.account_id = ?1) GROUP BY b.id ORDER BY "
                                           "b.created_at DESC LIMIT ?2",
                                           kBatchCounts));
    bind_all(st, account_id, limit);
    return collect(st, row_to_batch);
  });
}

Result<std::optional<Batch>> get_batch(SQLite::Database& conn, const std::string& id) {
  return attempt([&] {
    SQLite::Statement st(conn, fmt::format("{} WHERE b.id = ?1 GROUP BY b.id", kBatchCounts));
    bind_all(st, id);
    return first_row(st, row_to_batch);
  });
}

Result<std::vector<std::string>> batch_job_ids(SQLite::Database& conn, const std::string& batch_id,
                                               const std::string& status) {
  return attempt([&] {
    SQLite::Statement st(conn, "SELECT id FROM jobs WHERE batch_id = ?1 AND status = ?2 ORDER BY run_at");
    bind_all(st, batch_id, status);
    return collect(st, [](const SQLite::Statement& row) { return col_text(row, 0); });
  });
}

// Splits a batch's failed jobs by whether mark_pressed ever recorded a time for them; the two
// values of pressed together cover all of them.
Result<std::vector<std::string>> batch_failed_ids(SQLite::Database& conn, const std::string& batch_id, bool pressed) {
  return attempt([&] {
    SQLite::Statement st(conn,
                         "SELECT id FROM jobs WHERE batch_id = ?1 AND status = 'failed' AND "
                         "(pressed_at IS NOT NULL) = ?2 ORDER BY run_at");
    bind_all(st, batch_id, pressed);
    return collect(st, [](const SQLite::Statement& row) { return col_text(row, 0); });
  });
}

// Returns the number of jobs deleted, not batches: with five jobs of which one is running, the
// result is 4 and the batch stays. The transaction keeps the deletion and the emptiness check
// together.
Result<uint64_t> delete_batch(SQLite::Database& conn, const std::string& id) {
  return attempt([&] {
    Tx tx(conn);
    auto deleted = static_cast<uint64_t>(
        execute(conn, "DELETE FROM jobs WHERE batch_id = ?1 AND status <> 'running'", id));
    // A running job keeps its batch; the batch goes once it is empty.
    if (detail::count(conn, "SELECT COUNT(*) FROM jobs WHERE batch_id = ?1", id) == 0) {
      execute(conn, "DELETE FROM batches WHERE id = ?1", id);
    }
    tx.commit();
    return deleted;
  });
}

// Removes batches of any account that have no job in any status, which covers one left behind by
// delete_batch after its running job has gone. A batch inserted ahead of its jobs would match too.
Result<uint64_t> prune_empty_batches(SQLite::Database& conn) {
  return attempt([&] {
    return static_cast<uint64_t>(execute(
        conn, "DELETE FROM batches WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.batch_id = batches.id)"));
  });
}

}  // namespace db
