#include "export/members.h"

#include <array>
#include <filesystem>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text_unicode.h"
#include "bridge/readiness.h"
#include "export/export_shared.h"
#include "export/members_csv.h"
#include "settings/settings.h"
#include "store/queries_accounts.h"
#include "store/queries_contacts.h"

namespace exporter {

namespace {

// ---- reading the page's answer ----

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return fmt::format("{} `{}`", v.is_number_float() ? "floating point" : "integer", v.dump());
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string mismatch(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

std::string read(const Json& v, std::string& out) {
  if (!v.is_string()) return mismatch(v, "a string");
  out = v.get<std::string>();
  return {};
}

std::string read(const Json& v, bool& out) {
  if (!v.is_boolean()) return mismatch(v, "a boolean");
  out = v.get<bool>();
  return {};
}

std::string read(const Json& v, int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fmt::format("invalid value: integer `{}`, expected i64", u);
    out = static_cast<int64_t>(u);
    return {};
  }
  return mismatch(v, "i64");
}

template <class T>
std::string read(const Json& v, std::optional<T>& out) {
  out.reset();
  if (v.is_null()) return {};
  T value{};
  if (auto why = read(v, value); !why.empty()) return why;
  out = std::move(value);
  return {};
}

std::string read(const Json& v, GroupMember& out);

template <class T>
std::string read(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return mismatch(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (auto why = read(v[i], item); !why.empty()) return fmt::format("[{}]: {}", i, why);
    out.push_back(std::move(item));
  }
  return {};
}

// A record: an object read by key (unknown keys ignored, missing keys keep
// their defaults) or an array of its values in declared order. `field(i, v)`
// reads the value of the i-th key.
template <size_t N, class F>
std::string read_record(const Json& v, std::string_view what, const std::array<const char*, N>& keys, F field) {
  auto at = [&](size_t i, const Json& value) -> std::string {
    if (auto why = field(i, value); !why.empty()) return fmt::format("`{}`{}{}", keys[i], why[0] == '[' ? "" : ": ", why);
    return {};
  };
  if (v.is_object()) {
    for (size_t i = 0; i < N; ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) continue;
      if (auto why = at(i, *it); !why.empty()) return why;
    }
    return {};
  }
  if (v.is_array()) {
    if (v.size() > N) return fmt::format("invalid length {}, expected at most {} elements", v.size(), N);
    for (size_t i = 0; i < v.size(); ++i)
      if (auto why = at(i, v[i]); !why.empty()) return why;
    return {};
  }
  return mismatch(v, what);
}

std::string read(const Json& v, GroupMember& out) {
  static constexpr std::array<const char*, 6> keys = {"uid", "name", "avatar", "role", "me", "isFriend"};
  return read_record(v, "struct GroupMember", keys, [&](size_t i, const Json& x) -> std::string {
    switch (i) {
      case 0:
        return read(x, out.uid);
      case 1:
        return read(x, out.name);
      case 2:
        return read(x, out.avatar);
      case 3:
        return read(x, out.role);
      case 4:
        return read(x, out.me);
      default:
        return read(x, out.isFriend);
    }
  });
}

std::string read(const Json& v, BridgeMembers& out) {
  static constexpr std::array<const char*, 6> keys = {"groupId", "total",     "restricted",
                                                      "members", "memberIds", "friendIds"};
  return read_record(v, "struct BridgeMembers", keys, [&](size_t i, const Json& x) -> std::string {
    switch (i) {
      case 0:
        return read(x, out.groupId);
      case 1:
        return read(x, out.total);
      case 2:
        return read(x, out.restricted);
      case 3:
        return read(x, out.members);
      case 4:
        return read(x, out.memberIds);
      default:
        return read(x, out.friendIds);
    }
  });
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Result<BridgeMembers> read_members(const Json& answer) {
  BridgeMembers out;
  if (auto why = read(answer, out); !why.empty()) return err(std::move(why));
  return out;
}

void to_json(Json& j, const GroupMember& m) {
  j = Json::object();
  j["uid"] = text_or_null(m.uid);
  j["name"] = m.name;
  j["avatar"] = text_or_null(m.avatar);
  j["role"] = m.role;
  j["me"] = m.me;
  j["isFriend"] = m.isFriend;
}

void to_json(Json& j, const MembersSummary& s) {
  j = Json::object();
  j["dir"] = s.dir;
  j["csv"] = s.csv;
  j["members"] = s.members;
  j["withIds"] = s.withIds;
  j["idOnly"] = s.idOnly;
  j["total"] = s.total ? Json(*s.total) : Json(nullptr);
  j["restricted"] = s.restricted;
}

std::vector<GroupMember> listed_members(std::vector<GroupMember> members) {
  std::vector<GroupMember> out;
  out.reserve(members.size());
  for (GroupMember& m : members)
    if (m.uid && !m.me && !m.name.empty()) out.push_back(std::move(m));
  return out;
}

FriendIdsByName friend_ids_by_name(const std::vector<db::Contact>& friends) {
  FriendIdsByName out;
  for (const db::Contact& c : friends) {
    if (c.kind != "friend" || c.id.starts_with("h:")) continue;
    out[c.name].push_back(c.id);
  }
  return out;
}

void fill_friend_ids(std::vector<GroupMember>& rows, const FriendIdsByName& by_name) {
  if (by_name.empty()) return;
  for (GroupMember& row : rows) {
    if (row.uid || !row.isFriend) continue;
    auto it = by_name.find(row.name);
    if (it != by_name.end() && it->second.size() == 1) row.uid = it->second.front();
  }
}

size_t add_id_only_rows(std::vector<GroupMember>& rows, const std::vector<std::string>& member_ids,
                        const std::vector<std::string>& friend_ids) {
  std::unordered_set<std::string> present;
  for (const GroupMember& r : rows)
    if (r.uid) present.insert(*r.uid);
  const std::unordered_set<std::string> friends(friend_ids.begin(), friend_ids.end());
  size_t added = 0;
  for (const std::string& id : member_ids) {
    if (rows.size() >= kMaxMembers) break;
    if (present.contains(id)) continue;
    GroupMember row;
    row.uid = id;
    row.isFriend = friends.contains(id);
    rows.push_back(std::move(row));
    ++added;
  }
  return added;
}

}  // namespace exporter

namespace export_cmd {

namespace {

using exporter::Json;

// A group counts as hidden by its "h:" id, else by its stored contact; a
// database failure counts as not hidden. The caller holds the database lock.
bool group_hidden(SQLite::Database& conn, const std::string& account_id, const std::string& group_id) {
  if (group_id.starts_with("h:")) return true;
  auto h = db::contact_is_hidden(conn, account_id, group_id);
  return h && *h;
}

// The PIN goes into the page call only: never logged, stored or shown. It
// may block on the credential store, so it is read off the workers with no
// lock held; an unreadable store is no PIN (the page then says the chat needs one).
runtime::Task<Json> group_members_params(AppState& app, std::string account_id, bool hidden, std::string query,
                                         std::string target_id, bool with_ids) {
  std::optional<std::string> pin;
  if (hidden) {
    auto got = co_await settings::hidden_pin_async(app, account_id);
    if (got) pin = std::move(*got);
  }
  Json p = Json::object();
  p["query"] = query;
  p["targetId"] = target_id;
  p["hidden"] = hidden;
  p["hiddenPin"] = pin ? Json(*pin) : Json(nullptr);
  p["withIds"] = with_ids;
  p["maxMembers"] = exporter::kMaxMembers;
  co_return p;
}

// The page's member list, read with the window held by the caller.
runtime::Task<Result<exporter::BridgeMembers>> read_group(AppState& app, const db::Account& account, Json params) {
  Result<void> ready = co_await accounts::ensure_account_ready(app, account);
  if (!ready) co_return err(ready.error());
  Result<Json> answer = co_await app.bridge.call(account.id, "groupMembers", std::move(params),
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(kGroupMembersLimit));
  if (!answer) co_return err(answer.error());
  auto members = exporter::read_members(*answer);
  if (!members) co_return err(fmt::format("đọc danh sách thành viên: {}", members.error()));
  co_return std::move(members).value();
}

}  // namespace

runtime::Task<Result<std::vector<exporter::GroupMember>>> list_group_members(AppState& app, std::string account_id,
                                                                             std::string group_id,
                                                                             std::string group_name) {
  std::optional<db::Account> account;
  bool hidden = false;
  {
    auto l = app.db();
    auto got = db::get_account(l.db, account_id);
    if (!got) co_return err(db_err(got.error()));
    account = std::move(*got);
    hidden = group_hidden(l.db, account_id, group_id);
  }
  if (!account) co_return err(kMembersNoAccountText);
  Json params = co_await group_members_params(app, account_id, hidden, group_name, group_id, true);

  queue::WindowGuard guard = co_await app.queue.acquire(account_id, kListMembersNote);
  auto read = co_await read_group(app, *account, std::move(params));
  if (!read) co_return err(read.error());
  co_return exporter::listed_members(std::move(read->members));
}

runtime::Task<Result<exporter::MembersSummary>> export_group_members(AppState& app, MembersExport req) {
  exporter::ExportRun run(app, req.accountId);
  if (!run.started()) co_return err(exporter::kBusyText);
  const bool with_ids = req.withIds.value_or(true);
  co_return co_await export_group_members_inner(app, std::move(req), with_ids);
}

runtime::Task<Result<exporter::MembersSummary>> export_group_members_inner(AppState& app, MembersExport req,
                                                                           bool with_ids) {
  const std::string dir(text::trim(req.outDir));
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec))
    co_return err(fmt::format(fmt::runtime(exporter::kNoFolderText), dir));

