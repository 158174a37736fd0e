#pragma once
// Members files read back: the CSV the member export writes (any column
// order, extra columns ignored, headers in Vietnamese with or without
// diacritics or in English) as send recipients or as queued friend requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"

namespace friends {

using Json = nlohmann::ordered_json;

inline constexpr const char* kEmptyCsvText = "file csv trống";
inline constexpr const char* kNoUidColumnText = "file csv thiếu cột 'User ID'";
inline constexpr const char* kTargetsNoGroupText =
    "File này không ghi nhóm (xuất từ bản cũ). Xuất lại danh sách thành viên rồi nhập lại";
inline constexpr const char* kImportNoGroupText =
    "File này không ghi nhóm (xuất từ bản cũ). Chọn nhóm nguồn rồi nhập lại, hoặc xuất lại danh sách thành viên";
inline constexpr const char* kUnknownGroupNameText = "Không biết tên nhóm; đồng bộ danh bạ rồi chọn lại nhóm";

struct ImportRow {
  std::string uid;
  std::string name;
  bool isFriend = false;
  bool me = false;
};

struct ParsedMembersFile {
  std::string groupName;               // empty when no row names one
  std::optional<std::string> groupId;  // never empty when present
  std::vector<ImportRow> rows;
};

struct MemberTarget {
  std::string uid;
  std::string name;
  std::string groupId;
  std::string groupName;
  bool isFriend = false;
};

struct ImportSummary {
  uint64_t added = 0;
  uint64_t alreadyListed = 0;
  uint64_t alreadyFriends = 0;
  uint64_t me = 0;
  uint64_t invalid = 0;
  std::string groupName;
};

void to_json(Json& j, const MemberTarget& t);
void to_json(Json& j, const ImportSummary& s);

// At least 8 ASCII digits and nothing else, after trimming.
bool valid_uid(std::string_view uid);

Result<ParsedMembersFile> parse_csv(std::string_view text);
Result<ParsedMembersFile> parse_file(const std::string& path);

// `import_member_targets`: the members with a valid uid, the account's own
// row left out; touches no database.
Result<std::vector<MemberTarget>> import_member_targets(const std::string& path);
// `friend_import`: one queued request per new member of the file, for the
// account; friends, the account itself and people it already has a request
// for are counted, not queued.
Result<ImportSummary> friend_import(AppState& app, const std::string& account_id, const std::string& path,
                                    const std::optional<std::string>& group_id,
                                    const std::optional<std::string>& group_name);

}  // namespace friends
