#include "app/accounts.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/config.h"
#include "shell/events.h"
#include "app/log.h"
#include "base/tz.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "export/export_shared.h"
#include "friends/bulk.h"
#include "settings/settings.h"
#include "sending/scheduler_limits.h"
#include "base/text_unicode.h"
#include "store/db.h"
#include "store/kv.h"
#include "store/queries_accounts.h"
#include "store/seeds.h"

namespace accounts {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kFolderTries = 10;
constexpr std::chrono::milliseconds kFolderPause{500};
constexpr std::chrono::milliseconds kStoreDelay{1000};
constexpr std::chrono::seconds kCancelTaskLimit{5};

// One task, in order: the website data once the closed view has let go of it,
// then the profile folder that held it, which may still be in use a moment longer.
runtime::Task<void> remove_files_later(AppState& app, fs::path dir) {
  co_await app.clock.sleep(kStoreDelay);
  auto job = [&app, dir] { return app.shell.remove_data_store(dir); };
  Result<void> r = co_await shell::on_ui(app.shell, job);
  if (!r) log()->warn("remove data store: {}", r.error());
  for (int attempt = 1; attempt <= kFolderTries; ++attempt) {
    if (attempt > 1) co_await app.clock.sleep(kFolderPause);
    std::error_code ec;
    auto st = fs::symlink_status(dir, ec);
    if (ec || !fs::exists(st)) co_return;  // gone already
    fs::remove_all(dir, ec);
    if (!ec) co_return;
  }
  log()->warn("could not remove profile dir {}", dir.string());
}

}  // namespace

void to_json(Json& j, const AccountOverviewOut& o) {
  j = Json::object();
  db::write_overview(j, o.counts);
  j["dailyCap"] = o.dailyCap;
  j["syncedAt"] = o.syncedAt ? Json(*o.syncedAt) : Json(nullptr);
  j["quietNow"] = o.quietNow;
  j["paused"] = o.paused;
}

void emit_accounts_changed(shell::Shell& sh) { events::accounts_changed(sh); }

std::string default_name(size_t n) { return fmt::format("Tài khoản {}", n); }

Result<std::string> account_kind(const std::optional<std::string>& kind) {
  if (!kind) return std::string("zalo");
  std::string k(text::trim(*kind));
  if (k.empty() || k == "zalo") return std::string("zalo");
  if (k == "facebook") return k;
  return err(fmt::format("Loại tài khoản không hợp lệ: {}", k));
}

std::optional<int64_t> parse_marker(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated negatively so the most negative value fits.
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n)) return std::nullopt;
  }
  if (negative) return n;
  if (n == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -n;
}

// ---- commands ----

Result<std::vector<db::Account>> list_accounts(AppState& app) {
  auto l = app.db();
  auto listed = db::list_accounts(l.db);
  if (!listed) return err(db_err(listed.error()));
  return std::move(*listed);
}

runtime::Task<Result<db::Account>> add_account(AppState& app, std::optional<std::string> name,
                                               std::optional<std::string> kind_arg) {
  auto kind = account_kind(kind_arg);
  if (!kind) co_return err(kind.error());

  db::Account account;
  {
    auto l = app.db();
    auto listed = db::list_accounts(l.db);
    if (!listed) co_return err(db_err(listed.error()));
    account.id = runtime::uuid_hex();
    // A given name is stored as typed; a default one may repeat an existing name.
    const bool named = name && !text::trim(*name).empty();
    account.name = named ? *name : default_name(listed->size() + 1);
    account.kind = *kind;
    account.status = "new";
    account.createdAt = app.clock.now();
    if (auto r = db::insert_account(l.db, account); !r) co_return err(db_err(r.error()));
    if (account.is_zalo()) {
      // The account is usable without its defaults.
      if (auto r = db::seed_templates(l.db, account.id, db::default_templates()); !r)
        log()->warn("seed templates: {}", r.error());
      if (auto r = db::seed_auto_replies(l.db, account.id, db::default_auto_replies()); !r)
        log()->warn("seed auto replies: {}", r.error());
    }
  }
  emit_accounts_changed(app.shell);

  auto opened = co_await bridge::open_account_window(app, account);
  if (!opened) co_return err(opened.error());
  co_return account;
}

