#pragma once
// The sending loop: every 3 s a pass, under the database lock, works out which
// accounts may send, takes at most one due job per other account whose window
// is free this instant, marks it "running" and starts one task for it. The
// task makes sure the account window is ready, renders the text, reads the
// images, calls the page's "sendMessage" and stores the outcome (done, pending
// again a minute or two later while tries remain, or failed), then keeps the
// window a little longer before handing it on.
//
// Locks: a pass holds the database lock and never waits; under it it only
// tries windows (the window queue's tables come after the database lock). A
// task holds its account window for its whole life and takes the database lock
// only around synchronous steps, never across a wait or a notification.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "bridge/app_state.h"
#include "base/errors.h"
#include "bridge/queue.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/queries_jobs.h"
#include "store/records.h"

namespace scheduler {

using Json = nlohmann::ordered_json;

// Delay before the first pass, and pause from the end of one pass to the next.
inline constexpr std::chrono::milliseconds kPassPeriod{3000};
// Jobs due within this many seconds (overdue ones included) keep the machine awake.
inline constexpr int64_t kKeepAwakeHorizonSecs = 600;
inline constexpr const char* kBusyNote = "Đang gửi tin nhắn theo lịch";
inline constexpr std::chrono::seconds kSendLimit{120};
inline constexpr std::chrono::seconds kSendLimitViaGroup{240};  // the page walks the group's member list
inline constexpr int64_t kRetryMinSecs = 60;
inline constexpr int64_t kRetryMaxSecs = 120;
// A job whose stored attempts exceed this is not tried again: three tries in all.
inline constexpr int64_t kLastRetryAttempts = 1;
// How long the task keeps the window after its outcome, in milliseconds.
inline constexpr int64_t kHoldMinMs = 1500;
inline constexpr int64_t kHoldMaxMs = 3999;
inline constexpr uint64_t kMaxImageBytes = 41'943'040;  // 40 MiB over all images of one send
// A stored outcome that fails is tried this many times, this far apart.
inline constexpr int kOutcomeTries = 5;
inline constexpr std::chrono::milliseconds kOutcomePause{1000};

inline constexpr const char* kDeletedAccountText = "Tài khoản của lệnh này đã bị xoá";
// The credential store could not give a hidden chat's PIN (a locked keyring):
// a failed try like any other.
inline constexpr const char* kPinUnreadableText =
    "Chưa đọc được mã ẩn từ kho mật khẩu (kho có thể đang khoá: mở khoá rồi bấm Chạy ngay): ";
inline constexpr const char* kImagesTooLargeText = "Tổng dung lượng ảnh vượt 40MB";
inline constexpr const char* kFailedTitle = "Vireolan: gửi tin lỗi";
// After the page pressed send, a failure is final: the message may have gone out.
inline constexpr const char* kCheckConversationText =
    "Đã bấm gửi nhưng chưa xác nhận được tin đã đi nên không gửi lại tự động: hãy mở hội thoại để kiểm tra";
inline constexpr const char* kBatchDoneTitle = "Vireolan: chiến dịch xong";

// A failure text holding any of these is final (case-sensitive substrings):
// deleted account, no search result, hidden chat missing or without PIN,
// member not in the group, profile without a message button, empty content,
// missing image, not logged in (also the page call's time-out text), images
// over 40 MB, no Zalo account for a phone number, invalid phone number.
inline constexpr std::array<std::string_view, 12> kFinalPhrases = {
    "đã bị xoá",          "không có kết quả tìm kiếm", "không thấy chat ẩn",
    "cần mã ẩn",          "trong nhóm",                "không có nút Nhắn tin",
    "nội dung trống",     "Không tìm thấy ảnh",        "chưa đăng nhập",
    "vượt 40MB",          "không tìm thấy tài khoản Zalo", "số điện thoại không hợp lệ",
};

// An image file as it crosses the page bridge.
struct Image {
  std::string name;  // last path component, or "photo"
  std::string mime;
  std::string b64;   // standard base64 with padding
  bool operator==(const Image&) const = default;
};
void to_json(Json& j, const Image& img);

// A job the pass took, with its account window.
struct Picked {
  db::Job job;
  queue::WindowGuard guard;
};

// ---- the loop ----

// Waits a period, runs a pass, and so on until the process ends.
runtime::Task<void> scheduler_loop(AppState& app);

// One pass: the picks under the database lock, then `jobs-changed` once when
// any job was taken and one task per job, in pick order. The number started.
size_t run_pass(AppState& app);

// The part of a pass under the database lock: blocked and phone-capped
// accounts, the keep-awake flag, and the due jobs taken (each marked "running").
std::vector<Picked> pick_jobs(AppState& app);

// The failure text of a send that failed after the press.
std::string pressed_failure(std::string_view page_text);

// One job from its readiness check to the release of its window.
runtime::Task<void> run_job(AppState& app, db::Job job, queue::WindowGuard guard);

// ---- the pieces ----

// Ids, in list order, of the accounts that are paused, in quiet hours or at
// their daily cap. The caller holds the database lock.
std::vector<std::string> blocked_accounts(SQLite::Database& conn, const std::vector<db::Account>& accounts,
                                          const runtime::Clock& clock);
// Ids of the accounts at their daily cap of sends to phone numbers.
std::vector<std::string> phone_capped_accounts(SQLite::Database& conn, const std::vector<db::Account>& accounts,
                                               const runtime::Clock& clock);

// Sets and returns the keep-awake flag: on while preventSleep is on and some
// account outside `blocked` has a pending or running job due within
// kKeepAwakeHorizonSecs. The caller holds the database lock.
bool update_keep_awake(SQLite::Database& conn, const std::vector<std::string>& blocked, const runtime::Clock& clock);

// True when the failure text holds one of kFinalPhrases.
bool is_final(std::string_view failure);
// When to try again, or nothing when the failure is final or the job has had
// its tries. Saturates instead of overflowing.
std::optional<int64_t> retry_at(const db::Job& job, std::string_view failure, int64_t now, runtime::Random& rng);

// The images in path order, or the first failure: "đọc ảnh {path}: {reason}"
// (unreadable, or not a picture by its first bytes: images::type_of) or
// kImagesTooLargeText. Each file's size is checked against the running
// total before the file is read, so an oversized list reads no more than the cap.
Result<std::vector<Image>> read_images(const std::vector<std::string>& paths);

// The parameters of "sendMessage" for a job.
Json send_params(const db::Job& job, const std::string& text, const std::vector<Image>& images, bool hidden,
                 const std::optional<std::string>& pin);

// Shows "Vireolan: chiến dịch xong" when the job's batch (of two jobs or more)
// has nothing pending or running left. Takes the database lock itself.
void notify_batch_done(AppState& app, const db::Job& job);

}  // namespace scheduler
