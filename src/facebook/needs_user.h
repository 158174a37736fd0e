#pragma once
// Whether a failure of Facebook page work can only be resolved by the user in
// the Facebook tab (a verification, a lost login, a block, a profile to
// switch): such a failure stops a run instead of being tried again.
#include <string_view>

namespace facebook {

// True when the lower-cased text holds "xác minh", "đăng nhập", "checkpoint",
// "bị chặn", "không được đăng" or "chuyển hồ sơ". A line quoting what the page
// showed ("• Facebook hiện: …") is left out: page text proves nothing.
bool needs_user(std::string_view error);

}  // namespace facebook
