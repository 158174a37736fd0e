#pragma once
// Keyword auto-reply. One loop polls the inbox of every Zalo account with
// auto-reply on (its switch, or a conversation set to "on") every 5 s, finds
// conversations whose newest message is a new incoming one, picks a reply from
// the conversation's override or the account's rules, renders it, sends it
// through the page and logs the attempt. The rules and the reply log are
// managed by four commands.
//
// A message is considered once: the loop remembers the newest message time it
// has seen of each conversation, and the first read of an account after the
// start (or after the account was left out) only records what is there. A
// reply is never retried; a conversation's cooldown starts before its send.
//
// Locks: the loop holds an account's window (taken without waiting; a busy
// window is skipped until the next pass) across its page calls and pauses,
// and takes the database lock only around synchronous steps. The hidden-chat
// PIN is read outside the database lock and never logged.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace autoreply {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::milliseconds kPassPeriod{5000};
inline constexpr const char* kBusyNote = "Đang trả lời tự động";
inline constexpr std::chrono::seconds kInboxLimit{10};
inline constexpr std::chrono::seconds kSendLimit{60};
inline constexpr std::chrono::milliseconds kReplyPause{1500};
// Shortest cooldown of a conversation answered by its override.
inline constexpr int64_t kOverrideCooldown = 90;
// Log rows kept per account.
inline constexpr int64_t kLogKeep = 500;
// Characters of the incoming text kept in a log row.
inline constexpr size_t kIncomingChars = 300;
// Sender name the page gives the account's own messages.
inline constexpr const char* kOwnSender = "Bạn";

inline constexpr const char* kNoKeywordText = "Nhập ít nhất một từ khoá";
inline constexpr const char* kNoReplyText = "Nhập nội dung trả lời";
inline constexpr const char* kBadModeText = "Cách so khớp hoặc phạm vi không hợp lệ";
// Followed by the placeholder itself ("[điền STK]").
inline constexpr const char* kPlaceholderText = "Câu trả lời còn chỗ chưa điền, sửa rồi mới bật được quy tắc: ";

// One row of the page's inbox answer.
struct InboxItem {
  std::string id;
  std::string name;
  std::string kind;
  int64_t unread = 0;
  int64_t lastMsgMs = 0;
  std::string text;
  std::optional<std::string> sender;
  bool system = false;
  bool hidden = false;
};

// The answer read whole, or the reader's description of its first problem.
Result<std::vector<InboxItem>> read_inbox(const Json& answer);

// ---- text matching ----

// White space runs to one blank, ends trimmed, full Unicode lower case.
std::string norm(std::string_view text);
// Pieces between line feeds, commas and semicolons, normalised, empty ones dropped.
std::vector<std::string> keywords(std::string_view keyword_text);
// The rule answers a message of this kind with this text.
bool applies(const db::AutoReply& rule, std::string_view kind, std::string_view text);
// The normalised text is one of the page's previews of a picture, sticker, file, call ...
bool is_media_placeholder(std::string_view text);

// A reply: the source id logged as the rule id, the reply text, the cooldown.
struct Choice {
  std::string source_id;
  std::string reply;
  int64_t cooldown = 0;
  bool operator==(const Choice&) const = default;
};
// The reply an "on" override gives, or none when its template or rule is
// gone. The caller holds the database lock.
std::optional<Choice> resolve_override(SQLite::Database& conn, const db::ThreadAutoReply& ov);

// ---- the loop ----

// What the loop remembers, for its whole life only.
struct Memory {
  using Key = std::pair<std::string, std::string>;  // account id, conversation id
  std::map<Key, int64_t> last_seen;                  // newest message time considered, ms
  std::map<Key, int64_t> last_reply;                 // last reply attempt, Unix s
  std::set<std::string> seen_accounts;               // inbox read since the start or since left out
};

// Waits a period, runs a pass, and so on until the process ends.
runtime::Task<void> auto_reply_loop(AppState& app);
// One pass over the Zalo accounts, in creation order.
runtime::Task<void> run_pass(AppState& app, Memory& mem);

// The debug form of an outcome in the log line: Ok("ok") or Err("…") with
// quotes, backslashes and control characters escaped.
std::string outcome_text(const Result<Json>& outcome);

// ---- commands ----

struct RuleInput {
  std::string accountId;
  std::optional<std::string> id;
  std::string keywords;
  std::string matchMode;
  std::string scope;
  std::string reply;
  std::optional<int64_t> cooldownSecs;
  std::optional<bool> enabled;
};

// `list_auto_replies`: oldest first.
Result<std::vector<db::AutoReply>> list_auto_replies(AppState& app, const std::string& account_id);
// `save_auto_reply`: an id of the account's own rule updates it in place;
// any other id makes a new rule. An enabled rule whose reply still holds a
// placeholder ("[điền STK]") is refused: it would send it to a customer.
Result<db::AutoReply> save_auto_reply(AppState& app, const RuleInput& in);
// `delete_auto_reply`: rows deleted (0 or 1).
Result<uint64_t> delete_auto_reply(AppState& app, const std::string& id);
// `auto_reply_log`: newest first, at most the effective limit.
Result<std::vector<db::AutoReplyLog>> auto_reply_log(AppState& app, const std::string& account_id,
                                                     std::optional<int64_t> limit);
// 50 when none is given, else the limit within 1..500.
int64_t log_limit(std::optional<int64_t> limit);

}  // namespace autoreply
