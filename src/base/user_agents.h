#pragma once
// The Facebook user-agent presets: the only values the account setting
// fbUserAgent takes. A preset with a user-agent text opens the mobile site
// with that agent; "desktop" (and any key that matches no row) keeps the
// engine's own agent and the desktop site. Header-only so the settings, the
// account windows and the command table share one list.
#include <array>
#include <string_view>

namespace facebook {

struct UserAgentPreset {
  std::string_view key;
  std::string_view label;
  std::string_view user_agent;  // empty: no override
};

inline constexpr std::array<UserAgentPreset, 4> USER_AGENT_PRESETS = {{
    {"desktop", "Máy tính (giao diện Facebook đầy đủ, khuyến nghị)", ""},
    {"android4", "Điện thoại Android cũ (bản lite Bloks sau đăng nhập, chỉ để thử)",
     "Mozilla/5.0 (Linux; Android 4.4.2; GT-I9505 Build/KOT49H) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/30.0.0.0 Mobile Safari/537.36"},
    {"kaios", "Điện thoại KaiOS (bản lite, Facebook báo không hỗ trợ)",
     "Mozilla/5.0 (Mobile; Nokia_8110_4G; rv:48.0) Gecko/48.0 Firefox/48.0 KAIOS/2.5"},
    {"iphone", "iPhone (Facebook vẫn trả bản lite Bloks)",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/17.0 Mobile/15E148 Safari/604.1"},
}};

inline constexpr std::string_view DEFAULT_USER_AGENT_KEY = "desktop";

// The preset with exactly this key, or nullptr.
inline const UserAgentPreset* find_user_agent_preset(std::string_view key) {
  for (const auto& p : USER_AGENT_PRESETS)
    if (p.key == key) return &p;
  return nullptr;
}

}  // namespace facebook
