#pragma once
// Friend-request automation: the loop that, every 20 s, checks acceptances,
// recalls a request left unanswered too long and sends the next queued one
// within the account's daily limit and gap; the page actions it shares with
// the on-demand commands; and the greeting renderer.
//
// Locks: the loop only tries an account's window ("Đang kết bạn tự động") and
// skips a busy one; the commands wait for it. The database lock is taken only
// around the store calls, never across a page call.
//
// A crash between a page call and the write of its outcome loses nothing and
// doubles nothing: the request stays as it was stored. A send left "queued"
// is sent again by the next run, and the page then finds the invitation
// already waiting and answers "pending", which is stored as "sent" (no second
// invitation goes out). A recall left "sent" is recalled again later, and the
// page then finds nothing pending and answers "not_pending", stored as
// "recalled". No new status is needed for it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "friends/store.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace friends {

inline constexpr std::chrono::seconds kPassPeriod{20};
inline constexpr int64_t kAcceptCheckEvery = 300;  // seconds
inline constexpr std::chrono::seconds kFriendIdsLimit{20};
inline constexpr std::chrono::seconds kActionLimit{120};
inline constexpr size_t kGreetingChars = 150;

inline constexpr const char* kLoopNote = "Đang kết bạn tự động";
inline constexpr const char* kNowNote = "Đang gửi lời mời kết bạn";
inline constexpr const char* kCheckNote = "Đang kiểm tra ai đã chấp nhận kết bạn";

inline constexpr const char* kNoFriendButtonText = "Zalo không hiện nút Kết bạn";
inline constexpr const char* kNotPendingText = "Lời mời không còn chờ trên Zalo";
inline constexpr const char* kNoRecallButtonText = "Không thấy nút thu hồi";
inline constexpr const char* kRecallFailedTemplate = "thu hồi: {}";
inline constexpr const char* kAutoRecallFailedTemplate = "Không tự thu hồi được ({}). Thu hồi tay trên Zalo nếu cần.";
inline constexpr const char* kNoRequestText = "Không thấy lời mời";
inline constexpr const char* kNoAccountText = "Không tìm thấy tài khoản";

// Sample person of the greeting preview.
inline constexpr const char* kSampleName = "Nguyễn Văn A";
inline constexpr const char* kSampleGroup = "Tên nhóm";
inline constexpr const char* kUnknownSender = "Tôi";

// Account id -> Unix time at which its last acceptance check began; lives as
// long as the loop.
using LastCheck = std::map<std::string, int64_t>;

// {me} and {group} filled, then the template language with the person's
// name, white space collapsed to single blanks, at most 150 characters (a
// longer text ends in "…").
std::string render_message(std::string_view tmpl, std::string_view name, std::string_view me, std::string_view group,
                           runtime::Random& rng, const runtime::Clock& clock);
// The account's Zalo name when it has one (even empty), else its own name.
std::string sender_name(const db::Account& account);
// {groupQuery, groupId, name, uid, phone} of a request.
Json params_for(const FriendRequest& r);

// A send failure that says the page was not there to act (no window, a
// closed or reloaded view, not logged in, no answer in time): the request
// stays queued for a later try.
bool page_unreachable(Fail kind);

// ---- the loop ----

// The loop keeps its period, gap, acceptance checks and the stamps of what it
// does on `clock`: the program's own, or one a test steps pass by pass. A
// null `clock` below is the program's (app.clock).
runtime::Task<void> friend_loop(AppState& app, runtime::Clock& clock);
// One pass over the Zalo accounts, oldest first.
runtime::Task<void> run_pass(AppState& app, LastCheck& last_check, runtime::Clock* clock = nullptr);
// One account's step, its window held by the caller.
runtime::Task<void> tick_account(AppState& app, const db::Account& account, const Settings& settings,
                                 LastCheck& last_check, runtime::Clock* clock = nullptr);

// ---- page actions (the window held by the caller) ----

// Newly accepted requests after reading the page's friend ids.
runtime::Task<Result<int64_t>> refresh_accepted(AppState& app, std::string account_id,
                                                runtime::Clock* clock = nullptr);
// Marks the account's sent and queued requests whose uid is in `ids`.
Result<int64_t> mark_accepted(SQLite::Database& conn, const std::string& account_id, const std::set<std::string>& ids,
                              int64_t now);
// Sends one request and records the outcome on it.
runtime::Task<Result<void>> send_one(AppState& app, db::Account account, FriendRequest request,
                                     runtime::Clock* clock = nullptr);
// Recalls one request and records the outcome on it.
runtime::Task<Result<void>> recall_one(AppState& app, db::Account account, FriendRequest request,
                                       runtime::Clock* clock = nullptr);

// ---- on demand ----

// The outcome of an action run with the window, and whether the page was
// reached at all (the request may have changed even when it failed).
struct Attempt {
  Result<void> result;
  bool reached = false;
};
// Waits for the window, makes the page ready, then sends or recalls.
runtime::Task<Attempt> with_window(AppState& app, FriendRequest request, bool recall);

runtime::Task<Result<FriendRequest>> friend_send_now(AppState& app, std::string id);
runtime::Task<Result<FriendRequest>> friend_recall_now(AppState& app, std::string id);
runtime::Task<Result<int64_t>> friend_check_accepted(AppState& app, std::string account_id);
std::string friend_preview_message(AppState& app, const std::string& account_id, const std::string& tmpl);

}  // namespace friends
