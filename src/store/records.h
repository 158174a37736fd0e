#pragma once
// Stored records: plain values read from one result row, and their JSON forms
// (camelCase keys in declared order, every key present, absent values null).
//
// Row readers take a row whose columns stand in the order of the record's
// column list (or result shape) and throw db::ReadError when a column breaks
// its rule (a NULL where a value is required, a value of another type); the
// calling query turns that into its failure with db::attempt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace db {

using nlohmann::ordered_json;

// --- column lists: SELECT them, or INSERT them with ?1..?N in list order ---

inline constexpr const char* ACCOUNT_COLS =
    "id, name, zalo_name, status, created_at, last_seen, avatar, kind, fb_profile_id, fb_profile_name, "
    "fb_profile_kind";
inline constexpr const char* JOB_COLS =
    "id, account_id, target_id, target_name, text, run_at, status, result, created_at, images, split_images, "
    "batch_id, sent_at, via_group_id, via_group_name, sent_text, error, attempts, phone, pressed_at";
inline constexpr const char* TEMPLATE_COLS =
    "id, name, text, images, split_images, created_at, updated_at, account_id";
inline constexpr const char* AUTO_REPLY_COLS =
    "id, account_id, keywords, match_mode, scope, reply, cooldown_secs, enabled, created_at, updated_at";
// Only selected: groups are inserted with column lists of their own.
inline constexpr const char* FB_GROUP_COLS =
    "id, account_id, fb_id, name, url, note, synced_at, last_posted_at, created_at, privacy, joined, source, "
    "members, postable, profile_id";
inline constexpr const char* FB_POST_COLS =
    "id, account_id, group_id, group_name, group_url, text, images, status, post_url, error, created_at, "
    "posted_at, run_at, batch_id, attempts, profile_id, profile_name";

// Separator between the tags that the contact listing joins into one column.
inline constexpr char TAG_SEPARATOR = '\x1f';

// --- shared value forms ---

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
std::string json_text(const ordered_json& j);

// An image-path list as stored: compact JSON array of strings, "[]" when empty.
std::string images_to_json(const std::vector<std::string>& images);
// A stored image list: anything but a JSON array of strings gives the empty list.
std::vector<std::string> parse_images(std::string_view text);
// Column holding an image list: text (NULL fails the row), parsed as above.
std::vector<std::string> col_images(const SQLite::Statement& st, int idx);

// --- accounts, jobs, batches, templates ---

struct Account {
  std::string id;
  std::string name;
  std::string kind;  // "zalo" or "facebook"
  std::optional<std::string> zaloName;
  std::string status;  // "new", "logged_in", "logged_out", "checkpoint"
  int64_t createdAt = 0;
  std::optional<int64_t> lastSeen;
  std::optional<std::string> avatar;
  std::optional<std::string> fbProfileId;
  std::optional<std::string> fbProfileName;
  std::optional<std::string> fbProfileKind;  // "personal" or "page"

  // True unless kind is exactly "facebook".
  bool is_zalo() const { return kind != "facebook"; }
};

struct Job {
  std::string id;
  std::string accountId;
  std::string targetId;
  std::string targetName;
  std::string text;
  int64_t runAt = 0;
  std::string status;  // "pending", "running", "done", "failed", "cancelled"
  std::optional<std::string> result;
  std::optional<std::string> sentText;
  std::optional<std::string> error;
  int64_t attempts = 0;
  int64_t createdAt = 0;
  std::vector<std::string> images;
  bool splitImages = false;
  std::optional<std::string> batchId;
  std::optional<int64_t> sentAt;
  std::optional<std::string> viaGroupId;
  std::optional<std::string> viaGroupName;
  std::optional<std::string> phone;
  // When the page was let press send for it: a failed job with this mark may
  // have gone out, so it is never put back without asking.
  std::optional<int64_t> pressedAt;
};

struct Batch {
  std::string id;
  std::string accountId;
  std::string name;
  int64_t createdAt = 0;
  int64_t total = 0;
  int64_t pending = 0;
  int64_t running = 0;
  int64_t done = 0;
  int64_t failed = 0;
  int64_t cancelled = 0;
  std::optional<int64_t> nextRunAt;
};

