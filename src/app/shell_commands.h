#pragma once
// The shell facilities the front end reaches through the command table: the
// application version, the native open dialog, the opener and the clipboard.
//
// The opener is scoped: a web address opens only when it is an https page of
// the maker's site, a Zalo group invitation link or a page of the Facebook
// desktop site; a file opens or is shown in the file manager only when the
// user picked it in a dialog during this run or the app wrote it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/app_state.h"
#include "app/commands_args.h"
#include "base/errors.h"
#include "runtime/runtime.h"

namespace app::shell_cmd {

using Json = nlohmann::ordered_json;

// The maker's site and Zalo's short-link host (the opener's URL scope).
inline constexpr std::string_view kMakerHost = "vireolan.org";
inline constexpr std::string_view kZaloShortLinkHost = "zalo.me";

inline constexpr const char* kUrlRefused =
    "Không mở được địa chỉ này: chỉ mở trang Vireolan, link mời vào nhóm Zalo và trang Facebook (https)";
inline constexpr const char* kPathRefused =
    "Không mở được: chỉ mở tệp hay thư mục bạn đã chọn hoặc do Vireolan tạo ra";

// Whether the opener may open `url` (parsed; nothing is guessed or repaired).
bool url_in_scope(std::string_view url);

// `app_version`: the running version text.
Json app_version(AppState& s, const cmd::None&);
// `pick_files`: opens the dialog on the UI thread and waits for the user;
// answers the chosen paths (each granted to the opener) or null when cancelled.
runtime::Task<Result<Json>> pick_files(AppState& s, cmd::PickFiles a);
// `open_url`, `open_path`, `reveal_path`
runtime::Task<Result<void>> open_url(AppState& s, cmd::Url a);
runtime::Task<Result<void>> open_path(AppState& s, cmd::Path a);
runtime::Task<Result<void>> reveal_path(AppState& s, cmd::Path a);
// `check_images`: the picked files are pictures (JPEG, PNG, GIF, WebP by
// their first bytes, with an agreeing extension); the first refusal otherwise.
Result<void> check_images(AppState& s, const cmd::Paths& a);
// `copy_text`: the clipboard as plain text (UI thread).
Result<void> copy_text(AppState& s, const cmd::Text& a);

}  // namespace app::shell_cmd
