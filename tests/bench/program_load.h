#pragma once
// What the benches of the whole program share: a data folder seeded with
// accounts, jobs and contacts before the program starts on it, the memory of
// the program's processes, and small figure helpers.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/proc_tree.h"
#include "store/db.h"
#include "store/friends_schema.h"
#include "store/queries_accounts.h"
#include "store/queries_contacts.h"
#include "store/queries_jobs.h"
#include "store/schema.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

inline std::string account_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%032d", i + 1);
  return id;
}

struct Seed {
  int accounts = 1;
  int pending_jobs = 0;      // spread over the accounts, due from `jobs_from` on, one a second
  int64_t jobs_from = 0;     // Unix s
  int contacts = 0;          // spread over the accounts
};

// A data folder as the program leaves it, with the seed's rows: Zalo
// accounts, pending jobs to made-up recipients and contacts.
inline void seed_store(const fs::path& data_dir, const Seed& s) {
  fs::create_directories(data_dir);
  auto conn = db::open_file(data_dir / db::kFileName);
  must(conn.ok(), "open the seeded store");
  must(db::ensure_schema(**conn).ok() && friends::ensure_schema(**conn).ok(), "schema");
  db::Tx tx(**conn);
  const int64_t now = std::time(nullptr);
  for (int i = 0; i < s.accounts; ++i) {
    db::Account a;
    a.id = account_id(i);
    a.name = "Tài khoản " + std::to_string(i + 1);
    a.kind = "zalo";
    a.status = "new";
    a.createdAt = now - 1000 + i;
    must(db::insert_account(**conn, a).ok(), "account");
  }
  std::vector<db::Job> jobs;
  jobs.reserve(s.pending_jobs);
  for (int i = 0; i < s.pending_jobs; ++i) {
    db::Job j;
    j.id = "seed-job-" + std::to_string(i);
    j.accountId = account_id(i % s.accounts);
    j.targetId = "7" + std::to_string(100000000000LL + i);
    j.targetName = "Người nhận " + std::to_string(i);
    j.text = "Chào {name}, {ưu đãi|khuyến mãi} hôm nay";
    j.runAt = s.jobs_from + i;
    j.status = "pending";
    j.createdAt = now;
    j.batchId = "seed-batch-" + std::to_string(i / 500);
    jobs.push_back(std::move(j));
  }
  if (!jobs.empty()) must(db::insert_jobs(**conn, jobs).ok(), "jobs");
  for (int a = 0; a < s.accounts && s.contacts > 0; ++a) {
    std::vector<db::Contact> contacts;
    for (int i = a; i < s.contacts; i += s.accounts) {
      db::Contact c;
      c.accountId = account_id(a);
      c.id = "8" + std::to_string(100000000000LL + i);
      c.kind = i % 10 == 0 ? "group" : "friend";
      c.name = (i % 10 == 0 ? "Nhóm " : "Bạn ") + std::to_string(i);
      c.source = "dom";
      contacts.push_back(std::move(c));
    }
    must(db::replace_contacts(**conn, account_id(a), contacts).ok(), "contacts");
  }
  tx.commit();
}

// A process's resident memory (VmRSS) in KiB and its name; 0 once gone.
inline std::pair<long, std::string> rss_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long kib = 0;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
    if (line.rfind("VmRSS:", 0) == 0) kib = std::atol(line.c_str() + 6);
  }
  return {kib, name};
}

// The resident memory of `root` and every process below it, by pid.
inline std::map<pid_t, std::pair<long, std::string>> tree_rss(pid_t root) {
  std::map<pid_t, std::pair<long, std::string>> out;
  for (pid_t p : tree_of({root})) out[p] = rss_of(p);
  return out;
}

}  // namespace bench
