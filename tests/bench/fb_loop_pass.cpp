// One pass of the Facebook posting loop over a large queue: what it does under
// the database lock (the accounts, each Facebook account's posting state with
// its two counts, the due post, the window try, the "posting" mark). 20
// Facebook accounts and 50,000 queued posts, all due, plus 30 posts published
// today per account (under the default cap of 50); on a database file as the
// app opens it. Prints the
// median of several passes; between passes the picked posts go back to queued
// and their windows are released, outside the timing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bridge/app_state.h"
#include "facebook/loop.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/kv.h"
#include "store/queries_accounts.h"
#include "store/queries_facebook.h"
#include "store/schema.h"
#include "support/fake_shell.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1736062200;  // 14:30 at UTC+7
constexpr int kAccounts = 20;
constexpr int kQueued = 50'000;
constexpr int kPublishedPerAccount = 30;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::string account(int i) { return "fb-" + std::to_string(i); }

void fill(SQLite::Database& conn) {
  must(db::ensure_schema(conn).ok(), "schema");
  db::Tx tx(conn);
  for (int a = 0; a < kAccounts; ++a) {
    db::Account acc;
    acc.id = account(a);
    acc.name = acc.id;
    acc.kind = "facebook";
    acc.status = "logged_in";
    acc.createdAt = a;
    must(db::insert_account(conn, acc).ok(), "account");
  }
  const int total = kQueued + kAccounts * kPublishedPerAccount;
  for (int i = 0; i < total; ++i) {
    db::FbPost p;
    p.id = "post-" + std::to_string(i);
    p.accountId = account(i % kAccounts);
    p.groupId = "g" + std::to_string(i % 400);
    p.groupName = "Nhóm " + std::to_string(i % 400);
    p.groupUrl = "https://www.facebook.com/groups/" + std::to_string(1000 + i % 400) + "/";
    p.text = "Bánh {mới|nóng} ra lò";
    p.status = i < kQueued ? "queued" : "posted";
    p.runAt = kNow - kQueued + i;
    p.createdAt = kNow - kQueued;
    if (i >= kQueued) p.postedAt = kNow - 600;
    must(db::insert_fb_post(conn, p).ok(), "post");
  }
  tx.commit();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vireolan-bench-fb-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto opened = db::open_file(dir / db::kFileName);
    must(opened.ok(), "open");
    fill(**opened);
  }
  testing_support::FakeShell shell(dir);
  runtime::Runtime rt(1);
  runtime::VirtualClock clock(kNow * 1000);
  runtime::SeededRandom random(1);
  auto opened = db::open_file(dir / db::kFileName);
  must(opened.ok(), "reopen");
  AppState app(shell, rt, clock, random, std::move(**opened));

  std::vector<double> passes;
  size_t picked = 0;
  for (int round = 0; round < 25; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = facebook::pick_due_posts(app);
    const double ms = ms_since(t0);
    if (round >= 3) passes.push_back(ms);  // the first passes warm the page cache
    picked = got.size();
    {
      auto lk = app.db();
      for (const auto& p : got) db::execute(lk.db, "UPDATE fb_posts SET status = 'queued' WHERE id = ?1", p.post.id);
    }
  }
  // Where the time goes: the posting state of every account, then the due-post reads.
  double info_ms = 0, due_ms = 0;
  {
    auto lk = app.db();
    auto t = std::chrono::steady_clock::now();
    for (int a = 0; a < kAccounts; ++a) (void)facebook::may_post(app, lk.db, account(a));
    info_ms = ms_since(t);

    t = std::chrono::steady_clock::now();
    for (int a = 0; a < kAccounts; ++a) (void)db::next_due_fb_post(lk.db, account(a), kNow);
    due_ms = ms_since(t);
  }
  std::printf("  of which (one cold run each): posting state of %d accounts %.2f ms, due-post reads %.2f ms\n",
              kAccounts, info_ms, due_ms);
  std::sort(passes.begin(), passes.end());
  std::printf("fb loop pass: %d Facebook accounts, %d queued posts (all due), %d published today each: median %.2f ms, "
              "max %.2f ms, %zu posts picked per pass (target: <= 5 ms)\n",
              kAccounts, kQueued, kPublishedPerAccount, passes[passes.size() / 2], passes.back(), picked);
  rt.stop();
  fs::remove_all(dir);
  return 0;
}
