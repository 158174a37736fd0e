/*
 * Reads an exported members CSV into rows and turns them into send recipients or stored friend
 * requests. Both entry points go through parse_file and parse_csv, which find the columns by
 * header text and gather one group for the whole file; each then applies its own filter to the
 * rows. Import as recipients needs the group id in the file, while friend_import also accepts a
 * group from the caller and can look its name up in the stored contacts. Only friend_import takes
 * the database lock, and only after the file has been read and parsed.
 */
#include "friends/members_file.h"

#include <unordered_set>

#include "base/text_unicode.h"
#include "friends/csv_line.h"
#include "friends/list_file.h"
#include "friends/store.h"
#include "runtime/clock.h"
#include "store/queries_contacts.h"

namespace friends {

namespace {

// Position of each known column in the header row. One that is absent stays empty, and value()
// then yields an empty string, so only the uid column is required.
struct Columns {
  std::optional<size_t> uid, name, isFriend, note, groupId, groupName;
};

// The leftmost header cell that is one of `texts`.
std::optional<size_t> column(const std::vector<std::string>& header, std::initializer_list<std::string_view> texts) {
  // Cells are the outer loop, so the order of columns in the file decides and not the order of
  // `texts`. A cell must match in full, which keeps "nhom" from matching "nhom id".
  for (size_t i = 0; i < header.size(); ++i)
    for (auto t : texts)
      if (header[i] == t) return i;
  return std::nullopt;
}

// A data cell, without the apostrophe the member export puts before a
// formula-like name, trimmed.
std::string value(const std::vector<std::string>& cells, const std::optional<size_t>& col) {
  // A row shorter than the header is accepted: its absent cells read as empty.
  if (!col || *col >= cells.size()) return {};
  return std::string(text::trim(spreadsheet_text(cells[*col])));
}

// Anything outside this list, an empty cell included, means not a friend, so a file without the
// friend column marks nobody as one.
bool friend_value(const std::string& v) {
  const std::string l = text::to_lower(v);
  return l == "1" || l == "co" || l == "có" || l == "yes" || l == "true";
}

}  // namespace

void to_json(Json& j, const MemberTarget& t) {
  j = Json::object();
  j["uid"] = t.uid;
  j["name"] = t.name;
  j["groupId"] = t.groupId;
  j["groupName"] = t.groupName;
  j["isFriend"] = t.isFriend;
}

void to_json(Json& j, const ImportSummary& s) {
  j = Json::object();
  j["added"] = s.added;
  j["alreadyListed"] = s.alreadyListed;
  j["alreadyFriends"] = s.alreadyFriends;
  j["me"] = s.me;
  j["invalid"] = s.invalid;
  j["groupName"] = s.groupName;
}

bool valid_uid(std::string_view uid) {
  uid = text::trim(uid);
  if (uid.size() < 8) return false;
  for (char c : uid)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<ParsedMembersFile> parse_csv(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : text_lines(text))
    if (!blank(line)) lines.push_back(line);
  size_t at = 0;
  // Blank lines are already gone, so the separator line is recognised even below empty ones. It is
  // stepped over because the header must be the next line.
  if (at < lines.size() && separator_hint(lines[at])) ++at;
  if (at >= lines.size()) return err(kEmptyCsvText);

  std::vector<std::string> header = split_csv_line(lines[at]);
  // Lowercasing here is why the names passed to column() must be written in lower case; a capital
  // in one of them would never match.
  for (auto& cell : header) cell = text::to_lower(text::trim(cell));
  Columns c;
  c.uid = column(header, {"id", "uid", "userid", "user id"});
  if (!c.uid) return err(kNoUidColumnText);
  c.name = column(header, {"ten", "tên", "name"});
  c.isFriend = column(header, {"ban be", "bạn bè", "friend", "isfriend"});
  c.note = column(header, {"note", "ghi chu", "ghi chú"});
  c.groupId = column(header, {"nhom id", "nhóm id", "groupid", "group id"});
  c.groupName = column(header, {"nhom", "nhóm", "group"});

  ParsedMembersFile out;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    const auto cells = split_csv_line(lines[i]);
    ImportRow row;
    row.uid = value(cells, c.uid);
    row.name = value(cells, c.name);
    row.isFriend = friend_value(value(cells, c.isFriend));
    // Compared as written, with no case folding, unlike the header and the friend cell.
    row.me = value(cells, c.note) == "Tôi";
    // The first non-empty id and the first non-empty name are kept, each on its own, so they may
    // come from different rows. Later rows naming another group do not change them.
    if (!out.groupId) {
      if (auto g = value(cells, c.groupId); !g.empty()) out.groupId = std::move(g);
    }
    if (out.groupName.empty()) out.groupName = value(cells, c.groupName);
    out.rows.push_back(std::move(row));
  }
  return out;
}

