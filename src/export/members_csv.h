#pragma once
// The members CSV file of one Zalo group: byte order mark, a fixed header,
// one CRLF line per member with the group's name and id on every line. The
// friend-request import reads it back line by line, so no field ever holds a
// line break: CR and LF inside a field are written as blanks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "export/members.h"

namespace exporter {

// Byte order mark, header and CRLF: 71 bytes, the whole file of an empty group.
inline constexpr std::string_view kMembersCsvHead =
    "\xEF\xBB\xBF"
    "STT,Tên,User ID,Vai trò,Bạn bè,Ghi chú,Nhóm,Nhóm ID,Avatar\r\n";

inline constexpr const char* kIdOnlyNote = "Chỉ có ID (Zalo không hiện tên)";

// <folder>/members_<safe group name>_<stamp at UTC+7>.csv; touches no disk.
std::filesystem::path members_csv_path(const std::filesystem::path& folder, std::string_view group_name,
                                       int64_t now_secs);

// One field as written: CR and LF become blanks; a field that a spreadsheet
// would run as a formula gets a leading apostrophe (the import removes it);
// a field holding a double quote, a comma or a semicolon is quoted, its
// double quotes doubled.
std::string csv_field(std::string_view field);

// The whole file's bytes.
std::string members_csv(std::string_view group_name, std::string_view group_id, const std::vector<GroupMember>& rows);

// Writes members_csv into a new file at `path` or, when that name is taken,
// at the first free "<name> (2).csv", "<name> (3).csv"...; never replaces a
// file. Answers the path written; the error is the system's message.
Result<std::filesystem::path> write_members_csv(const std::filesystem::path& path, std::string_view group_name,
                                                std::string_view group_id, const std::vector<GroupMember>& rows);

}  // namespace exporter
