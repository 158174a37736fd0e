/*
 * Creates the friend-request table and converts its rows, first from a statement into a
 * FriendRequest and then into JSON. The row reader works by position, so a query feeding it has to
 * select the columns in the order of FRIEND_REQUEST_COLS. Schema set-up reports failure through
 * its Result, while the row reader throws and leaves the catching to its caller, normally a
 * db::attempt around the query.
 */
#include "store/friends_schema.h"

#include "store/db.h"
#include "store/records_internal.h"
#include "store/schema.h"

namespace friends {

namespace {

// `phone` is not in the creation statement: ensure_schema adds it afterwards,
// so it is the last column in new and older files alike.
constexpr const char* kCreate = R"sql(
CREATE TABLE IF NOT EXISTS friend_requests (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  name TEXT NOT NULL,
  group_id TEXT NOT NULL,
  group_name TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  message TEXT,
  error TEXT,
  created_at INTEGER NOT NULL,
  sent_at INTEGER,
  recalled_at INTEGER,
  updated_at INTEGER NOT NULL,
  UNIQUE(account_id, uid)
);
CREATE INDEX IF NOT EXISTS friend_requests_account ON friend_requests(account_id, status, created_at);
)sql";

}  // namespace

Result<void> ensure_schema(SQLite::Database& conn) {
  auto created = db::attempt([&] { db::exec_batch(conn, kCreate); });
  // The column step needs the table, so a failed creation ends here with its own message.
  if (!created) return created;
  return db::ensure_column(conn, "friend_requests", "phone", "TEXT");
}

FriendRequest row_to_req(const SQLite::Statement& row) {
  FriendRequest r;
  // Positions count from 0 in FRIEND_REQUEST_COLS: id is 0 and phone is 13. A column put in the
  // middle of that list shifts every later index here.
  r.id = db::col_text(row, 0);
  r.accountId = db::col_text(row, 1);
  r.uid = db::col_text(row, 2);
  r.name = db::col_text(row, 3);
  r.groupId = db::col_text(row, 4);
  r.groupName = db::col_text(row, 5);
  r.status = db::col_text(row, 6);
  r.message = db::col_opt_text(row, 7);
  r.error = db::col_opt_text(row, 8);
  r.createdAt = db::col_int(row, 9);
  r.sentAt = db::col_opt_int(row, 10);
  r.recalledAt = db::col_opt_int(row, 11);
  r.updatedAt = db::col_int(row, 12);
  r.phone = db::col_opt_text(row, 13);
  return r;
}

void to_json(nlohmann::ordered_json& j, const FriendRequest& r) {
  using db::detail::nullable;
  // Starting from an empty object drops whatever j held before; the ordered type then keeps the
  // keys in the order assigned below.
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["accountId"] = r.accountId;
  j["uid"] = r.uid;
  j["name"] = r.name;
  j["groupId"] = r.groupId;
  j["groupName"] = r.groupName;
  j["status"] = r.status;
  j["message"] = nullable(r.message);
  j["error"] = nullable(r.error);
  j["createdAt"] = r.createdAt;
  j["sentAt"] = nullable(r.sentAt);
  j["recalledAt"] = nullable(r.recalledAt);
  j["updatedAt"] = r.updatedAt;
  j["phone"] = nullable(r.phone);
}

}  // namespace friends
