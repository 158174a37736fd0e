// Facebook groups, found groups and posts.
#include <array>

#include <fmt/format.h>

#include "store/db.h"
#include "store/records.h"
#include "store/records_internal.h"

namespace db {

using detail::nullable;

// Columns are read by their position in FB_GROUP_COLS. The defaults that FbGroup declares for
// privacy, joined and source have no effect here, as each is overwritten from the row.
FbGroup row_to_fb_group(const SQLite::Statement& row) {
  FbGroup g;
  g.id = col_text(row, 0);
  g.accountId = col_text(row, 1);
  g.fbId = col_text(row, 2);
  g.name = col_text(row, 3);
  g.url = col_text(row, 4);
  g.note = col_opt_text(row, 5);
  g.syncedAt = col_int(row, 6);
  g.lastPostedAt = col_opt_int(row, 7);
  g.createdAt = col_int(row, 8);
  g.privacy = col_text(row, 9);
  g.joined = col_bool(row, 10);
  g.source = col_text(row, 11);
  g.members = col_opt_text(row, 12);
  // Keeps three states: true, false, and absent for a NULL column. Reading it as a plain bool
  // would lose the last one.
  g.postable = col_opt_bool(row, 13);
  g.profileId = col_opt_text(row, 14);
  return g;
}

// Positions follow FB_POST_COLS, where profile_id and profile_name come last. A NULL group_id is
// accepted, but the group's name and URL are required.
FbPost row_to_fb_post(const SQLite::Statement& row) {
  FbPost p;
  p.id = col_text(row, 0);
  p.accountId = col_text(row, 1);
  p.groupId = col_opt_text(row, 2);
  p.groupName = col_text(row, 3);
  p.groupUrl = col_text(row, 4);
  p.text = col_text(row, 5);
  p.images = col_images(row, 6);
  p.status = col_text(row, 7);
  p.postUrl = col_opt_text(row, 8);
  p.error = col_opt_text(row, 9);
  p.createdAt = col_int(row, 10);
  p.postedAt = col_opt_int(row, 11);
  p.runAt = col_int(row, 12);
  p.batchId = col_opt_text(row, 13);
  p.attempts = col_int(row, 14);
  p.profileId = col_opt_text(row, 15);
  p.profileName = col_opt_text(row, 16);
  return p;
}

void to_json(ordered_json& j, const FbGroup& g) {
  j = ordered_json::object();
  j["id"] = g.id;
  j["accountId"] = g.accountId;
  j["fbId"] = g.fbId;
  j["name"] = g.name;
  j["url"] = g.url;
  j["note"] = nullable(g.note);
  j["syncedAt"] = g.syncedAt;
  j["lastPostedAt"] = nullable(g.lastPostedAt);
  j["createdAt"] = g.createdAt;
  j["privacy"] = g.privacy;
  j["joined"] = g.joined;
  j["source"] = g.source;
  j["members"] = nullable(g.members);
  j["postable"] = nullable(g.postable);
  j["profileId"] = nullable(g.profileId);
}

// Writes the same six keys that found_group_from_json reads, and null is accepted there for the
// three optional ones, so a written group can be read back.
void to_json(ordered_json& j, const FoundGroup& g) {
  j = ordered_json::object();
  j["fbId"] = g.fbId;
  j["name"] = g.name;
  j["url"] = g.url;
  j["privacy"] = nullable(g.privacy);
  j["members"] = nullable(g.members);
  j["joined"] = nullable(g.joined);
}

void to_json(ordered_json& j, const FbPost& p) {
  j = ordered_json::object();
  j["id"] = p.id;
  j["accountId"] = p.accountId;
  j["groupId"] = nullable(p.groupId);
  j["groupName"] = p.groupName;
  j["groupUrl"] = p.groupUrl;
  j["text"] = p.text;
  j["images"] = p.images;
  j["status"] = p.status;
  j["postUrl"] = nullable(p.postUrl);
  j["error"] = nullable(p.error);
  j["createdAt"] = p.createdAt;
  j["postedAt"] = nullable(p.postedAt);
  j["runAt"] = p.runAt;
  j["batchId"] = nullable(p.batchId);
  j["attempts"] = p.attempts;
  j["profileId"] = nullable(p.profileId);
  j["profileName"] = nullable(p.profileName);
}

namespace {

// The order has three uses: key names for objects, the element order for arrays, and the positions
// tested in read_found_field. Moving or inserting a key means changing those tests as well.
constexpr std::array<const char*, 6> kFoundKeys = {"fbId", "name", "url", "privacy", "members", "joined"};

// Reads the field at position `pos` of kFoundKeys from `v` (nullptr: absent).
// Returns the complaint, empty when the value fits.
std::string read_found_field(FoundGroup& g, std::size_t pos, const ordered_json* v) {
  const char* key = kFoundKeys[pos];
  // Positions 0 to 2 are required strings. A null value is reported as the wrong type, not as
  // missing, and an empty string is accepted.
  if (pos < 3) {
    if (!v) return fmt::format("thiếu {}", key);
    if (!v->is_string()) return fmt::format("{} phải là chuỗi", key);
    std::string& dst = pos == 0 ? g.fbId : pos == 1 ? g.name : g.url;
    dst = v->get<std::string>();
    return {};
  }
  // The last three fields are optional, and null means the same as absent: the field of g stays
  // unset.
  if (!v || v->is_null()) return {};
  if (pos == 5) {
    if (!v->is_boolean()) return fmt::format("{} phải là true hoặc false", key);
    g.joined = v->get<bool>();
    return {};
  }
  // Only privacy (3) and members (4) get this far. Their text is taken as it is, without checking
  // privacy against the known values.
  if (!v->is_string()) return fmt::format("{} phải là chuỗi hoặc null", key);
  (pos == 3 ? g.privacy : g.members) = v->get<std::string>();
  return {};
}

// Returns the first complaint in field order, or an empty string on success. After a complaint g
// may be partly filled, so both callers discard it.
std::string read_found(FoundGroup& g, const ordered_json& v) {
  if (v.is_object()) {
    for (std::size_t pos = 0; pos < kFoundKeys.size(); ++pos) {
      auto it = v.find(kFoundKeys[pos]);
      auto problem = read_found_field(g, pos, it == v.end() ? nullptr : &*it);
      if (!problem.empty()) return problem;
    }
    return {};
  }
  if (v.is_array()) {
    // Fewer than three elements would lack a required field, and more than six would have no key
    // to go with.
    if (v.size() < 3 || v.size() > kFoundKeys.size()) return "mảng phải có từ 3 đến 6 phần tử";
    // Runs over all six positions even for a shorter array: with three elements, positions 3 to 5
    // get nullptr and stay unset.
    for (std::size_t pos = 0; pos < kFoundKeys.size(); ++pos) {
      auto problem = read_found_field(g, pos, pos < v.size() ? &v[pos] : nullptr);
      if (!problem.empty()) return problem;
    }
    return {};
  }
  return "cần một đối tượng hoặc một mảng";
}

}  // namespace

Result<FoundGroup> found_group_from_json(const ordered_json& v) {
  FoundGroup g;
  auto problem = read_found(g, v);
  if (!problem.empty()) return err("Nhóm không hợp lệ: " + problem);
  return g;
}

Result<std::vector<FoundGroup>> found_groups_from_json(const ordered_json& v) {
  // An empty array passes and gives an empty list.
  if (!v.is_array()) return err("Danh sách nhóm không hợp lệ: cần một mảng");
  std::vector<FoundGroup> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A new group for each element, so an optional field left out in one cannot keep the value of
    // the one before.
    FoundGroup g;
    auto problem = read_found(g, v[i]);
    // Counts from one for the reader: a bad element at index 1 is reported as number 2. The groups
    // already read are dropped with out.
    if (!problem.empty()) return err(fmt::format("Nhóm thứ {} không hợp lệ: {}", i + 1, problem));
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace db