Result<ParsedMembersFile> parse_file(const std::string& path) {
  auto text = read_list_file(path);
  if (!text) return err(text.error());
  return parse_csv(*text);
}

Result<std::vector<MemberTarget>> import_member_targets(const std::string& path) {
  auto parsed = parse_file(path);
  if (!parsed) return err(parsed.error());
  if (!parsed->groupId) return err(kTargetsNoGroupText);
  // The word for "group" stands in when the file gives an id but no name; no contact lookup is
  // done on this path.
  const std::string group_name = parsed->groupName.empty() ? "nhóm" : parsed->groupName;
  std::vector<MemberTarget> out;
  for (const auto& row : parsed->rows) {
    if (row.me || !valid_uid(row.uid)) continue;
    out.push_back(MemberTarget{row.uid, row.name, *parsed->groupId, group_name, row.isFriend});
  }
  return out;
}

Result<ImportSummary> friend_import(AppState& app, const std::string& account_id, const std::string& path,
                                    const std::optional<std::string>& group_id,
                                    const std::optional<std::string>& group_name) {
  auto parsed = parse_file(path);
  if (!parsed) return err(parsed.error());
  std::string gid;
  // The caller's choice wins over the file, and an empty string counts as no choice.
  if (group_id && !group_id->empty())
    gid = *group_id;
  else if (parsed->groupId)
    gid = *parsed->groupId;
  else
    return err(kImportNoGroupText);
  std::string gname = group_name && !group_name->empty() ? *group_name : parsed->groupName;

  auto lk = app.db();
  if (gname.empty()) {
    auto groups = db::list_contacts(lk.db, account_id, std::string("group"));
    if (!groups) return err(groups.error());
    for (const auto& g : *groups)
      if (g.id == gid) gname = g.name;
    // A stored group without a name is no better than none: requests would
    // search the page for an empty group name.
    if (text::trim(gname).empty()) return err(kUnknownGroupNameText);
  }
  auto friend_contacts = db::list_contacts(lk.db, account_id, std::string("friend"));
  if (!friend_contacts) return err(friend_contacts.error());
  std::unordered_set<std::string> friend_ids;
  // Stored contacts catch people who became friends after the file was exported, whose friend cell
  // still says no.
  for (const auto& f : *friend_contacts) friend_ids.insert(f.id);

  const int64_t now = app.clock.now();
  ImportSummary s;
  s.groupName = gname;
  for (const auto& row : parsed->rows) {
    // The order of the tests decides the counter: the account's own row counts as `me` even with a
    // bad uid, and a friend with a bad uid counts as invalid. Each row raises exactly one counter.
    if (row.me) {
      ++s.me;
    } else if (!valid_uid(row.uid)) {
      ++s.invalid;
    } else if (row.isFriend || friend_ids.contains(row.uid)) {
      ++s.alreadyFriends;
    } else {
      FriendRequest r;
      r.id = runtime::uuid_hex();
      r.accountId = account_id;
      r.uid = row.uid;
      r.name = row.name;
      r.groupId = gid;
      r.groupName = gname;
      r.createdAt = r.updatedAt = now;
      auto added = insert(lk.db, r);
      if (!added) return err(added.error());
      // insert answers false when the row was ignored as a conflict with a stored one, and that
      // row counts as already listed.
      ++(*added ? s.added : s.alreadyListed);
    }
  }
  return s;
}

}  // namespace friends
