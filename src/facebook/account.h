#pragma once
// A Facebook account's row kept in step with what its page reports (login
// state, name, picture, acting profile), the look-up every Facebook command
// starts from, and the two profile commands.
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace facebook {

using Json = nlohmann::ordered_json;

inline constexpr const char* kNotFacebookText = "Tài khoản này không phải Facebook";
inline constexpr const char* kProfilesNote = "Đang đọc danh sách hồ sơ Facebook";
inline constexpr auto kListProfilesLimit = std::chrono::seconds(20);

// Applies one page status ("ready", "status", or read after a profile switch)
// to the account row: "checkpoint", "logged_in" or "logged_out" by that
// precedence (nothing at all without one of them), the name, the picture and
// the acting profile. `accounts-changed` when the login state or the profile
// changed, and then `facebook-checkpoint` for a checkpoint; so a page staying
// on a verification page announces it once. Takes the database lock itself
// (the caller must not hold it); failures are swallowed.
void on_status(AppState& app, const std::string& account_id, const Json& status);

// The account, which must be of kind "facebook": "db: …", "Không tìm thấy tài
// khoản" or kNotFacebookText otherwise.
Result<db::Account> load_fb_account(AppState& app, const std::string& account_id);

// `fb_list_profiles`: the page's "listProfiles" answer, the window held meanwhile.
runtime::Task<Result<Json>> fb_list_profiles(AppState& app, std::string account_id);
// `fb_switch_profile`: the page's status once it acts as `name`.
runtime::Task<Result<Json>> fb_switch_profile(AppState& app, std::string account_id, std::string name);

}  // namespace facebook
