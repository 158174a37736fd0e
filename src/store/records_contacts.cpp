// Auto-reply rules, their log, per-conversation overrides and contacts.
#include <algorithm>

#include "store/db.h"
#include "store/records.h"
#include "store/records_internal.h"

namespace db {

using detail::nullable;

// Columns are read by their position in AUTO_REPLY_COLS, and all ten are required: a NULL in one
// fails the row.
AutoReply row_to_auto_reply(const SQLite::Statement& row) {
  AutoReply r;
  r.id = col_text(row, 0);
  r.accountId = col_text(row, 1);
  r.keywords = col_text(row, 2);
  r.matchMode = col_text(row, 3);
  r.scope = col_text(row, 4);
  r.reply = col_text(row, 5);
  r.cooldownSecs = col_int(row, 6);
  r.enabled = col_bool(row, 7);
  r.createdAt = col_int(row, 8);
  r.updatedAt = col_int(row, 9);
  return r;
}

// Only the error column may be NULL; it then stays absent and is written as null by to_json.
AutoReplyLog row_to_auto_reply_log(const SQLite::Statement& row) {
  AutoReplyLog l;
  l.id = col_int(row, 0);
  l.accountId = col_text(row, 1);
  l.targetId = col_text(row, 2);
  l.targetName = col_text(row, 3);
  l.ruleId = col_text(row, 4);
  l.incoming = col_text(row, 5);
  l.reply = col_text(row, 6);
  l.error = col_opt_text(row, 7);
  l.at = col_int(row, 8);
  return l;
}

// source and ref_id use an empty string for "not set", so they are read as required text and a
// NULL there fails the row.
ThreadAutoReply thread_autoreply_row(const SQLite::Statement& row) {
  ThreadAutoReply t;
  t.account_id = col_text(row, 0);
  t.target_id = col_text(row, 1);
  t.target_name = col_text(row, 2);
  t.mode = col_text(row, 3);
  t.source = col_text(row, 4);
  t.ref_id = col_text(row, 5);
  t.updated_at = col_int(row, 6);
  return t;
}

void to_json(ordered_json& j, const AutoReply& r) {
  j = ordered_json::object();
  j["id"] = r.id;
  j["accountId"] = r.accountId;
  j["keywords"] = r.keywords;
  j["matchMode"] = r.matchMode;
  j["scope"] = r.scope;
  j["reply"] = r.reply;
  j["cooldownSecs"] = r.cooldownSecs;
  j["enabled"] = r.enabled;
  j["createdAt"] = r.createdAt;
  j["updatedAt"] = r.updatedAt;
}

void to_json(ordered_json& j, const AutoReplyLog& l) {
  j = ordered_json::object();
  j["id"] = l.id;
  j["accountId"] = l.accountId;
  j["targetId"] = l.targetId;
  j["targetName"] = l.targetName;
  j["ruleId"] = l.ruleId;
  j["incoming"] = l.incoming;
  j["reply"] = l.reply;
  j["error"] = nullable(l.error);
  j["at"] = l.at;
}

std::optional<ordered_json> col_json(const SQLite::Statement& st, int idx) {
  auto text = col_opt_text(st, idx);
  if (!text) return std::nullopt;
  auto parsed = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Broken text counts as absent and does not fail the row, so one bad raw value cannot spoil a
  // whole contact listing. The valid text null is different: it gives a present value holding JSON
  // null.
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::vector<std::string> split_tags(const std::optional<std::string>& joined) {
  std::vector<std::string> tags;
  // NULL means no tags, while an empty string goes through the loop and gives one empty tag.
  if (!joined) return tags;
  std::string_view rest = *joined;
  for (;;) {
    // For "b", separator, "a" the first pass cuts at 1 and stores "b", the second finds no
    // separator and stores "a"; sorting then gives a, b. When nothing is found cut is npos, and
    // substr takes all that is left.
    auto cut = rest.find(TAG_SEPARATOR);
    tags.emplace_back(rest.substr(0, cut));
    // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would never end.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // std::string compares its chars as unsigned bytes.
  std::sort(tags.begin(), tags.end());
  return tags;
}

Contact row_to_contact(const SQLite::Statement& row) {
  Contact c;
  c.accountId = col_text(row, 0);
  c.id = col_text(row, 1);
  c.kind = col_text(row, 2);
  c.name = col_text(row, 3);
  c.avatar = col_opt_text(row, 4);
  c.source = col_opt_text(row, 5);
  c.hidden = col_bool(row, 6);
  c.raw = col_json(row, 7);
  c.pinned = col_bool(row, 8);
  c.unread = col_int(row, 9);
  c.lastMsgAt = col_opt_int(row, 10);
  c.excluded = col_bool(row, 11);
  // The joined tags must be the thirteenth column of the listing, after the contact's own twelve.
  c.tags = split_tags(col_opt_text(row, 12));
  return c;
}

void to_json(ordered_json& j, const Contact& c) {
  j = ordered_json::object();
  j["accountId"] = c.accountId;
  j["id"] = c.id;
  j["kind"] = c.kind;
  j["name"] = c.name;
  j["avatar"] = nullable(c.avatar);
  j["source"] = nullable(c.source);
  j["hidden"] = c.hidden;
  // raw is nested as a JSON value, not as a string holding JSON, so the reader needs no second
  // parse.
  j["raw"] = nullable(c.raw);
  j["pinned"] = c.pinned;
  j["unread"] = c.unread;
  j["lastMsgAt"] = nullable(c.lastMsgAt);
  j["excluded"] = c.excluded;
  j["tags"] = c.tags;
}

}  // namespace db
