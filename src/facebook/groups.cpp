/*
 * Moves group lists between an account's Facebook page and the database. Sync and search drive the
 * window: they hold the account's queue, make the page ready, navigate, call the page and read its
 * answer strictly, and sync stores only after that reading has succeeded. Picked search results
 * and imported files share one storing step, while listing and deleting touch the database alone.
 * Where a change event is sent, the scope of the database lock has already closed.
 */
#include "facebook/groups.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/config.h"
#include "facebook/log.h"
#include "base/origin.h"
#include "base/text_unicode.h"
#include "facebook/account.h"
#include "facebook/page.h"
#include "facebook/url.h"
#include "shell/events.h"
#include "store/db.h"

namespace facebook {

namespace {

// "" when the field fits; else what is wrong with it.
std::string read_text(const Json* v, const char* key, std::string& out) {
  // The returned text doubles as the status, so callers test it with empty(). Only presence and
  // type are checked: an empty string in the record is accepted.
  if (!v) return fmt::format("thiếu {}", key);
  if (!v->is_string()) return fmt::format("{} phải là chuỗi", key);
  out = v->get<std::string>();
  return {};
}

// Both record shapes are first reduced to the same four pointers, so the checks below exist once.
// The pointers refer into v, and a key missing from an object stays null.
std::string read_page_group(const Json& v, PageGroup& g) {
  const Json *id = nullptr, *name = nullptr, *url = nullptr, *note = nullptr;
  if (v.is_object()) {
    auto at = [&v](const char* k) -> const Json* {
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    id = at("fbId"), name = at("name"), url = at("url"), note = at("note");
  } else if (v.is_array()) {
    // An exact size makes the four indexes valid. An array without a note must still carry null in
    // its place, whereas an object may omit the key.
    if (v.size() != 4) return "mảng phải có đúng 4 phần tử";
    id = &v[0], name = &v[1], url = &v[2], note = &v[3];
  } else {
    return "cần một đối tượng hoặc một mảng";
  }
  for (auto [field, key, out] : {std::tuple{id, "fbId", &g.fbId}, {name, "name", &g.name}, {url, "url", &g.url}})
    if (auto bad = read_text(field, key, *out); !bad.empty()) return bad;
  // An absent note and a null note are treated alike: the field is left untouched.
  if (note && !note->is_null()) {
    if (!note->is_string()) return "note phải là chuỗi hoặc null";
    g.note = note->get<std::string>();
  }
  return {};
}

}  // namespace

// Callers append paths that begin with "/", so neither branch may end in one.
std::string site_origin() {
  const std::string site = config::facebook_url();
  if (auto o = web::parse_origin(site)) return web::to_string(*o);
  // A setting that does not parse as an origin is used as written, less its final slashes.
  std::string s = site;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Found by nlohmann through argument-dependent lookup, so it must stay in the namespace of
// ImportResult.
void to_json(Json& j, const ImportResult& r) {
  j = Json::object();
  j["found"] = r.found;
  j["added"] = r.added;
  j["ids"] = r.ids;
}

Result<std::vector<PageGroup>> read_page_groups(const Json& answer) {
  if (!answer.is_array()) return err("cần một mảng nhóm");
  std::vector<PageGroup> out;
  out.reserve(answer.size());
  for (size_t i = 0; i < answer.size(); ++i) {
    PageGroup g;
    // Positions in the message count from one: a bad record at index 2 is reported as "nhóm thứ
    // 3". Records read before it are discarded with the answer.
    if (auto bad = read_page_group(answer[i], g); !bad.empty())
      return err(fmt::format("nhóm thứ {}: {}", i + 1, bad));
    out.push_back(std::move(g));
  }
  return out;
}

Result<std::vector<db::FoundGroup>> read_found_groups(const Json& answer) { return db::found_groups_from_json(answer); }

// A search for 100 groups gets 260 s and one for a single group 62 s; the cap takes effect from
// 270 groups.
std::chrono::seconds search_limit(int64_t limit) { return std::chrono::seconds(std::min<int64_t>(2 * limit + 60, 600)); }

// A request for 0 becomes 1 and one for 500 becomes 100; only an absent limit takes the default.
int64_t search_count(std::optional<int64_t> limit) {
  if (!limit) return kSearchDefault;
  return std::clamp<int64_t>(*limit, 1, kSearchMax);
}

std::string search_url(const std::string& keyword) {
  // Encoding keeps a keyword with "&" or "#" inside the q parameter instead of ending it.
  return site_origin() + "/groups/search/groups/?q=" + form_encode(keyword);
}

std::string joined_groups_url() { return site_origin() + "/groups/joins/"; }

runtime::Task<Result<std::vector<db::FbGroup>>> fb_sync_groups(AppState& app, std::string account_id) {
  auto account = load_fb_account(app, account_id);
  if (!account) co_return err(account.error());
  // Held until the coroutine returns, so navigation and the page call happen in one turn of the
  // window.
  auto guard = co_await app.queue.acquire(account_id, kSyncNote);
  auto ready = co_await ensure_ready(app, *account);
  if (!ready) co_return err(ready.error());
  // The profile acting when the page was found ready owns what it lists.
  const std::optional<std::string> profile = text_of(*ready, "fbProfileId");
  auto arrived = co_await go_to(app, account_id, joined_groups_url());
  if (!arrived) co_return err(arrived.error());
  auto answer = co_await app.bridge.call(account_id, "myGroups", Json(nullptr), kMyGroupsLimit);
  if (!answer) co_return err(answer.error());
  // Read completely before the database is touched: an answer with one bad record leaves the
  // stored list as it was.
  auto groups = read_page_groups(*answer);
  if (!groups) co_return err("Danh sách nhóm không đọc được: " + groups.error());

  // A placeholder, needed because the result must outlive the lock's scope; it is replaced before
  // the normal return.
  Result<std::vector<db::FbGroup>> listed = err("");
  {
    auto lk = app.db();
    // Replacing and listing again share one lock, so other code that takes the lock cannot change
    // the rows in between. The list covers the whole account and may therefore be longer than what
    // the page returned.
    auto synced = db::replace_fb_groups(lk.db, account_id, *groups, profile);
    if (!synced) co_return err(db_err(synced.error()));
    listed = db::list_fb_groups(lk.db, account_id);
    if (!listed) co_return err(db_err(listed.error()));
  }
  log()->info("fb sync groups {}: {} on the page", account_id, groups->size());
  events::fb_groups_changed(app.shell, account_id);
  co_return listed;
}

runtime::Task<Result<std::vector<db::FoundGroup>>> fb_search_groups(AppState& app, std::string account_id,
                                                                    std::string keyword,
                                                                    std::optional<int64_t> limit) {
  // Trimmed and checked first, so a blank keyword fails without loading the account or waiting for
  // the window.
  const std::string word(text::trim(keyword));
  if (word.empty()) co_return err("Nhập từ khoá");
  // The same clamped count goes to the page and into the time limit, which keeps the two in
  // proportion.
  const int64_t count = search_count(limit);
  auto account = load_fb_account(app, account_id);
  if (!account) co_return err(account.error());
  auto guard = co_await app.queue.acquire(account_id, fmt::format("Đang tìm nhóm Facebook: {}", word));
  auto ready = co_await ensure_ready(app, *account);
  if (!ready) co_return err(ready.error());
  auto arrived = co_await go_to(app, account_id, search_url(word));
  if (!arrived) co_return err(arrived.error());
  Json params = Json::object();
  params["limit"] = count;
  auto answer = co_await app.bridge.call(account_id, "searchGroups", std::move(params), search_limit(count));
  if (!answer) co_return err(answer.error());
  auto found = read_found_groups(*answer);
  if (!found) co_return err("Kết quả tìm nhóm không đọc được: " + found.error());
  co_return found;
}

Result<ImportResult> store_found_groups(AppState& app, const db::Account& account, const std::string& source,
                                        const std::vector<db::FoundGroup>& groups) {
  ImportResult out;
  {
    auto lk = app.db();
    // The owning profile comes from the account row passed in, not from the page: nothing here
    // opens the window.
    auto added = db::add_found_fb_groups(lk.db, account.id, source, groups, account.fbProfileId);
    if (!added) return err(db_err(added.error()));
    // This counts what was handed in, while added counts the rows the database reports as
    // inserted, so the two can differ.
    out.found = groups.size();
    out.added = added->inserted;
    out.ids = std::move(added->ids);
  }
  events::fb_groups_changed(app.shell, account.id);
  return out;
}

Result<ImportResult> fb_add_groups(AppState& app, const std::string& account_id,
                                   const std::vector<db::FoundGroup>& groups) {
  if (groups.empty()) return err("Chưa chọn nhóm nào");
  auto account = load_fb_account(app, account_id);
  if (!account) return err(account.error());
  return store_found_groups(app, *account, "search", groups);
}

Result<std::vector<db::FbGroup>> fb_list_groups(AppState& app, const std::string& account_id) {
  auto lk = app.db();
  auto listed = db::list_fb_groups(lk.db, account_id);
  if (!listed) return err(db_err(listed.error()));
  return listed;
}

Result<int64_t> fb_delete_group(AppState& app, const std::string& account_id, const std::string& id) {
  Result<int64_t> removed = err("");
  {
    auto lk = app.db();
    // Matching on the account as well means that an id belonging to another account removes
    // nothing and gives 0.
    removed = db::attempt(
        [&] { return db::execute(lk.db, "DELETE FROM fb_groups WHERE id = ?1 AND account_id = ?2", id, account_id); });
  }
  if (!removed) return err(db_err(removed.error()));
  events::fb_groups_changed(app.shell, account_id);
  return removed;
}

}  // namespace facebook
