#pragma once
// The friend-request queue (table friend_requests, created by the store's
// friends_schema) and the per-account friend-request settings kept in the
// key-value table under "fr_<name>:<account id>", with the five synchronous
// commands of the friend-request screen.
//
// Every query takes the connection from a caller that holds the database
// lock and hands back the database's own message on failure; a lookup that
// finds nothing is an empty optional, not an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "store/friends_schema.h"

namespace friends {

using Json = nlohmann::ordered_json;

// The closed set of stored statuses ("skipped" is written by nothing, but
// requeue accepts it and the front end has a label for it).
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kSent = "sent";
inline constexpr const char* kAccepted = "accepted";
inline constexpr const char* kRecalled = "recalled";
inline constexpr const char* kFailed = "failed";

inline constexpr const char* kDefaultMessage =
    "Xin chào {name}, mình là {me}. Mình biết bạn qua nhóm {group}. Kết bạn với mình nhé!";
inline constexpr const char* kDefaultPhoneMessage =
    "Xin chào {name}, mình là {me}. Mình tìm thấy bạn qua số điện thoại. Kết bạn với mình nhé!";

struct Bounds {
  int64_t lo, hi;
  int64_t clamp(int64_t v) const { return v < lo ? lo : v > hi ? hi : v; }
};
inline constexpr Bounds kPerDay{1, 200};
inline constexpr Bounds kGapSecs{20, 3600};
inline constexpr Bounds kRecallDays{0, 365};

struct Settings {
  bool enabled = false;
  bool autoRecall = false;
  int64_t perDay = 20;
  int64_t gapSecs = 90;
  int64_t recallDays = 7;
  std::string message = kDefaultMessage;
  std::string phoneMessage = kDefaultPhoneMessage;
  bool operator==(const Settings&) const = default;
};

void to_json(Json& j, const Settings& s);

std::string default_phone_message();

// A stored integer: an optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> parse_stored_int(std::string_view text);

// ---- queries ----

Result<std::optional<FriendRequest>> get(SQLite::Database& conn, const std::string& id);
// Every status, oldest first; rows of one import in insertion order.
Result<std::vector<FriendRequest>> list(SQLite::Database& conn, const std::string& account_id);
// The oldest queued request; phone requests only when `phone_allowed`.
Result<std::optional<FriendRequest>> next_queued(SQLite::Database& conn, const std::string& account_id,
                                                 bool phone_allowed);
// The sent request with the earliest sent time strictly before `cutoff`.
Result<std::optional<FriendRequest>> stale_sent(SQLite::Database& conn, const std::string& account_id,
                                                int64_t cutoff);
Result<std::optional<int64_t>> last_sent_at(SQLite::Database& conn, const std::string& account_id);
// Rows of any status whose sent time is at or after `since`.
Result<int64_t> count_sent_since(SQLite::Database& conn, const std::string& account_id, int64_t since);
Result<int64_t> count_phone_sent_since(SQLite::Database& conn, const std::string& account_id, int64_t since);
// False when the account already has the person (or the id is taken); the
// existing row stays as it is.
Result<bool> insert(SQLite::Database& conn, const FriendRequest& r);
// Sets status and error (none clears it) and stamps updated_at; entering
// "sent" stamps sent_at, entering "recalled" stamps recalled_at. Rows changed.
Result<int64_t> set_status(SQLite::Database& conn, const std::string& id, const std::string& status,
                           const std::optional<std::string>& error, int64_t now);
// Only the error and updated_at: the status stays as it is.
Result<int64_t> set_error(SQLite::Database& conn, const std::string& id, const std::string& error, int64_t now);

// ---- settings ----

// Stored values or defaults, numbers brought into bounds; never fails.
Settings settings_of(SQLite::Database& conn, const std::string& account_id);
// Writes all seven keys in order; stops at the first failing write.
Result<void> save_settings(SQLite::Database& conn, const std::string& account_id, const Settings& s);

// ---- commands ----

Result<std::vector<FriendRequest>> friend_list(AppState& app, const std::string& account_id);
Result<int64_t> friend_delete(AppState& app, const std::vector<std::string>& ids);
Result<int64_t> friend_requeue(AppState& app, const std::vector<std::string>& ids);
Settings friend_settings(AppState& app, const std::string& account_id);
Result<Settings> friend_save_settings(AppState& app, const std::string& account_id, const Settings& s);

}  // namespace friends
