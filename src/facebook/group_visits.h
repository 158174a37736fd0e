#pragma once
// Visits to stored groups in the account window, one group at a time:
// enrichment reads what each group's page says (privacy, membership, member
// count, whether it still exists) into its row; leaving uses the page's own
// menu. Both hold the window for their whole run and never touch posts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"

namespace facebook {

inline constexpr auto kLeaveLimit = std::chrono::seconds(60);
// The pause after each stored group: 800 ms plus 0 to 1499 ms.
inline constexpr int64_t kEnrichPauseMs = 800;
inline constexpr int64_t kEnrichPauseSpreadMs = 1500;
inline constexpr const char* kNoGroupText = "Không tìm thấy nhóm";

// `fb_enrich_groups`: the chosen groups (those of `ids` in name order, or with
// `ids` empty every group without a known privacy or member count) visited in
// turn; `fb-enrich-progress` before each and a last one with the total and an
// empty name, `fb-groups-changed` after each stored group. A navigation
// failure that needs the user stops the run; other failures skip the group.
// The number of groups stored.
runtime::Task<Result<int64_t>> fb_enrich_groups(AppState& app, std::string account_id, std::vector<std::string> ids);

// `fb_leave_group`: leaves the group through the page's menu, or with a dry run
// only checks that the menu offers leaving. A group of another profile than
// the page's acting one is refused. The page's answer unchanged; a group left
// is stored as not joined (`fb-groups-changed`).
runtime::Task<Result<nlohmann::ordered_json>> fb_leave_group(AppState& app, std::string account_id,
                                                             std::string group_id, bool dry_run);

}  // namespace facebook
