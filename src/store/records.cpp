/*
 * Turns result rows into accounts, jobs, batches and templates, and these into JSON objects. The
 * row readers address columns by number, so each depends on the order of its SELECT and not on the
 * order of the struct's fields. The JSON writers insert keys in the order the front end sees them,
 * since ordered_json keeps insertion order. Image lists pass through here both ways:
 * images_to_json makes the stored text and parse_images reads it back.
 */
#include "store/records.h"

#include "store/db.h"
#include "store/records_internal.h"

namespace db {

using detail::nullable;

std::string json_text(const ordered_json& j) {
  // Indent -1 gives a single line and the false leaves non-ASCII characters unescaped. The replace
  // handler matters because the default one throws on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string images_to_json(const std::vector<std::string>& images) { return json_text(ordered_json(images)); }

std::vector<std::string> parse_images(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an array and so ends
  // as the empty list below.
  auto parsed = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  out.reserve(parsed.size());
  for (const auto& v : parsed) {
    // One element of another type drops the whole list: ["a.png", 5] gives no images, not just
    // a.png.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> col_images(const SQLite::Statement& st, int idx) { return parse_images(col_text(st, idx)); }

// The numbers are positions in ACCOUNT_COLS: kind is read from column 7 although the struct
// declares it third. A column inserted mid-list shifts every later number.
Account row_to_account(const SQLite::Statement& row) {
  Account a;
  a.id = col_text(row, 0);
  a.name = col_text(row, 1);
  a.zaloName = col_opt_text(row, 2);
  a.status = col_text(row, 3);
  a.createdAt = col_int(row, 4);
  a.lastSeen = col_opt_int(row, 5);
  a.avatar = col_opt_text(row, 6);
  a.kind = col_text(row, 7);
  a.fbProfileId = col_opt_text(row, 8);
  a.fbProfileName = col_opt_text(row, 9);
  a.fbProfileKind = col_opt_text(row, 10);
  return a;
}

Job row_to_job(const SQLite::Statement& row) {
  Job j;
  j.id = col_text(row, 0);
  j.accountId = col_text(row, 1);
  j.targetId = col_text(row, 2);
  j.targetName = col_text(row, 3);
  j.text = col_text(row, 4);
  j.runAt = col_int(row, 5);
  j.status = col_text(row, 6);
  j.result = col_opt_text(row, 7);
  j.createdAt = col_int(row, 8);
  j.images = col_images(row, 9);
  j.splitImages = col_bool(row, 10);
  j.batchId = col_opt_text(row, 11);
  j.sentAt = col_opt_int(row, 12);
  j.viaGroupId = col_opt_text(row, 13);
  j.viaGroupName = col_opt_text(row, 14);
  j.sentText = col_opt_text(row, 15);
  j.error = col_opt_text(row, 16);
  j.attempts = col_int(row, 17);
  j.phone = col_opt_text(row, 18);
  j.pressedAt = col_opt_int(row, 19);
  return j;
}

Batch row_to_batch(const SQLite::Statement& row) {
  Batch b;
  b.id = col_text(row, 0);
  b.accountId = col_text(row, 1);
  b.name = col_text(row, 2);
  b.createdAt = col_int(row, 3);
  b.total = col_int(row, 4);
  // SUM over no rows is NULL in SQL, so a batch without jobs would fail a required read here.
  // COUNT gives 0 in that case, which is why total needs no default.
  b.pending = col_opt_int(row, 5).value_or(0);
  b.running = col_opt_int(row, 6).value_or(0);
  b.done = col_opt_int(row, 7).value_or(0);
  b.failed = col_opt_int(row, 8).value_or(0);
  b.cancelled = col_opt_int(row, 9).value_or(0);
  b.nextRunAt = col_opt_int(row, 10);
  return b;
}

Template row_to_template(const SQLite::Statement& row) {
  Template t;
  t.id = col_text(row, 0);
  t.name = col_text(row, 1);
  t.text = col_text(row, 2);
  t.images = col_images(row, 3);
  t.splitImages = col_bool(row, 4);
  t.createdAt = col_int(row, 5);
  t.updatedAt = col_int(row, 6);
  // A NULL account becomes an empty accountId instead of failing the row.
  t.accountId = col_opt_text(row, 7).value_or("");
  return t;
}

void to_json(ordered_json& j, const Account& a) {
  // Starting from a fresh object drops whatever j held, so the keys come out in exactly the order
  // written below.
  j = ordered_json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["kind"] = a.kind;
  j["zaloName"] = nullable(a.zaloName);
  j["status"] = a.status;
  j["createdAt"] = a.createdAt;
  j["lastSeen"] = nullable(a.lastSeen);
  j["avatar"] = nullable(a.avatar);
  j["fbProfileId"] = nullable(a.fbProfileId);
  j["fbProfileName"] = nullable(a.fbProfileName);
  j["fbProfileKind"] = nullable(a.fbProfileKind);
}

namespace {

// An optional value moved into JSON: the value, or null when absent.
template <class T>
ordered_json moved_or_null(std::optional<T>& v) {
  // The optional still counts as set afterwards but holds a moved-from value, so each field may be
  // passed only once.
  return v ? ordered_json(std::move(*v)) : ordered_json(nullptr);
}

}  // namespace

// Takes the job by value so that a caller can move it in and no text or image path is copied on
// the way to JSON.
ordered_json job_json(Job job) {
  ordered_json j = ordered_json::object();
  // The keys are fixed and distinct: appended in order without the look-up
  // for an existing key that each j[key] makes, into room made once.
  auto& fields = static_cast<std::vector<ordered_json::object_t::value_type>&>(j.get_ref<ordered_json::object_t&>());
  // Matches the twenty put calls below; a key added there should raise it too, or the vector has
  // to grow.
  fields.reserve(20);
  // Nothing here checks for an existing key, so putting the same key twice would write it twice in
  // the object.
  auto put = [&](const char* key, ordered_json v) { fields.emplace_back(key, std::move(v)); };
  put("id", std::move(job.id));
  put("accountId", std::move(job.accountId));
  put("targetId", std::move(job.targetId));
  put("targetName", std::move(job.targetName));
  put("text", std::move(job.text));
  put("runAt", job.runAt);
  put("status", std::move(job.status));
  put("result", moved_or_null(job.result));
  put("sentText", moved_or_null(job.sentText));
  put("error", moved_or_null(job.error));
  put("attempts", job.attempts);
  put("createdAt", job.createdAt);
  put("images", std::move(job.images));
  put("splitImages", job.splitImages);
  put("batchId", moved_or_null(job.batchId));
  put("sentAt", moved_or_null(job.sentAt));
  put("viaGroupId", moved_or_null(job.viaGroupId));
  put("viaGroupName", moved_or_null(job.viaGroupName));
  put("phone", moved_or_null(job.phone));
  put("pressedAt", moved_or_null(job.pressedAt));
  return j;
}

// The const job is copied for the by-value parameter; code that no longer needs its job avoids
// this by moving it into job_json.
void to_json(ordered_json& j, const Job& job) { j = job_json(job); }

void to_json(ordered_json& j, const Batch& b) {
  j = ordered_json::object();
  j["id"] = b.id;
  j["accountId"] = b.accountId;
  j["name"] = b.name;
  j["createdAt"] = b.createdAt;
  j["total"] = b.total;
  j["pending"] = b.pending;
  j["running"] = b.running;
  j["done"] = b.done;
  j["failed"] = b.failed;
  j["cancelled"] = b.cancelled;
  j["nextRunAt"] = nullable(b.nextRunAt);
}

void to_json(ordered_json& j, const Template& t) {
  j = ordered_json::object();
  j["id"] = t.id;
  j["accountId"] = t.accountId;
  j["name"] = t.name;
  j["text"] = t.text;
  j["images"] = t.images;
  j["splitImages"] = t.splitImages;
  j["createdAt"] = t.createdAt;
  j["updatedAt"] = t.updatedAt;
}

// Unlike the to_json functions this does not reset obj: keys already there stay, and one with the
// same name is overwritten. obj must be an object or null, because indexing another JSON type by
// key throws.
void write_overview(ordered_json& obj, const AccountOverview& o) {
  obj["sentToday"] = o.sentToday;
  obj["pending"] = o.pending;
  obj["running"] = o.running;
  obj["doneTotal"] = o.doneTotal;
  obj["failed7d"] = o.failed7d;
  obj["lastSentAt"] = nullable(o.lastSentAt);
  obj["nextRunAt"] = nullable(o.nextRunAt);
  obj["batchesActive"] = o.batchesActive;
  obj["friends"] = o.friends;
  obj["groups"] = o.groups;
  obj["unread"] = o.unread;
  obj["pinned"] = o.pinned;
}

}  // namespace db
