// Auto-reply: the inbox reader, text matching, override choice and the four
// commands over rules and the reply log.
#include <algorithm>
#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text_unicode.h"
#include "contacts/autoreply.h"
#include "contacts/page_records.h"
#include "runtime/clock.h"
#include "store/db.h"
#include "store/queries_autoreply.h"
#include "store/seeds.h"
#include "store/queries_templates.h"

namespace autoreply {

namespace {

// The same nine names read_inbox asks for below, in the same order; a field added to one belongs
// in the other.
constexpr const char* kInboxFields[] = {"id",   "name",   "kind",   "unread", "lastMsgMs",
                                        "text", "sender", "system", "hidden"};

// The page's previews of messages that carry no text of their own.
constexpr std::array<std::string_view, 26> kPlaceholders = {
    "gif",          "file",           "link",           "ảnh",           "tệp",        "video",
    "voice",        "[gif]",          "[file]",         "[link]",        "sticker",    "[video]",
    "vị trí",       "[sticker]",      "hình ảnh",       "[vị trí]",      "cuộc gọi",   "danh thiếp",
    "nhắc hẹn",     "bình chọn",      "[hình ảnh]",     "[danh thiếp]",  "tin nhắn thoại",
    "cuộc gọi video", "[tin nhắn thoại]", "cuộc gọi thoại",
};

// Letters and numbers of any script count. A negative `c`, which stands for either end of the text
// or an ill-formed byte, does not, so the ends of a text act as word edges.
bool is_alnum(UChar32 c) {
  return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0);
}

// The character that ends just before byte `pos`, or -1 at the start.
UChar32 char_before(std::string_view s, size_t pos) {
  if (pos == 0) return -1;
  // U8_PREV moves `i` back from `pos` to the start of the preceding character, so this is a local
  // copy and `pos` stays as it was.
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_PREV(s.data(), 0, i, c);
  return c;
}

// The character that starts at byte `pos`, or -1 at the end.
UChar32 char_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return -1;
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Byte length of the character at `pos` (an invalid byte is one).
size_t char_len(std::string_view s, size_t pos) {
  // `pos` must lie before the end of `s`: U8_NEXT reads the byte there without a check of its own.
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  (void)c;
  return static_cast<size_t>(i) - pos;
}

// A hit counts only when no letter or number touches it: "gia" is found in "gia?" but not in
// "giao", where "o" follows.
bool word_at(std::string_view t, size_t pos, size_t len) {
  return !is_alnum(char_before(t, pos)) && !is_alnum(char_at(t, pos + len));
}

// Both texts must already be normalised, since the comparison is byte for byte. A mode other than
// "exact" and "starts" is handled as "contains".
bool matches(std::string_view mode, std::string_view t, std::string_view k) {
  if (mode == "exact") return t == k;
  // Only the right edge needs a check, as the left one is the start of the text.
  if (mode == "starts") return t.starts_with(k) && !is_alnum(char_at(t, k.size()));
  // The search resumes one character after a rejected hit, not after the whole of it, so
  // overlapping hits are tried too: in "ba a a" the keyword "a a" fails at byte 1, behind the "b",
  // and matches at byte 3. `k` must not be empty; keywords() drops empty pieces, so a hit lies
  // before the end and char_len has a character to read.
  for (size_t pos = t.find(k); pos != std::string_view::npos; pos = t.find(k, pos + char_len(t, pos)))
    if (word_at(t, pos, k.size())) return true;
  return false;
}

}  // namespace

// One bad record fails the whole answer instead of being skipped. visit() then leaves the
// account's memory untouched and reads the inbox again on a later pass.
Result<std::vector<InboxItem>> read_inbox(const Json& answer) {
  try {
    const Json& list = contacts::answer_array(answer);
    std::vector<InboxItem> out;
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      contacts::RecordReader r(list[i], i, kInboxFields);
      InboxItem it;
      it.id = r.text("id");
      it.name = r.text("name");
      it.kind = r.text("kind");
      // The fallback of 0 leads to no reply, because visit() passes over rows with `unread` at 0
      // or below.
      it.unread = r.int_or("unread", 0);
      it.lastMsgMs = r.int_or("lastMsgMs", 0);
      it.text = r.text_or("text", "");
      it.sender = r.opt_text("sender");
      it.system = r.flag_or("system", false);
      it.hidden = r.flag_or("hidden", false);
      out.push_back(std::move(it));
    }
    return out;
  } catch (const contacts::BadRecord& e) {
    return err(e.what());
  }
}

// ---- text matching ----

std::string norm(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  const auto n = static_cast<int32_t>(text.size());
  // A blank is owed, not written, until another character follows. Leading white space owes
  // nothing and trailing white space is never paid out, so "  Xin \n Chào " becomes "xin chào".
  bool pending_blank = false;
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    // An ill-formed byte gives a negative `c` and is copied through unchanged.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined += ' ';
    pending_blank = false;
    joined.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return text::to_lower(joined);
}

std::vector<std::string> keywords(std::string_view keyword_text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The index runs one past the last byte so that the final piece is closed without a separator:
  // "giá, Ship;;" gives "giá" and "ship". Comparing single bytes is enough because an ASCII
  // separator cannot occur inside a multi-byte UTF-8 character.
  for (size_t i = 0; i <= keyword_text.size(); ++i) {
    if (i < keyword_text.size() && keyword_text[i] != '\n' && keyword_text[i] != ',' && keyword_text[i] != ';')
      continue;
    std::string k = norm(keyword_text.substr(start, i - start));
    if (!k.empty()) out.push_back(std::move(k));
    start = i + 1;
  }
  return out;
}