Result<void> rename_account(AppState& app, const std::string& id, const std::string& name) {
  const std::string trimmed(text::trim(name));
  {
    auto l = app.db();
    auto r = db::attempt([&] { return db::execute(l.db, "UPDATE accounts SET name = ?1 WHERE id = ?2", trimmed, id); });
    if (!r) return err(db_err(r.error()));
  }
  emit_accounts_changed(app.shell);
  return {};
}

runtime::Task<Result<void>> remove_account(AppState& app, std::string id) {
  // Work of the account that may hold its window for many minutes (an
  // export, a member list, a bulk recall) is cancelled, and the task its page
  // runs stopped, so the window comes free in seconds. A send is not: the
  // page's cancel leaves sending alone.
  exporter::cancel_export_of(app, id);
  friends::cancel_bulk_of(id);
  if (app.queue.is_busy(id)) (void)co_await app.bridge.call(id, "cancelTask", nullptr, kCancelTaskLimit);
  // The window first: a send under way ends (its outcome stored) before the
  // account goes, and nothing else starts on it meanwhile.
  queue::WindowGuard window = co_await app.queue.acquire(id, "Xoá tài khoản");
  auto forgotten = co_await bridge::forget_account_window(app, id, [&app, &id]() -> Result<void> {
    auto l = app.db();
    if (auto r = db::delete_account(l.db, id); !r) return err(db_err(r.error()));
    return {};
  });
  if (!forgotten) co_return forgotten;
  // A missing entry or a failed delete changes nothing else. The credential
  // store may block: never on a worker thread.
  (void)co_await runtime::on_own_thread([&app, id] { return settings::delete_pin(app, id); });
  emit_accounts_changed(app.shell);

  // Only an id that is one plain path component names a folder of its own.
  auto dir = bridge::account_data_dir(app.shell, id);
  if (dir) {
    app.rt.spawn(remove_files_later(app, *dir), "remove account files");
  }
  co_return Result<void>();
}

bool page_method_reads_only(std::string_view method) {
  static constexpr std::string_view kReading[] = {"ping", "status", "inbox",  "friendIds", "fetchBlob",
                                                  "cancelTask", "wsLog", "netLog", "discover", "dump"};
  for (auto m : kReading)
    if (m == method) return true;
  return false;
}

bool page_call_draws_only(std::string_view method, const std::optional<Json>& params) {
  using bridge::Hook;
  for (Hook h : {Hook::SetQuickReplies, Hook::SetBusy, Hook::SetThreadInfo, Hook::RefreshThread})
    if (bridge::hook_name(h) == method) return true;
  if (method != bridge::hook_name(Hook::Toast)) return false;
  if (!params || !params->is_object()) return true;
  auto clear = params->find("clearComposer");
  return clear == params->end() || clear->is_null() || *clear == false;
}

runtime::Task<Result<Json>> zalo_call(AppState& app, std::string account_id, std::string method,
                                      std::optional<Json> params, std::optional<uint64_t> timeout_ms) {
  std::optional<queue::WindowGuard> guard;
  if (!page_method_reads_only(method) && !page_call_draws_only(method, params)) {
    guard = app.queue.try_acquire(account_id, "Lệnh từ giao diện: " + method);
    if (!guard) {
      auto l = app.db();
      auto a = db::get_account(l.db, account_id);
      co_return err(a && *a && (*a)->kind == "facebook" ? kFacebookWindowBusyText : kWindowBusyText);
    }
  }
  co_return co_await bridge::zalo_call(app.bridge, std::move(account_id), std::move(method), std::move(params),
                                       timeout_ms);
}

Result<AccountOverviewOut> account_overview(AppState& app, const std::string& account_id) {
  AccountOverviewOut out;
  auto l = app.db();
  const int64_t now = app.clock.now();
  auto counts = db::account_overview(l.db, account_id, tz::midnight_ts_at(now), now - 604800);
  if (!counts) return err(db_err(counts.error()));
  out.counts = std::move(*counts);
  scheduler::SchedulerInfo info = scheduler::scheduler_info_of(l.db, account_id, app.clock);
  out.dailyCap = info.dailyCap;
  out.quietNow = info.quietNow;
  out.paused = info.paused;
  auto marker = db::kv_get(l.db, db::account_key(db::kContactsSynced, account_id));
  if (marker && marker->has_value()) out.syncedAt = parse_marker(**marker);
  return out;
}

}  // namespace accounts
