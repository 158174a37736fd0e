#pragma once
// The stored group list of each Facebook account: sync from the joined-groups
// page, search on the site (nothing stored), adding picked search results,
// listing and deleting; and the strict readers of the page's group records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/queries_facebook.h"
#include "store/records.h"

namespace facebook {

using Json = nlohmann::ordered_json;
using PageGroup = db::PageGroup;

inline constexpr const char* kSyncNote = "Đang đọc danh sách nhóm Facebook";
inline constexpr auto kMyGroupsLimit = std::chrono::seconds(180);
inline constexpr int64_t kSearchDefault = 100;
inline constexpr int64_t kSearchMax = 100;

struct ImportResult {
  uint64_t found = 0;
  uint64_t added = 0;
  std::vector<std::string> ids;
};
void to_json(Json& j, const ImportResult& r);

// The page's joined groups: a list of {fbId, name, url, note?} objects (other
// keys ignored) or [fbId, name, url, note] arrays. One bad record fails the
// whole answer with a description.
Result<std::vector<PageGroup>> read_page_groups(const Json& answer);
// The page's search results as found groups (db::found_groups_from_json's rules).
Result<std::vector<db::FoundGroup>> read_found_groups(const Json& answer);

// The page-call limit of a search for `limit` groups: min(2 × limit + 60, 600) s.
std::chrono::seconds search_limit(int64_t limit);
// A requested result count: absent 100, else clamped to 1..100.
int64_t search_count(std::optional<int64_t> limit);
// The site's group-search address for a keyword (application/x-www-form-urlencoded).
std::string search_url(const std::string& keyword);
// The configured Facebook site's origin, without a final "/".
std::string site_origin();
// The site's joined-groups page.
std::string joined_groups_url();

// `fb_sync_groups`: reads the joined groups, replaces the acting profile's
// joined rows, answers the account's whole list; `fb-groups-changed`.
runtime::Task<Result<std::vector<db::FbGroup>>> fb_sync_groups(AppState& app, std::string account_id);
// `fb_search_groups`: the groups the site's search finds; nothing stored.
runtime::Task<Result<std::vector<db::FoundGroup>>> fb_search_groups(AppState& app, std::string account_id,
                                                                    std::string keyword,
                                                                    std::optional<int64_t> limit);
// `fb_add_groups`: stores picked search results (source "search"); `fb-groups-changed`.
Result<ImportResult> fb_add_groups(AppState& app, const std::string& account_id,
                                   const std::vector<db::FoundGroup>& groups);
// Stores found groups under the account's acting profile with `source`; the
// shared step of adding and importing. `fb-groups-changed` on success.
Result<ImportResult> store_found_groups(AppState& app, const db::Account& account, const std::string& source,
                                        const std::vector<db::FoundGroup>& groups);
// `fb_list_groups`: every stored group of the account by name.
Result<std::vector<db::FbGroup>> fb_list_groups(AppState& app, const std::string& account_id);
// `fb_delete_group`: rows removed (0 or 1); `fb-groups-changed` either way.
Result<int64_t> fb_delete_group(AppState& app, const std::string& account_id, const std::string& id);

}  // namespace facebook
