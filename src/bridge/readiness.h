#pragma once
// The readiness check that automations run before their first page call:
// the account window open and its page logged in.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace accounts {

using Json = nlohmann::ordered_json;

inline constexpr const char* kNotLoggedInText = "Tài khoản chưa đăng nhập (đang ở trang QR)";
inline constexpr const char* kNoStatusYetText = "chưa hỏi được trạng thái";
// How long the readiness check asks, and how often.
inline constexpr std::chrono::seconds kReadyWait{60};
inline constexpr std::chrono::seconds kReadyPause{1};
inline constexpr std::chrono::seconds kStatusLimit{3};

// Opens the account's window when it is closed, then asks its page for the
// status every second for up to 60 s: success once it is logged in, a failure
// at once when it shows the Zalo login site, else a failure naming the last
// answer. Takes no window from the queue (the caller holds it already).
runtime::Task<Result<void>> ensure_account_ready(AppState& app, db::Account account);

}  // namespace accounts
