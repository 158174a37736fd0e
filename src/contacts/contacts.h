#pragma once
// Each Zalo account's stored contact list kept in step with its page: the
// synchronisation (every friend, group and conversation the page lists, the
// hidden ones through the account's PIN, then the conversation list in the
// same hold of the window), the conversation refresh, the automatic first
// synchronisation after a login, and the user's tags and exclusions.
//
// Locks: a synchronisation or refresh holds the account window (window queue)
// across its page calls and store updates, and takes the database lock only
// around synchronous steps inside it, never across a page call or a wait. The
// PIN is read from the credential store outside the database lock and goes
// into the page call only: never into a log line, an error text or the store.
// The three synchronous commands never take the window.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace contacts {

using Json = nlohmann::ordered_json;

inline constexpr const char* kSyncNote = "Đang đồng bộ danh bạ từ Zalo";
inline constexpr const char* kRefreshNote = "Đang đọc danh sách hội thoại";
inline constexpr const char* kTagText = "Tên nhãn phải từ 1 đến 40 ký tự";
inline constexpr std::chrono::seconds kContactsLimit{180};
inline constexpr std::chrono::seconds kThreadsLimit{60};
inline constexpr std::chrono::seconds kAutoSyncDelay{5};
inline constexpr size_t kMaxTagChars = 40;

// Key of the marker of the account's last successful replacement (Unix seconds).
std::string marker_key(const std::string& account_id);

// One element of the page's "contacts" answer.
struct RawContact {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> avatar;
  std::optional<std::string> source;
  bool hidden = false;
  std::optional<Json> raw;
};

// One element of the page's "threads" answer.
struct RawThread {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> avatar;
  bool pinned = false;
  int64_t unread = 0;
  std::optional<int64_t> lastMsgAt;
};

// The answers read whole, or "parse contacts: …" / "parse threads: …".
Result<std::vector<RawContact>> read_contacts(const Json& answer);
Result<std::vector<RawThread>> read_threads(const Json& answer);

// A page record as the store keeps it: not pinned, no unread, no last message
// time, not excluded (the store carries exclusions over), no tags.
db::Contact to_contact(const std::string& account_id, RawContact raw);
db::ThreadInfo to_thread(RawThread raw);

// ---- page tasks (on the runtime, never on the UI thread) ----

// Waits for the window, reads the contacts, replaces the stored list, writes
// the marker and refreshes the conversation list; the account's contacts
// afterwards. An empty page answer never replaces a non-empty stored list.
runtime::Task<Result<std::vector<db::Contact>>> sync_contacts_inner(AppState& app, std::string account_id);
// `sync_contacts`: the synchronisation; emits nothing.
runtime::Task<Result<std::vector<db::Contact>>> sync_contacts(AppState& app, std::string account_id);
// Reads the page's conversation list into the store; the number applied. The
// caller holds the account window.
runtime::Task<Result<uint64_t>> refresh_threads_inner(AppState& app, std::string account_id);
// `refresh_threads`: waits for the window, refreshes, answers the contacts.
runtime::Task<Result<std::vector<db::Contact>>> refresh_threads(AppState& app, std::string account_id);

// The automatic first synchronisation: 5 s, then the synchronisation unless
// one succeeded meanwhile; logs, and emits `contacts-changed` on success.
runtime::Task<void> auto_sync(AppState& app, std::string account_id);
// Starts auto_sync as a task unless one is already under way for the account.
// True when it started one.
bool start_auto_sync(AppState& app, const std::string& account_id);

// ---- synchronous commands ----

// `list_contacts`: of one kind when given (an empty kind matches nothing).
Result<std::vector<db::Contact>> list_contacts(AppState& app, const std::string& account_id,
                                               const std::optional<std::string>& kind);
// `set_contacts_tag`: the tag trimmed, 1 to 40 characters without U+001F;
// the number of tag rows added or removed.
Result<uint64_t> set_contacts_tag(AppState& app, const std::string& account_id, const std::vector<std::string>& ids,
                                  const std::string& tag, bool add);
// `set_contacts_excluded`: the number of contact rows the update matched.
Result<uint64_t> set_contacts_excluded(AppState& app, const std::string& account_id,
                                       const std::vector<std::string>& ids, bool excluded);

// The trimmed tag, or kTagText.
Result<std::string> check_tag(const std::string& tag);

}  // namespace contacts
