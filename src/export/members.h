#pragma once
// A Zalo group's member list, read through the account window by the bridge
// script's `groupMembers`: listed for the send screen (nothing written), or
// exported as a members CSV file for the friend-request import. The export
// shares the busy and cancel flags of the conversation export.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace exporter {

using Json = nlohmann::ordered_json;

// One member as the page lists it.
struct GroupMember {
  std::optional<std::string> uid;
  std::string name;
  std::optional<std::string> avatar;
  std::string role = "member";  // "owner", "admin" or "member" as the page reports it
  bool me = false;
  bool isFriend = false;
  bool operator==(const GroupMember&) const = default;
};
// {uid, name, avatar, role, me, isFriend}, absent texts as null.
void to_json(Json& j, const GroupMember& m);

// The page's answer to `groupMembers`.
struct BridgeMembers {
  std::optional<std::string> groupId;
  std::optional<int64_t> total;  // the count the group shows
  bool restricted = false;       // only the owner and deputies may see the list
  std::vector<GroupMember> members;
  std::vector<std::string> memberIds;  // ids the page's own store keeps for the group
  std::vector<std::string> friendIds;  // the account's friends in that store
};

// Reads the answer strictly: unknown keys are ignored, a missing key takes
// its default, null is accepted only for the optional fields, and a record
// may also be an array of its values in declared order. The error says what
// is wrong and where.
Result<BridgeMembers> read_members(const Json& answer);

// The result of an export.
struct MembersSummary {
  std::string dir;
  std::string csv;
  uint64_t members = 0;  // data rows in the file
  uint64_t withIds = 0;  // rows with a user id
  uint64_t idOnly = 0;   // rows added from the stored member ids
  std::optional<int64_t> total;
  bool restricted = false;
};
void to_json(Json& j, const MembersSummary& s);

// Members sent to the page as its limit; the export adds no ID-only row once
// the file holds this many rows.
inline constexpr size_t kMaxMembers = 5000;

// The listing's rows: in page order, those with a uid (an empty one counts),
// not the account itself, with a name.
std::vector<GroupMember> listed_members(std::vector<GroupMember> members);

// Ids of the account's friend contacts by their exact stored name. Contacts
// whose id begins with "h:" (hidden conversations found by name) carry no
// real user id and are left out.
using FriendIdsByName = std::unordered_map<std::string, std::vector<std::string>>;
FriendIdsByName friend_ids_by_name(const std::vector<db::Contact>& friends);

// Gives a friend row without uid the id of the one friend contact bearing
// exactly its name; a name that two contacts share, or none, gives nothing.
void fill_friend_ids(std::vector<GroupMember>& rows, const FriendIdsByName& by_name);

// Appends one row per stored member id that no row carries (ids listed twice
// give two rows), while the rows number fewer than kMaxMembers. Returns how
// many were added.
size_t add_id_only_rows(std::vector<GroupMember>& rows, const std::vector<std::string>& member_ids,
                        const std::vector<std::string>& friend_ids);

}  // namespace exporter

namespace export_cmd {

inline constexpr const char* kMembersCancelledText = "Đã huỷ xuất thành viên";
inline constexpr const char* kMembersNoAccountText = "Không tìm thấy tài khoản";
inline constexpr const char* kListMembersNote = "Đang đọc thành viên nhóm";
inline constexpr const char* kExportMembersNote = "Đang xuất thành viên nhóm";
inline constexpr std::chrono::seconds kGroupMembersLimit{1800};
inline constexpr std::chrono::seconds kCancelTaskLimit{5};

// `list_group_members`: the group's members with a user id, the account's
// own row left out, read with ids. Waits for the account window.
runtime::Task<Result<std::vector<exporter::GroupMember>>> list_group_members(AppState& app, std::string account_id,
                                                                             std::string group_id,
                                                                             std::string group_name);

struct MembersExport {
  std::string accountId;
  std::string targetId;    // the group's id
  std::string targetName;  // the group's name
  std::string outDir;
  std::optional<bool> withIds;  // absent: true
};

// `export_group_members`: refused at once while another export runs; else
// the flow below, with the busy flag held until it ends.
runtime::Task<Result<exporter::MembersSummary>> export_group_members(AppState& app, MembersExport req);
// The flow proper: folder check, friend contacts, the page's list, the
// friend-id fill and ID-only rows, the file.
runtime::Task<Result<exporter::MembersSummary>> export_group_members_inner(AppState& app, MembersExport req,
                                                                           bool with_ids);

// `cancel_members_export`: sets the export cancel flag and asks the page to
// stop its running task, outside the window queue. Never fails: null.
runtime::Task<exporter::Json> cancel_members_export(AppState& app, std::string account_id);

}  // namespace export_cmd
