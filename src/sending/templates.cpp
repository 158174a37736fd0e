/*
 * Keeps message templates in the database and mirrors them as quick replies into open Zalo
 * windows. Saving and deleting change the table under the database lock, release it, and then call
 * push_quick_replies, which locks again to read the fresh list and hands it to the page through
 * quick_replies.
 */
#include "sending/templates.h"

#include <utility>

#include "bridge/app_state.h"
#include "bridge/bridge.h"
#include "runtime/clock.h"
#include "base/text_unicode.h"
#include "sending/images.h"
#include "sending/tmpl.h"
#include "store/db.h"
#include "store/queries_accounts.h"
#include "store/queries_templates.h"

namespace templates {

Result<std::vector<db::Template>> list_templates(AppState& state, const std::string& account_id) {
  auto lk = state.db();
  auto out = db::list_templates(lk.db, account_id);
  if (!out) return err(db_err(out.error()));
  return out;
}

Result<db::Template> save_template(AppState& state, const TemplateDraft& draft) {
  // Only the name is stored trimmed; the text is trimmed just to test for blankness and keeps its
  // own spacing.
  const std::string name(text::trim(draft.name));
  if (name.empty()) return err("Đặt tên cho mẫu tin");
  std::vector<std::string> images = draft.images.value_or(std::vector<std::string>{});
  if (text::trim(draft.text).empty() && images.empty()) return err("Mẫu tin chưa có nội dung hoặc ảnh");
  // A file that is gone may come back before the template is used; one that
  // is there but no picture never becomes one.
  for (const auto& path : images)
    if (auto refused = images::refusal({path}); refused && refused->fault == images::Fault::not_picture)
      return err(std::move(refused->text));

  db::Template t;
  {
    auto lk = state.db();
    std::optional<db::Template> found;
    if (draft.id) {
      // An unreadable lookup counts as not found: the save makes a new template.
      auto r = db::get_template(lk.db, draft.accountId, *draft.id);
      if (r) found = std::move(*r);
    }
    const int64_t now = state.clock.now();
    // An id that was not found is dropped for a new one, so a draft naming an unknown template
    // cannot choose its own id.
    t.id = found ? found->id : runtime::uuid_hex();
    t.accountId = draft.accountId;
    t.name = name;
    t.text = draft.text;
    t.images = std::move(images);
    // An absent optional field means its default, not "keep": updating a template without
    // splitImages stores false, and without images an empty list.
    t.splitImages = draft.splitImages.value_or(false);
    t.createdAt = found ? found->createdAt : now;
    t.updatedAt = now;
    if (auto stored = db::upsert_template(lk.db, t); !stored) return err(db_err(stored.error()));
  }
  push_quick_replies(state, t.accountId);
  return t;
}

Result<uint64_t> delete_template(AppState& state, const std::string& id) {
  uint64_t deleted = 0;
  std::vector<db::Account> accounts;
  {
    auto lk = state.db();
    auto r = db::attempt(
        [&] { return static_cast<uint64_t>(db::execute(lk.db, "DELETE FROM templates WHERE id = ?1", id)); });
    if (!r) return err(db_err(r.error()));
    deleted = *r;
    // A failed account list does not undo the delete: the count is still returned, and no window
    // is refreshed.
    if (auto all = db::list_accounts(lk.db)) accounts = std::move(*all);
  }
  // The delete does not tell whose template it was, so each listed account is refreshed, once the
  // lock is released.
  for (const auto& a : accounts) push_quick_replies(state, a.id);
  return deleted;
}

std::string render_preview(AppState& state, const std::string& text, const std::string& name) {
  return tmpl::render(text, name, state.random, state.clock);
}

nlohmann::ordered_json quick_replies(const std::vector<db::Template>& templates) {
  auto items = nlohmann::ordered_json::array();
  // The inner list of string-keyed pairs becomes a JSON object, and the ordered type keeps id,
  // name, text in this sequence.
  for (const auto& t : templates) items.push_back({{"id", t.id}, {"name", t.name}, {"text", t.text}});
  return items;
}

void push_quick_replies(AppState& state, const std::string& account_id) {
  if (!state.shell.has_view(bridge::window_label(account_id))) return;
  std::vector<db::Template> list;
  {
    auto lk = state.db();
    // An unreadable list pushes an empty one, which clears the chips.
    if (auto r = db::list_templates(lk.db, account_id)) list = std::move(*r);
  }
  bridge::hook(state.shell, account_id, bridge::Hook::SetQuickReplies, quick_replies(list));
}

}  // namespace templates