// One matching keyword is enough. Keywords are stored as typed, so they are split and normalised
// here on each call, the same way as the message.
bool applies(const db::AutoReply& rule, std::string_view kind, std::string_view text) {
  if (!rule.enabled) return false;
  if (rule.scope != "all" && rule.scope != kind) return false;
  const std::string t = norm(text);
  if (t.empty()) return false;
  for (const auto& k : keywords(rule.keywords))
    if (matches(rule.matchMode, t, k)) return true;
  return false;
}

// The whole text has to equal an entry: "Ảnh" alone is a placeholder, "gửi ảnh" is not. Entries of
// kPlaceholders must therefore be in the form norm() produces, lower case with single blanks.
bool is_media_placeholder(std::string_view text) {
  const std::string t = norm(text);
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), t) != kPlaceholders.end();
}

// A failed read gives no reply, just like a missing row. A source other than "template" is looked
// up as a rule, and its `enabled` flag is not consulted, so a disabled rule still answers through
// an override.
std::optional<Choice> resolve_override(SQLite::Database& conn, const db::ThreadAutoReply& ov) {
  if (ov.source == "template") {
    auto tpl = db::get_template(conn, ov.account_id, ov.ref_id);
    if (!tpl || !*tpl) return std::nullopt;
    // The prefix marks the logged id as that of a template rather than of a rule.
    return Choice{"tpl:" + (*tpl)->id, (*tpl)->text, kOverrideCooldown};
  }
  auto rule = db::get_auto_reply(conn, ov.account_id, ov.ref_id);
  if (!rule || !*rule) return std::nullopt;
  // The override's minimum applies to rules as well: a cooldown of 30 becomes 90, while 600 stays
  // 600.
  return Choice{(*rule)->id, (*rule)->reply, std::max((*rule)->cooldownSecs, kOverrideCooldown)};
}

// ---- commands ----

Result<std::vector<db::AutoReply>> list_auto_replies(AppState& app, const std::string& account_id) {
  auto lk = app.db();
  auto rules = db::list_auto_replies(lk.db, account_id);
  if (!rules) return err(db_err(rules.error()));
  return std::move(*rules);
}

Result<db::AutoReply> save_auto_reply(AppState& app, const RuleInput& in) {
  if (keywords(in.keywords).empty()) return err(kNoKeywordText);
  if (text::trim(in.reply).empty()) return err(kNoReplyText);
  // These strings are the ones matches() and applies() compare with, so a new mode or scope has to
  // be added in both places.
  const bool mode_ok = in.matchMode == "exact" || in.matchMode == "starts" || in.matchMode == "contains";
  const bool scope_ok = in.scope == "friend" || in.scope == "group" || in.scope == "all";
  if (!mode_ok || !scope_ok) return err(kBadModeText);
  // A missing flag means enabled. A rule saved as disabled may keep its placeholder until it is
  // switched on.
  if (in.enabled.value_or(true))
    if (auto gap = db::reply_placeholder(in.reply)) return err(kPlaceholderText + *gap);

  const int64_t now = app.clock.now();
  auto lk = app.db();
  std::optional<db::AutoReply> found;
  if (in.id) {
    // An unreadable rule counts as none: the save makes a new one.
    if (auto got = db::get_auto_reply(lk.db, in.accountId, *in.id); got && *got) found = std::move(**got);
  }
  db::AutoReply rule;
  rule.id = found ? found->id : runtime::uuid_hex();
  rule.accountId = in.accountId;
  rule.keywords = std::string(text::trim(in.keywords));
  rule.matchMode = in.matchMode;
  rule.scope = in.scope;
  rule.reply = in.reply;
  // Missing, zero and negative values all become 0, which visit() treats as no cooldown.
  rule.cooldownSecs = in.cooldownSecs && *in.cooldownSecs > 0 ? *in.cooldownSecs : 0;
  rule.enabled = in.enabled.value_or(true);
  rule.createdAt = found ? found->createdAt : now;
  rule.updatedAt = now;
  auto saved = db::upsert_auto_reply(lk.db, rule);
  if (!saved) return err(db_err(saved.error()));
  return rule;
}

// An unknown id is not an error; it reports 0 rows.
Result<uint64_t> delete_auto_reply(AppState& app, const std::string& id) {
  auto lk = app.db();
  auto n = db::attempt([&] { return db::execute(lk.db, "DELETE FROM auto_replies WHERE id = ?1", id); });
  if (!n) return err(db_err(n.error()));
  return static_cast<uint64_t>(*n);
}

// Examples: 0 gives 1, and 1000 gives 500, the number of rows write_log() keeps for an account.
int64_t log_limit(std::optional<int64_t> limit) {
  if (!limit) return 50;
  return std::clamp<int64_t>(*limit, 1, kLogKeep);
}

Result<std::vector<db::AutoReplyLog>> auto_reply_log(AppState& app, const std::string& account_id,
                                                     std::optional<int64_t> limit) {
  auto lk = app.db();
  auto rows = db::list_auto_reply_log(lk.db, account_id, log_limit(limit));
  if (!rows) return err(db_err(rows.error()));
  return std::move(*rows);
}

}  // namespace autoreply
