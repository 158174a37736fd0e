#pragma once
// Self-update: the background check (20 s after start, then a day after each
// check ends), the commands check_update and install_update, and the
// UpdateInfo record the front end gets with update-available.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "update/service.h"

namespace updater {

inline constexpr std::chrono::seconds kFirstCheck{20};
inline constexpr std::chrono::seconds kCheckEvery{86'400};
// How long a successful install waits for the restart before it says that the
// restart did not happen.
inline constexpr std::chrono::seconds kRestartWait{30};
// How long the front end is given to show the finished download before the
// process is replaced.
inline constexpr std::chrono::seconds kShownBeforeRestart{1};

inline constexpr const char* kNoManifestText =
    "Máy chủ chưa đăng thông tin bản mới (latest.json). Bạn đang dùng bản mới nhất hiện có.";
inline constexpr const char* kNoUpdateText = "Không có bản mới";
// A check that never reached the server; the transfer's own text follows in brackets.
inline constexpr const char* kUnreachableText =
    "Kiểm tra bản mới thất bại: không kết nối được máy chủ cập nhật, hãy kiểm tra mạng rồi thử lại";

struct UpdateInfo {
  std::string version;
  std::string current;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};
nlohmann::ordered_json to_json(const UpdateInfo& i);

// The running version in its dotted form.
std::string current_version();

// An available update (non-null), none (null) or an error text.
runtime::Task<Found> find_update(AppState& app);
UpdateInfo info(AppState& app, const Update& u);

// Starts the background check on the runtime and returns at once.
void spawn_startup_check(AppState& app);
runtime::Task<void> startup_check(AppState& app);

// Commands: the record or null; an error text, or no answer at all when the
// application restarts.
runtime::Task<Result<nlohmann::ordered_json>> check_update(AppState& app);
runtime::Task<Result<nlohmann::ordered_json>> install_update(AppState& app);

}  // namespace updater
