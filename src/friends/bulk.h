#pragma once
// Bulk recall of friend requests for one Zalo account: every invitation the
// page still lists ("zalo"), or every request the table holds as sent
// ("tool", one by one in a background task). One run at a time in the whole
// process; progress goes out as `friends-bulk`, and `friends-changed` asks
// the front end to reload the list.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/friends_schema.h"
#include "store/records.h"

namespace friends {

inline constexpr const char* kBulkBusyText = "Đang có một lượt thu hồi hàng loạt chạy, chờ xong đã";
inline constexpr const char* kNoToolSentText = "Không có lời mời nào do tool gửi đang chờ";
inline constexpr const char* kQueuedNote = "Cửa sổ Zalo đang bận, xếp hàng chờ…";
inline constexpr const char* kOpeningNote = "Đang mở Lời mời kết bạn trong cửa sổ Zalo…";
inline constexpr const char* kZaloWideNote = "Đang thu hồi mọi lời mời trên Zalo";
inline constexpr const char* kToolNote = "Đang thu hồi các lời mời kết bạn";
inline constexpr const char* kBulkCancelledText = "Đã huỷ thu hồi hàng loạt";
inline constexpr const char* kBulkRecalledText = "Thu hồi hàng loạt trên Zalo";
inline constexpr std::chrono::seconds kRecallAllLimit{900};
inline constexpr std::chrono::seconds kCancelLimit{5};
inline constexpr std::chrono::milliseconds kRecallPause{1500};

// A bulk recall of either kind runs; its cancel was asked.
extern std::atomic<bool> BULK_RUNNING;
extern std::atomic<bool> BULK_CANCEL;

struct RecallAllSummary {
  uint64_t recalled = 0;
  std::vector<std::string> names;
  bool emptyAfter = false;
};
void to_json(nlohmann::ordered_json& j, const RecallAllSummary& s);

// Takes the single-run flag for the account's run (and clears the cancel) or
// answers kBulkBusyText.
Result<void> start_bulk(const std::string& account_id);
// Asks the run under way to stop when it is the account's; whether it did.
bool cancel_bulk_of(const std::string& account_id);
void emit_bulk(AppState& app, const std::string& account_id, const std::string& kind, uint64_t done, uint64_t total,
               bool running, const std::optional<std::string>& note);

// A started run: whichever way it ends, clears the running flag, sends the
// last `friends-bulk` (running false, the note when it ended in error) and
// `friends-changed`.
class BulkRun {
 public:
  BulkRun(AppState& app, std::string account_id, std::string kind, uint64_t total);
  BulkRun(BulkRun&& o) noexcept;
  BulkRun& operator=(BulkRun&&) = delete;
  BulkRun(const BulkRun&) = delete;
  ~BulkRun();

  void progress(std::optional<std::string> note = std::nullopt);
  void fail(std::string note) { note_ = std::move(note); }
  uint64_t done = 0;

 private:
  AppState* app_;
  std::string account_id_, kind_;
  uint64_t total_;
  std::optional<std::string> note_;
  bool owns_ = true;
};

runtime::Task<Result<RecallAllSummary>> friend_recall_all_zalo(AppState& app, std::string account_id);
// The number of sent requests handed to the background recall.
runtime::Task<Result<uint64_t>> friend_recall_tool_sent(AppState& app, std::string account_id);
runtime::Task<nlohmann::ordered_json> friend_bulk_cancel(AppState& app, std::string account_id);

// The background part of friend_recall_tool_sent, with the run already started.
runtime::Task<void> recall_tool_sent(AppState& app, db::Account account, std::vector<std::string> ids, BulkRun started);

}  // namespace friends
