/*
 * Extracts distinct 10-digit phone numbers, with names where there are any, from loosely formatted
 * lists, and can store them as friend requests. phones::parse_csv picks the columns, decides
 * whether the first line is a header or already data, and passes each phone cell through
 * normalize_phone. import_phone_targets returns the parsed list, while friend_import_phones writes
 * each number to the store under a uid made from it. The file is read and parsed before the
 * database lock is taken.
 */
#include "friends/phones.h"

#include <array>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text_unicode.h"
#include "friends/csv_line.h"
#include "friends/list_file.h"
#include "friends/store.h"
#include "runtime/clock.h"

namespace phones {

namespace {

// Header prefixes of the phone column. The bare "số" also starts "Số thứ tự"
// and such, so it only counts when no cell has one of the others.
constexpr std::array<std::string_view, 9> kPhonePrefixes = {
    "sđt", "sdt", "số điện thoại", "so dien thoai", "điện thoại", "dien thoai", "phone", "mobile", "tel"};
constexpr std::string_view kBarePhonePrefix = "số";
constexpr std::array<std::string_view, 9> kNamePrefixes = {"tên",       "ten",      "name",      "họ tên", "ho ten",
                                                           "họ và tên", "ho va ten", "khách",   "khach"};

std::string_view strip(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// A header cell as it is compared.
std::string header_cell(std::string_view cell) { return text::to_lower(strip(text::trim(cell), '"')); }

// The leftmost matching cell wins, whatever the order of the prefixes. Only the start of a cell is
// compared, so "phone number" matches "phone".
template <size_t N>
std::optional<size_t> leftmost(const std::vector<std::string>& cells, const std::array<std::string_view, N>& prefixes) {
  for (size_t i = 0; i < cells.size(); ++i)
    for (auto p : prefixes)
      if (std::string_view(cells[i]).starts_with(p)) return i;
  return std::nullopt;
}

// Letters of any script count, not just ASCII, so Vietnamese headers are recognised as words.
// Malformed sequences give a negative c and are skipped.
bool has_letter(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  }
  return false;
}

std::string cell_at(const std::vector<std::string>& cells, const std::optional<size_t>& col) {
  if (!col || *col >= cells.size()) return {};
  // Spreadsheet users put an apostrophe before a number to keep its leading zero; it is removed
  // here, from names as well as from phones.
  return std::string(strip(text::trim(cells[*col]), '\''));
}

}  // namespace

void to_json(Json& j, const PhoneTarget& t) {
  j = Json::object();
  j["phone"] = t.phone;
  j["name"] = t.name;
}

void to_json(Json& j, const PhoneImport& p) {
  j = Json::object();
  j["targets"] = p.targets;
  j["invalid"] = p.invalid;
}

// Everything but ASCII digits is dropped first, so spaces, dots and "+" do not matter. "+84 912
// 345 678" leaves 84912345678, 11 digits, and becomes 0912345678; "912345678", whose leading zero
// was lost, becomes the same number. The final test then decides for every form: "0012345678" has
// ten digits but is refused for its second zero.
std::optional<std::string> normalize_phone(std::string_view text) {
  std::string d;
  for (char c : text)
    if (c >= '0' && c <= '9') d += c;
  std::string candidate = d;
  if (d.size() >= 2) {
    if (d.starts_with("84"))
      candidate = d.size() == 11 ? "0" + d.substr(2) : d;
    else if (d.size() == 9 && d[0] != '0')
      candidate = "0" + d;
  }
  if (candidate.size() == 10 && candidate[0] == '0' && candidate[1] != '0') return candidate;
  return std::nullopt;
}

Result<PhoneImport> parse_csv(std::string_view text) {
  // Text from read_list_file has no leading marks any more; this serves callers that pass text
  // from elsewhere. A mark left in place would become part of the first cell and hide its header.
  size_t skip = 0;
  while (text.substr(skip).starts_with("\xEF\xBB\xBF")) skip += 3;
  std::vector<std::string_view> lines;
  for (auto line : friends::text_lines(text.substr(skip)))
    if (!friends::blank(line)) lines.push_back(text::trim(line));
  size_t at = 0;
  if (at < lines.size() && friends::separator_hint(lines[at])) ++at;
  if (at >= lines.size()) return err(friends::kEmptyCsvText);

  std::vector<std::string> first = friends::split_csv_line(lines[at]);
  std::vector<std::string> header;
  for (const auto& cell : first) header.push_back(header_cell(cell));
  std::optional<size_t> phone_col = leftmost(header, kPhonePrefixes);
  // Second choice only: with "Số thứ tự,Số điện thoại" the first search already took column 1, and
  // the bare prefix would have taken column 0.
  if (!phone_col) phone_col = leftmost(header, std::array<std::string_view, 1>{kBarePhonePrefix});
  std::optional<size_t> name_col;
  bool first_is_data = false;
  if (phone_col) {
    name_col = leftmost(header, kNamePrefixes);
  } else {
    // With no phone header the layout is assumed to be the number first and the name, if there is
    // a second cell, next to it.
    phone_col = 0;
    if (first.size() >= 2) name_col = 1;
    const std::string& c0 = header[0];
    // A first cell with letters and no valid number is taken for an unknown heading and dropped.
    // One without letters, such as "12345", is treated as data, so it shows up in the invalid
    // count instead of vanishing.
    first_is_data = normalize_phone(c0).has_value() || c0.empty() || !has_letter(c0);
  }

  PhoneImport out;
  std::unordered_set<std::string> seen;
  for (size_t i = first_is_data ? at : at + 1; i < lines.size(); ++i) {
    const auto cells = friends::split_csv_line(lines[i]);
    auto number = normalize_phone(cell_at(cells, phone_col));
    // Rows with an empty or absent phone cell are counted here too.
    if (!number) {
      ++out.invalid;
      continue;
    }
    // Compared after normalizing, so "+84912345678" and "0912345678" are one person. Repeats are
    // dropped without being counted.
    if (!seen.insert(*number).second) continue;
    out.targets.push_back(PhoneTarget{*number, cell_at(cells, name_col)});
  }
  return out;
}

Result<PhoneImport> import_phone_targets(const std::string& path) {
  auto text = friends::read_list_file(path);
  if (!text) return err(text.error());
  auto parsed = parse_csv(*text);
  if (!parsed) return parsed;
  // An empty recipient list is an error here, whereas friend_import_phones returns a summary with
  // zero added and the invalid count.
  if (parsed->targets.empty()) return err(kNoValidNumberText);
  return parsed;
}

}  // namespace phones

namespace friends {

Result<ImportSummary> friend_import_phones(AppState& app, const std::string& account_id, const std::string& path) {
  auto text = read_list_file(path);
  if (!text) return err(text.error());
  auto parsed = phones::parse_csv(*text);
  if (!parsed) return err(parsed.error());
  ImportSummary s;
  s.invalid = parsed->invalid;
  s.groupName = phones::kPhoneGroupName;
  auto lk = app.db();
  const int64_t now = app.clock.now();
  for (const auto& t : parsed->targets) {
    FriendRequest r;
    r.id = runtime::uuid_hex();
    r.accountId = account_id;
    // The prefix keeps these apart from real uids, which valid_uid limits to digits. Building it
    // from the normalized number gives the same person the same uid in every import.
    r.uid = "p:" + t.phone;
    r.name = t.name.empty() ? t.phone : t.name;
    r.createdAt = r.updatedAt = now;
    // A phone that is set is what marks the request as a phone request for next_queued and
    // count_phone_sent_since.
    r.phone = t.phone;
    auto added = insert(lk.db, r);
    if (!added) return err(added.error());
    ++(*added ? s.added : s.alreadyListed);
  }
  return s;
}

}  // namespace friends
