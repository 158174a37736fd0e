#pragma once
// The waits before any Facebook page work: the account window open on a
// logged-in, loaded page (ensure_ready), the page acting as a given profile
// (switch_profile), and a given address loaded (go_to). Each polls the bridge
// script's "status" and ends with the last status object or one text for the
// user. The caller holds the account window throughout; none of these takes
// or releases it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace facebook {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline constexpr const char* kCheckpointReadyText =
    "Facebook yêu cầu xác minh tài khoản: mở tab Facebook và làm theo hướng dẫn";
inline constexpr const char* kLoginReadyText = "Tài khoản chưa đăng nhập Facebook: mở tab Facebook và đăng nhập";
// A page that says the account is temporarily blocked: only the user can
// wait it out, so no post is tried into it (the text asks for the user).
inline constexpr const char* kBlockedReadyText =
    "Tài khoản Facebook đang bị chặn tạm thời: mở tab Facebook xem thông báo, chờ hết hạn rồi bấm Đăng ngay";
inline constexpr const char* kNoStatusYetText = "chưa hỏi được trạng thái";
inline constexpr const char* kCheckpointGotoText = "Facebook yêu cầu xác minh tài khoản";
inline constexpr const char* kLoggedOutGotoText =
    "Facebook đã đăng xuất tài khoản này, cần đăng nhập lại trong tab Facebook";

inline constexpr auto kReadyWait = 45s;
inline constexpr auto kReadyPause = 800ms;
inline constexpr auto kStatusLimit = 3s;
inline constexpr auto kSwitchLimit = 20s;
inline constexpr auto kAlreadyStatusLimit = 5s;
inline constexpr auto kSwitchWait = 60s;
inline constexpr auto kSwitchPause = 800ms;
inline constexpr auto kSwitchSettle = 1200ms;
inline constexpr auto kNavigateLimit = 5s;
inline constexpr auto kGotoWait = 60s;
inline constexpr auto kGotoPause = 700ms;
inline constexpr auto kGotoSettle = 1500ms;

// A status field counts only as the JSON value true; text fields only as strings.
bool flag(const Json& status, const char* key);
std::optional<std::string> text_of(const Json& status, const char* key);

// Whether the page's acting profile name is the requested one: byte for byte,
// or, for a requested name of exactly 80 code points (the length the page
// cuts names to), the page's name cut to 80.
bool same_profile_name(std::string_view shown, std::string_view wanted);

// Opens the window when it is closed, then asks "status" every 800 ms for up
// to 45 s until the page is logged in and loaded. Checkpoint, login page and a
// blocked account fail at once.
runtime::Task<Result<Json>> ensure_ready(AppState& app, db::Account account);

// Asks the page to act as the named profile and waits up to 60 s until it
// reports that name; the status then goes through on_status.
runtime::Task<Result<Json>> switch_profile(AppState& app, std::string account_id, std::string name);

// Loads `url` and waits up to 60 s until the page shows its path (scheme,
// host, query and fragment ignored, trailing slashes too); the busy cover is
// put back on the new page. (`goto` itself is a C++ keyword.)
runtime::Task<Result<Json>> go_to(AppState& app, std::string account_id, std::string url);

}  // namespace facebook