  std::optional<db::Account> account;
  bool hidden = false;
  exporter::FriendIdsByName friends;
  {
    auto l = app.db();
    auto got = db::get_account(l.db, req.accountId);
    if (!got) co_return err(db_err(got.error()));
    account = std::move(*got);
    hidden = group_hidden(l.db, req.accountId, req.targetId);
    auto contacts = db::list_contacts(l.db, req.accountId, std::string("friend"));
    if (!contacts) co_return err(db_err(contacts.error()));
    friends = exporter::friend_ids_by_name(*contacts);
  }
  if (!account) co_return err(kMembersNoAccountText);
  Json params = co_await group_members_params(app, req.accountId, hidden, req.targetName, req.targetId, with_ids);

  note_waiting(app, req.accountId);
  queue::WindowGuard guard = co_await app.queue.acquire(req.accountId, kExportMembersNote);
  if (app.export_cancel.load()) co_return err(kMembersCancelledText);
  auto read = co_await read_group(app, *account, std::move(params));
  if (!read) co_return err(read.error());
  if (app.export_cancel.load()) co_return err(kMembersCancelledText);

  exporter::BridgeMembers& answer = *read;
  std::vector<exporter::GroupMember> rows = std::move(answer.members);
  exporter::fill_friend_ids(rows, friends);
  const size_t id_only = exporter::add_id_only_rows(rows, answer.memberIds, answer.friendIds);

  const std::string group_id = answer.groupId ? *answer.groupId : req.targetId;
  auto written = exporter::write_members_csv(exporter::members_csv_path(dir, req.targetName, app.clock.now()),
                                             req.targetName, group_id, rows);
  if (!written) co_return err(fmt::format("ghi csv: {}", written.error()));
  const std::filesystem::path& csv = *written;

  // The file only: the folder is the user's own choice and may hold anything.
  app.opener_paths.grant(csv);

  exporter::MembersSummary s;
  s.dir = dir;
  s.csv = exporter::path_text(csv.native());
  s.members = rows.size();
  for (const auto& r : rows) s.withIds += r.uid.has_value();
  s.idOnly = id_only;
  s.total = answer.total;
  s.restricted = answer.restricted;
  co_return s;
}

runtime::Task<Json> cancel_members_export(AppState& app, std::string account_id) {
  app.export_cancel.store(true);
  // Outside the window queue: the export holds the window. The outcome does not matter.
  (void)co_await app.bridge.call(account_id, "cancelTask", nullptr,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kCancelTaskLimit));
  co_return Json(nullptr);
}

}  // namespace export_cmd
