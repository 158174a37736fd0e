/*
 * Turns events from the conversation bar into database writes, scheduled jobs or export requests,
 * and sends data and notices back through page hooks. on_event picks a handler by kind; handlers
 * read the payload leniently, so a badly typed field counts as missing. Database work sits in
 * short blocks whose lock is released before a toast, event or hook goes out. push_thread_info
 * gathers everything the bar shows in one locked read, and runs again after an override is
 * changed. The label functions serve both the bar and the override list.
 */
#include "contacts/thread_ui.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/logging.h"
#include "base/text_unicode.h"
#include "base/tz.h"
#include "sending/jobs.h"
#include "settings/settings.h"
#include "shell/events.h"
#include "store/db.h"
#include "store/queries_autoreply.h"
#include "store/queries_contacts.h"
#include "store/queries_templates.h"

namespace thread_ui {

namespace {

auto log() { return logging::get("vireolan_lib::thread_ui"); }

// A payload field counts only as a JSON string; anything else is empty.
std::string field(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer above 0 within the signed 64-bit range, else no time.
std::optional<int64_t> run_at(const Json& payload) {
  // Parsed non-negative integers are held as unsigned, so that form is range-checked before the
  // cast. Zero, negatives, fractions such as 1.5 and quoted numbers all give no time, which
  // on_schedule reports as missing input.
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("runAt");
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v == 0 || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer() && it->get<int64_t>() > 0) return it->get<int64_t>();
  return std::nullopt;
}

// Deleting a row that does not exist is not an SQL error, so clearing an absent override succeeds.
Result<void> delete_override(SQLite::Database& conn, const std::string& account_id, const std::string& target_id) {
  return db::attempt([&] {
    db::execute(conn, "DELETE FROM thread_autoreply WHERE account_id = ?1 AND target_id = ?2", account_id, target_id);
  });
}

Result<void> write_override(SQLite::Database& conn, const db::ThreadAutoReply& ov) {
  return db::attempt([&] {
    // The upsert keeps one row per account and conversation: a second choice overwrites the first,
    // including its name and time. The conflict clause depends on a unique key over account_id and
    // target_id.
    db::execute(conn,
                "INSERT INTO thread_autoreply(account_id, target_id, target_name, mode, source, ref_id, updated_at) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(account_id, target_id) DO UPDATE SET "
                "target_name = excluded.target_name, mode = excluded.mode, source = excluded.source, "
                "ref_id = excluded.ref_id, updated_at = excluded.updated_at",
                ov.account_id, ov.target_id, ov.target_name, ov.mode, ov.source, ov.ref_id, ov.updated_at);
  });
}

void on_export(AppState& app, const std::string& account_id, const Json& payload) {
  const std::string id = field(payload, "id");
  if (id.empty()) return toast(app, account_id, kNoThreadText, false, false);
  events::zalo_export(app.shell, account_id, id, field(payload, "name"));
}

void on_schedule(AppState& app, const std::string& account_id, const Json& payload) {
  const std::string id = field(payload, "id");
  const std::string name = field(payload, "name");
  const std::string text = field(payload, "text");
  const auto when = run_at(payload);
  // Text made only of whitespace counts as missing, but the check works on a trimmed view; the job
  // below still gets the untrimmed text.
  if (id.empty() || !when || text::trim(text).empty())
    return toast(app, account_id, kScheduleMissingText, false, false);

  jobs::NewJobs req;
  req.accountId = account_id;
  req.targets.push_back(jobs::NewJobTarget{id, name, std::nullopt, std::nullopt, std::nullopt});
  req.text = text;  // as typed: rendered only when sent
  req.runAt = *when;
  req.batchName = fmt::format("Gửi sau: {}", name);
  auto made = jobs::add_jobs(app, req);
  if (!made) return toast(app, account_id, fmt::format("Không lên lịch được: {}", made.error()), false, false);
  // The last argument asks the page to clear the composer. Only this success path does so, so
  // after a failure the typed text is not asked to be cleared.
  toast(app, account_id,
        fmt::format("Đã lên lịch gửi cho {} lúc {} (xem tab Lịch gửi)", name, tz::at(*when).format("%H:%M %d/%m")),
        true, true);
}

void on_note_save(AppState& app, const std::string& account_id, const Json& payload) {
  Result<void> saved;
  {
    // The lock lives only in this block, so the failure toast below is sent without it. Success
    // shows nothing.
    auto lk = app.db();
    saved = db::set_thread_note(lk.db, account_id, field(payload, "id"), field(payload, "text"));
  }
  if (!saved) toast(app, account_id, fmt::format("Không lưu được ghi chú: {}", saved.error()), false, false);
}

void on_thread_open(AppState& app, const std::string& account_id, const Json& payload) {
  const std::string id = field(payload, "id");
  if (!id.empty()) push_thread_info(app, account_id, id, field(payload, "name"));
}

void on_autoreply_set(AppState& app, const std::string& account_id, const Json& payload) {
  db::ThreadAutoReply ov;
  ov.account_id = account_id;
  ov.target_id = field(payload, "id");
  ov.target_name = field(payload, "name");
  ov.mode = field(payload, "mode");
  ov.source = field(payload, "source");
  ov.ref_id = field(payload, "refId");
  ov.updated_at = app.clock.now();
  // Without a conversation nothing can be stored: saying "Đã bật…" would
  // report a choice that is not there.
  if (ov.target_id.empty()) return toast(app, account_id, kNoThreadText, false, false);
  Result<void> stored;
  {
    auto lk = app.db();
    // The mode "default" is stored as the absence of a row, matching thread_info, which answers
    // "default" when it finds none. Other modes are written as a row.
    stored = ov.mode == "default" ? delete_override(lk.db, account_id, ov.target_id) : write_override(lk.db, ov);
  }
  if (stored) {
    const std::string shown = ov.mode == "on"    ? fmt::format("Đã bật tự trả lời riêng cho {}", ov.target_name)
                              : ov.mode == "off" ? fmt::format("Đã tắt tự trả lời cho {}", ov.target_name)
                                                 : fmt::format("{}: theo luật chung", ov.target_name);
    toast(app, account_id, shown, true, false);
    events::thread_autoreply(app.shell, account_id);
  } else {
    toast(app, account_id, fmt::format("Không lưu được: {}", stored.error()), false, false);
  }
  // The bar shows what is stored now, also after a failure.
  push_thread_info(app, account_id, ov.target_id, ov.target_name);
}

// The setThreadInfo object; every part falls back on its own when unreadable.
Json thread_info(SQLite::Database& conn, const std::string& account_id, const std::string& target_id,
                 const std::string& name) {
  Json info = Json::object();
  info["id"] = target_id;
  info["name"] = name;
  auto note = db::get_thread_note(conn, account_id, target_id);
  // Two layers are unwrapped: the read may have failed, or it may have succeeded without finding a
  // note. Both give an empty string.
  info["note"] = note && *note ? **note : std::string();

  Json auto_reply = Json{{"mode", "default"}};
  // The declared override is tested twice, for a failed read and for no row. Only a stored one
  // replaces the "default" object, so source, refId and label are absent from the answer
  // otherwise.
  if (auto ov = db::get_thread_autoreply(conn, account_id, target_id); ov && *ov) {
    const auto& o = **ov;
    auto_reply = Json{{"mode", o.mode}, {"source", o.source}, {"refId", o.ref_id}, {"label", override_label(conn, o)}};
  }
  info["autoReply"] = std::move(auto_reply);

  Json rules = Json::array();
  if (auto list = db::list_auto_replies(conn, account_id))
    for (const auto& r : *list) rules.push_back(Json{{"id", r.id}, {"label", rule_label(r)}});
  info["rules"] = std::move(rules);

  Json templates = Json::array();
  if (auto list = db::list_templates(conn, account_id))
    for (const auto& t : *list) templates.push_back(Json{{"id", t.id}, {"name", t.name}});
  info["templates"] = std::move(templates);

  auto excluded = db::contact_excluded(conn, account_id, target_id);
  auto tags = db::contact_tags(conn, account_id, target_id);
  std::vector<std::string> tag_list = tags ? std::move(*tags) : std::vector<std::string>{};
  // Sorting gives the bar the same tag order each time, whatever order the store returned. The
  // comparison is by bytes, not by Vietnamese collation.
  std::sort(tag_list.begin(), tag_list.end());
  info["globalOn"] = settings::load(conn, account_id).autoReplyEnabled;
  info["excluded"] = excluded && *excluded;
  info["tags"] = tag_list;
  return info;
}

}  // namespace

void to_json(Json& j, const ThreadAutoReplyView& v) {
  j = Json{{"targetId", v.targetId},
           {"targetName", v.targetName},
           {"mode", v.mode},
           {"label", v.label},
           {"updatedAt", v.updatedAt}};
}

// True means the kind belongs to this bar, not that the action succeeded: a handler that failed
// has already shown its own toast. A new kind needs a branch here, or the caller gets false.
bool on_event(AppState& app, const std::string& account_id, const std::string& kind, const Json& payload) {
  if (kind == "export")
    on_export(app, account_id, payload);
  else if (kind == "schedule")
    on_schedule(app, account_id, payload);
  else if (kind == "note-save")
    on_note_save(app, account_id, payload);
  else if (kind == "thread-open")
    on_thread_open(app, account_id, payload);
  else if (kind == "autoreply-set")
    on_autoreply_set(app, account_id, payload);
  else
    return false;
  return true;
}

void push_thread_info(AppState& app, const std::string& account_id, const std::string& target_id,
                      const std::string& name) {
  Json info;
  {
    // All parts are read under one lock, so they describe the same moment. The block ends before
    // the hook is called, which keeps the database free while the page is addressed.
    auto lk = app.db();
    info = thread_info(lk.db, account_id, target_id, name);
  }
  eval(app, account_id, bridge::Hook::SetThreadInfo, info);
}

Result<std::vector<ThreadAutoReplyView>> list_thread_autoreply(AppState& app, const std::string& account_id) {
  // The lock stays held through the loop because override_label queries the database again for
  // each row with mode "on". Other modes skip that lookup and get an empty label.
  auto lk = app.db();
  auto rows = db::list_thread_autoreply(lk.db, account_id);
  if (!rows) return err(db_err(rows.error()));
  std::vector<ThreadAutoReplyView> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back({r.target_id, r.target_name, r.mode, r.mode == "on" ? override_label(lk.db, r) : std::string(),
                   r.updated_at});
  return out;
}

Result<void> clear_thread_autoreply(AppState& app, const std::string& account_id, const std::string& target_id) {
  {
    auto lk = app.db();
    auto gone = delete_override(lk.db, account_id, target_id);
    // A database failure returns before the event and the hook, so neither the front end nor the
    // page is told of a change that did not happen.
    if (!gone) return err(db_err(gone.error()));
  }
  events::thread_autoreply(app.shell, account_id);
  eval(app, account_id, bridge::Hook::RefreshThread, nullptr);
  return {};
}

std::string rule_label(const db::AutoReply& rule) {
  std::vector<std::string_view> words;
  std::string_view rest = rule.keywords;
  // Keywords are split at newlines and commas, and empty pieces do not use up a place. For "giá,
  // bao nhiêu\n,ship,cod" the pieces are "giá", "bao nhiêu", an empty one and "ship"; three words
  // are then collected and "cod" is left out.
  while (words.size() < kLabelKeywords) {
    const size_t cut = rest.find_first_of("\n,");
    const std::string_view piece = text::trim(rest.substr(0, cut));
    if (!piece.empty()) words.push_back(piece);
    // This must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
    // dropped and the last piece would be read again.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  const std::string_view head = text::first_code_points(rule.reply, kLabelReplyChars);
  // The head is a prefix of the reply, so comparing byte sizes is enough to tell whether it was
  // cut. A reply of exactly 40 characters gets no ellipsis.
  return fmt::format("{} → {}{}", fmt::join(words, ", "), head, head.size() < rule.reply.size() ? "…" : "");
}

std::string override_label(SQLite::Database& conn, const db::ThreadAutoReply& ov) {
  // Any source other than "template" is looked up as a rule. A failed read is not told apart from
  // a missing row: both give the deleted text.
  if (ov.source == "template") {
    auto t = db::get_template(conn, ov.account_id, ov.ref_id);
    return t && *t ? fmt::format("mẫu \"{}\"", (*t)->name) : std::string(kDeletedTemplateText);
  }
  auto r = db::get_auto_reply(conn, ov.account_id, ov.ref_id);
  return r && *r ? fmt::format("luật \"{}\"", rule_label(**r)) : std::string(kDeletedRuleText);
}

void toast(AppState& app, const std::string& account_id, const std::string& text, bool ok, bool clear_composer) {
  if (!ok) log()->debug("toast for {}: {}", account_id, text);
  eval(app, account_id, bridge::Hook::Toast, Json{{"text", text}, {"ok", ok}, {"clearComposer", clear_composer}});
}

}  // namespace thread_ui
