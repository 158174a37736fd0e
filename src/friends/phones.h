#pragma once
// Phone lists: any CSV or text file with a column of Vietnamese phone numbers
// and perhaps a column of names, read into 10-digit national numbers, as send
// recipients or as queued friend requests by phone number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "friends/members_file.h"

namespace phones {

using Json = nlohmann::ordered_json;

inline constexpr const char* kNoValidNumberText = "File không có số điện thoại hợp lệ (10 số, bắt đầu bằng 0)";
// The group name of the requests a phone list queues.
inline constexpr const char* kPhoneGroupName = "số điện thoại";

struct PhoneTarget {
  std::string phone;
  std::string name;
};

struct PhoneImport {
  std::vector<PhoneTarget> targets;  // distinct numbers, first row wins
  uint64_t invalid = 0;
};

void to_json(Json& j, const PhoneTarget& t);
void to_json(Json& j, const PhoneImport& p);

// The 10-digit number ("0" and nine digits, not "00") a text stands for:
// its ASCII digits, "84" and nine digits or nine digits alone read as the
// national form; none when that gives no valid number.
std::optional<std::string> normalize_phone(std::string_view text);

// The decoded text of a phone list.
Result<PhoneImport> parse_csv(std::string_view text);

// `import_phone_targets`: at least one number, or an error.
Result<PhoneImport> import_phone_targets(const std::string& path);

}  // namespace phones

namespace friends {

// `friend_import_phones`: one queued request per number new to the account.
Result<ImportSummary> friend_import_phones(AppState& app, const std::string& account_id, const std::string& path);

}  // namespace friends
