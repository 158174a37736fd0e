#pragma once
// The hosted accounts as the user sees them: adding (a new Zalo account gets
// the default templates and rules), renaming, removing (window, rows, keys,
// PIN, website data and profile folder), listing, the activity overview, and
// the readiness check that automations run before their first page call.
//
// Threads: list_accounts, rename_account and account_overview run on the UI
// thread and never wait; add_account, remove_account and ensure_account_ready
// run as tasks and hold no lock while they wait.
//
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/app_state.h"
#include "base/errors.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "bridge/readiness.h"
#include "store/records.h"

namespace accounts {

using Json = nlohmann::ordered_json;

// The answer of account_overview: the twelve counters, then the sending state
// and the contact synchronisation marker.
struct AccountOverviewOut {
  db::AccountOverview counts;
  int64_t dailyCap = 0;
  std::optional<int64_t> syncedAt;
  bool quietNow = false;
  bool paused = false;
};
void to_json(Json& j, const AccountOverviewOut& o);

// `accounts-changed` (null payload); a failure to emit is ignored.
void emit_accounts_changed(shell::Shell& sh);

// ---- commands ----
// `list_accounts`: every account, oldest first.
Result<std::vector<db::Account>> list_accounts(AppState& app);
// `add_account`: kind "zalo" (default) or "facebook" after trimming; the name
// as given, or "Tài khoản {n}" when it is absent or blank. Opens the window.
runtime::Task<Result<db::Account>> add_account(AppState& app, std::optional<std::string> name,
                                               std::optional<std::string> kind);
// `rename_account`: the name trimmed; `accounts-changed` even for an unknown id.
Result<void> rename_account(AppState& app, const std::string& id, const std::string& name);
// `remove_account`. Answers once the removal task (website data after 1 s, then the
// profile folder, up to 10 tries 500 ms apart) is started.
runtime::Task<Result<void>> remove_account(AppState& app, std::string id);
// `zalo_call`: a page method the front end asks for. One that types, clicks,
// scrolls or opens anything needs the account window: refused with
// kWindowBusyText (kFacebookWindowBusyText) while another automation holds it, holding it itself for
// the call otherwise. Methods that only read, or only draw the page's own
// overlay (a toast, the busy cover, the thread bar), run at once.
inline constexpr const char* kWindowBusyText =
    "Cửa sổ Zalo của tài khoản này đang bận (đang gửi tin hoặc xuất dữ liệu). Thử lại sau.";
// The same for a Facebook account's window (the posting loop or a group visit holds it).
inline constexpr const char* kFacebookWindowBusyText =
    "Cửa sổ Facebook của tài khoản này đang bận (đang đăng bài hoặc đọc nhóm). Thử lại sau.";
bool page_method_reads_only(std::string_view method);
// Whether the call only draws the bridge's overlay: a hook's name, or a toast
// that leaves the composer alone (clearing it types into the page).
bool page_call_draws_only(std::string_view method, const std::optional<Json>& params);
runtime::Task<Result<Json>> zalo_call(AppState& app, std::string account_id, std::string method,
                                      std::optional<Json> params, std::optional<uint64_t> timeout_ms);

// `account_overview`, under one hold of the database lock.
Result<AccountOverviewOut> account_overview(AppState& app, const std::string& account_id);

// "Tài khoản {}": the default name of the n-th account.
std::string default_name(size_t n);
// The stored kind for add_account's `kind` argument, or the failure text.
Result<std::string> account_kind(const std::optional<std::string>& kind);
// A number stored as text: optional sign, then digits only, within 64 bits.
std::optional<int64_t> parse_marker(const std::string& text);

}  // namespace accounts
