#pragma once
// The friend-request table and its record. They belong to the friend-request
// automation, but live beside the store so that the store's schema and the
// account deletion can reach them without depending on that module.
#include <cstdint>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace friends {

// Whole-row column list, for SELECT and for the INSERT of friends::insert.
inline constexpr const char* FRIEND_REQUEST_COLS =
    "id, account_id, uid, name, group_id, group_name, status, message, error, created_at, sent_at, "
    "recalled_at, updated_at, phone";

struct FriendRequest {
  std::string id;
  std::string accountId;
  std::string uid;  // member's user id, or "p:" and the number
  std::string name;
  std::string groupId;    // empty for a phone request
  std::string groupName;  // empty for a phone request
  std::string status = "queued";
  std::optional<std::string> message;
  std::optional<std::string> error;
  int64_t createdAt = 0;
  std::optional<int64_t> sentAt;
  std::optional<int64_t> recalledAt;
  int64_t updatedAt = 0;
  std::optional<std::string> phone;
};

// Creates the table and its index when missing, then adds `phone`; a no-op on
// a database that has all of it.
Result<void> ensure_schema(SQLite::Database& conn);

// One row of FRIEND_REQUEST_COLS; throws db::ReadError like the store's readers.
FriendRequest row_to_req(const SQLite::Statement& row);

void to_json(nlohmann::ordered_json& j, const FriendRequest& r);

}  // namespace friends
