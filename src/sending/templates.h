#pragma once
// Message templates of an account and the quick-reply chips that show them
// above the composer of its Zalo page.
//
// Saving and deleting push the fresh list into the open pages at once; a page
// that loads later gets it when it reports "ready". Every function takes the
// database lock itself: the caller must not hold it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "store/records.h"

struct AppState;

namespace templates {

// What save_template takes.
struct TemplateDraft {
  std::string accountId;
  std::optional<std::string> id;  // a template of this account: updated in place; anything else: a new one
  std::string name;
  std::string text;  // stored as given
  std::optional<std::vector<std::string>> images;
  std::optional<bool> splitImages;
};

// The account's templates by name, ASCII case ignored.
Result<std::vector<db::Template>> list_templates(AppState& state, const std::string& account_id);

// Upserts within the account and pushes its quick replies. The name is stored
// trimmed: "Đặt tên cho mẫu tin" when blank; "Mẫu tin chưa có nội dung hoặc
// ảnh" for a blank text without images.
Result<db::Template> save_template(AppState& state, const TemplateDraft& draft);

// Deletes by id alone, whatever the account; rows deleted (0 or 1). Every
// account's quick replies are pushed again, also when nothing was deleted.
Result<uint64_t> delete_template(AppState& state, const std::string& id);

// The text as it would go out to `name`; fresh random alternatives each call.
std::string render_preview(AppState& state, const std::string& text, const std::string& name);

// The account's templates as quick-reply items {id, name, text}.
nlohmann::ordered_json quick_replies(const std::vector<db::Template>& templates);

// Sends the account's templates into its open Zalo window as quick replies,
// without waiting for the page; no window, no read. Never fails.
void push_quick_replies(AppState& state, const std::string& account_id);

}  // namespace templates