struct Template {
  std::string id;
  std::string accountId;
  std::string name;
  std::string text;
  std::vector<std::string> images;
  bool splitImages = false;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

// Activity counts of one account; computed by a query, no row reader.
struct AccountOverview {
  int64_t sentToday = 0;
  int64_t pending = 0;
  int64_t running = 0;
  int64_t doneTotal = 0;
  int64_t failed7d = 0;
  std::optional<int64_t> lastSentAt;
  std::optional<int64_t> nextRunAt;
  int64_t batchesActive = 0;
  int64_t friends = 0;
  int64_t groups = 0;
  int64_t unread = 0;
  int64_t pinned = 0;
};

Account row_to_account(const SQLite::Statement& row);   // ACCOUNT_COLS
Job row_to_job(const SQLite::Statement& row);           // JOB_COLS
// The batch counting query: id, account_id, name, created_at, COUNT of jobs,
// SUMs of pending/running/done/failed/cancelled (NULL reads 0), MIN pending run_at.
Batch row_to_batch(const SQLite::Statement& row);
Template row_to_template(const SQLite::Statement& row);  // TEMPLATE_COLS

void to_json(ordered_json& j, const Account& a);
void to_json(ordered_json& j, const Job& job);
// The same JSON form, made from a job that is given up (its texts are moved).
ordered_json job_json(Job job);
void to_json(ordered_json& j, const Batch& b);
void to_json(ordered_json& j, const Template& t);
// The overview has no object of its own: its twelve keys go into `obj`.
void write_overview(ordered_json& obj, const AccountOverview& o);

// --- auto-reply rules, log and per-conversation overrides ---

struct AutoReply {
  std::string id;
  std::string accountId;
  std::string keywords;
  std::string matchMode;  // "exact", "starts", "contains"
  std::string scope;      // "all", "friend", "group"
  std::string reply;
  int64_t cooldownSecs = 0;
  bool enabled = true;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

struct AutoReplyLog {
  int64_t id = 0;
  std::string accountId;
  std::string targetId;
  std::string targetName;
  std::string ruleId;  // a rule id, or "tpl:" and a template id
  std::string incoming;
  std::string reply;
  std::optional<std::string> error;
  int64_t at = 0;
};

// Used inside the core only; no JSON form.
struct ThreadAutoReply {
  std::string account_id;
  std::string target_id;
  std::string target_name;
  std::string mode;    // "on" or "off"
  std::string source;  // "template", "rule" or empty
  std::string ref_id;  // empty when not set
  int64_t updated_at = 0;
};

AutoReply row_to_auto_reply(const SQLite::Statement& row);  // AUTO_REPLY_COLS
// The log listing: id, account_id, target_id, target_name, rule_id, incoming, reply, error, at.
AutoReplyLog row_to_auto_reply_log(const SQLite::Statement& row);
// The override queries: account_id, target_id, target_name, mode, source, ref_id, updated_at.
ThreadAutoReply thread_autoreply_row(const SQLite::Statement& row);

void to_json(ordered_json& j, const AutoReply& r);
void to_json(ordered_json& j, const AutoReplyLog& l);

// --- contacts and conversations ---

struct Contact {
  std::string accountId;
  std::string id;
  std::string kind;  // "friend" or "group"
  std::string name;
  std::optional<std::string> avatar;
  std::optional<std::string> source;  // "dom", "hidden", "thread"
  bool hidden = false;
  std::optional<ordered_json> raw;  // the page's own data; written as the value itself
  bool pinned = false;
  int64_t unread = 0;
  std::optional<int64_t> lastMsgAt;
  bool excluded = false;
  std::vector<std::string> tags;  // ascending byte order
};

// One conversation of the page's conversation list (input of update_threads).
struct ThreadInfo {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> avatar;
  bool pinned = false;
  int64_t unread = 0;
  std::optional<int64_t> lastMsgAt;
};

// A raw column: optional text parsed as JSON of any shape; text that is not
// JSON gives nothing.
std::optional<ordered_json> col_json(const SQLite::Statement& st, int idx);
// Joined tags (TAG_SEPARATOR between them, NULL for none): every piece kept,
// sorted by bytes.
std::vector<std::string> split_tags(const std::optional<std::string>& joined);

// The contact listing: account_id, id, kind, name, avatar, source, hidden, raw,
// pinned, unread, last_msg_at, excluded, then the joined tags.
Contact row_to_contact(const SQLite::Statement& row);

void to_json(ordered_json& j, const Contact& c);

// --- Facebook groups and posts ---

struct FbGroup {
  std::string id;
  std::string accountId;
  std::string fbId;
  std::string name;
  std::string url;
  std::optional<std::string> note;
  int64_t syncedAt = 0;
  std::optional<int64_t> lastPostedAt;
  int64_t createdAt = 0;
  std::string privacy = "unknown";  // "public", "private", "unknown"
  bool joined = true;
  std::string source = "joined";  // "joined", "search", "import"
  std::optional<std::string> members;
  std::optional<bool> postable;
  std::optional<std::string> profileId;
};

// A group found by search or read from a file, before it is stored.
struct FoundGroup {
  std::string fbId;
  std::string name;
  std::string url;
  std::optional<std::string> privacy;
  std::optional<std::string> members;
  std::optional<bool> joined;
};

struct FbPost {
  std::string id;
  std::string accountId;
  std::optional<std::string> groupId;
  std::string groupName;
  std::string groupUrl;
  std::string text;
  std::vector<std::string> images;
  std::string status;  // "queued", "posting", "posted", "pending_approval", "failed", "skipped", "cancelled"
  std::optional<std::string> postUrl;
  std::optional<std::string> error;
  int64_t createdAt = 0;
  std::optional<int64_t> postedAt;
  int64_t runAt = 0;
  std::optional<std::string> batchId;
  int64_t attempts = 0;
  std::optional<std::string> profileId;
  std::optional<std::string> profileName;
};

FbGroup row_to_fb_group(const SQLite::Statement& row);  // FB_GROUP_COLS
FbPost row_to_fb_post(const SQLite::Statement& row);    // FB_POST_COLS

void to_json(ordered_json& j, const FbGroup& g);
void to_json(ordered_json& j, const FoundGroup& g);
void to_json(ordered_json& j, const FbPost& p);

// One found group from an object (keys fbId, name, url, privacy, members,
// joined; others ignored) or an array of 3 to 6 values in that order.
Result<FoundGroup> found_group_from_json(const ordered_json& v);
// An array of found groups; the first invalid element fails the whole array.
Result<std::vector<FoundGroup>> found_groups_from_json(const ordered_json& v);

}  // namespace db
