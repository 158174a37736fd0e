/*
 * Exercises saving, listing, deleting and previewing message templates through the state that
 * SendingFixture provides. A test builds a draft, save_template stores it, and list_templates
 * reads it back for comparison. A save or delete also runs a script in the open windows concerned;
 * the shell records it in evals, and pushes() turns those records back into JSON. An account
 * without an open window gets no push, so tests that expect one call open_window before the save
 * or delete.
 */
#include "sending/templates.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs_fixture.h"
#include "support/pictures.h"
#include "store/queries_templates.h"

namespace {

using sending_test::kJan5At1430;
using sending_test::must;
using templates::TemplateDraft;

// pushes() matches this at the start of a script and cuts it off, so it has to equal the emitted
// text up to and including the opening parenthesis.
constexpr const char* kPushPrefix = "window.__za && window.__za.setQuickReplies(";

class TemplatesTest : public sending_test::SendingFixture {
 protected:
  void SetUp() override {
    SendingFixture::SetUp();
    add_account("acc", 1000);
    add_account("other", 2000);
    // Seeds are not part of these tests: start each account with no templates.
    exec("DELETE FROM templates");
  }

  // Registers a view and a URL under the same label, which is how the tests make an account count
  // as open. The label format matters because the expected push targets, such as "zalo-acc", are
  // compared with it.
  void open_window(const std::string& account) {
    std::lock_guard lk(shell.mu);
    shell::ViewSpec v;
    v.label = "zalo-" + account;
    shell.views[v.label] = v;
    shell.urls[v.label] = "https://chat.zalo.me/";
  }

  // The quick-reply lists pushed so far, by window, as JSON.
  std::vector<std::pair<std::string, db::ordered_json>> pushes() {
    std::lock_guard lk(shell.mu);
    std::vector<std::pair<std::string, db::ordered_json>> out;
    // Nothing here clears evals, so the result grows over a test and later counts include the
    // earlier pushes.
    for (const auto& e : shell.evals) {
      if (e.script.rfind(kPushPrefix, 0) != 0) continue;
      std::string arg = e.script.substr(std::string(kPushPrefix).size());
      // What follows the prefix is the JSON argument plus ");", so "[]);" is cut by two characters
      // to give "[]".
      EXPECT_TRUE(arg.size() >= 2 && arg.substr(arg.size() - 2) == ");") << e.script;
      arg.resize(arg.size() - 2);
      out.emplace_back(e.label, db::ordered_json::parse(arg));
    }
    return out;
  }

  static TemplateDraft draft(std::string name, std::string text, const std::string& account = "acc") {
    TemplateDraft d;
    d.accountId = account;
    d.name = std::move(name);
    d.text = std::move(text);
    return d;
  }

  // Returns "(ok)" on success, so one string comparison covers both outcomes and a wrong refusal
  // shows its message.
  std::string failure(const TemplateDraft& d) {
    auto out = templates::save_template(state, d);
    return out ? "(ok)" : out.error();
  }
};

TEST_F(TemplatesTest, SaveRefusals) {
  // The image makes up for the blank text, leaving the blank name as the only reason to refuse
  // this draft.
  auto with_image = draft(" \t ", " ");
  with_image.images = {"/tmp/a.png"};
  // The name is a no-break space between two spaces, so trimming has to know more than ASCII
  // blanks.
  EXPECT_EQ(failure(draft(" \xC2\xA0 ", "")), "Đặt tên cho mẫu tin");  // name checked first
  EXPECT_EQ(failure(with_image), "Đặt tên cho mẫu tin");
  EXPECT_EQ(failure(draft("Chào", " \n ")), "Mẫu tin chưa có nội dung hoặc ảnh");
  EXPECT_TRUE(must(templates::list_templates(state, "acc")).empty());
}

TEST_F(TemplatesTest, AFileThatIsNoPictureIsRefused) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("vireolan-tmpl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string real = test_pictures::write(dir / "that.webp");
  const std::string fake = test_pictures::write_fake(dir);
  auto d = draft("Ảnh giả", "");
  // The fake comes last, so the check must pass over the missing path and the real picture and
  // still name the right file.
  d.images = {"/đã/xoá/a.png", real, fake};  // a missing file may come back; a fake never turns real
  EXPECT_EQ(failure(d), "Tệp không dùng được làm ảnh: " + fake + " (không phải ảnh JPEG, PNG, GIF hay WebP)");
  EXPECT_TRUE(must(templates::list_templates(state, "acc")).empty());
  // The same draft without the fake is accepted, which shows that the missing path was not what
  // caused the refusal.
  d.images = {"/đã/xoá/a.png", real};
  EXPECT_EQ(failure(d), "(ok)");
  std::filesystem::remove_all(dir);
}

TEST_F(TemplatesTest, SaveNewStoresAsGiven) {
  // The name is stored trimmed but the text keeps its blanks; the image is what lets a blank text
  // through.
  auto d = draft("  Chào hỏi  ", " \n ");
  d.images = {"/nơi/khác/a.png"};
  auto t = must(templates::save_template(state, d));
  EXPECT_EQ(t.id.size(), 32u);
  EXPECT_EQ(t.accountId, "acc");
  EXPECT_EQ(t.name, "Chào hỏi");
  EXPECT_EQ(t.text, " \n ");
  EXPECT_EQ(t.images, std::vector<std::string>{"/nơi/khác/a.png"});  // not checked here
  EXPECT_FALSE(t.splitImages);
  EXPECT_EQ(t.createdAt, kJan5At1430);
  EXPECT_EQ(t.updatedAt, kJan5At1430);
  auto listed = must(templates::list_templates(state, "acc"));
  ASSERT_EQ(listed.size(), 1u);
  // Comparing as JSON covers all serialised fields at once, so a field lost between saving and
  // listing shows up.
  EXPECT_EQ(db::ordered_json(listed[0]), db::ordered_json(t));

  auto split = draft("Tách", "chữ");
  split.splitImages = true;
  EXPECT_TRUE(must(templates::save_template(state, split)).splitImages);  // kept without images
}

TEST_F(TemplatesTest, SaveWithOwnIdUpdatesInPlace) {
  auto first = must(templates::save_template(state, draft("Mẫu", "một")));
  // Moves time on so that a kept createdAt and a renewed updatedAt can be told apart.
  clock.advance(std::chrono::seconds(90));
  auto d = draft("Mẫu mới", "hai {name}");
  d.id = first.id;
  d.images = {"/a.png"};
  d.splitImages = true;
  auto second = must(templates::save_template(state, d));
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.createdAt, first.createdAt);
  EXPECT_EQ(second.updatedAt, kJan5At1430 + 90);
  auto listed = must(templates::list_templates(state, "acc"));
  // Still one row: the save replaced the first template instead of adding a second.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(db::ordered_json(listed[0]), db::ordered_json(second));
  EXPECT_EQ(listed[0].text, "hai {name}");
}

TEST_F(TemplatesTest, ForeignOrUnknownIdMakesNewTemplate) {
  auto theirs = must(templates::save_template(state, draft("Của họ", "x", "other")));
  // Neither id names a template of "acc": one belongs to "other", the second to nobody. Both must
  // lead to a fresh id, not to a takeover or an error.
  for (const std::string& id : {theirs.id, std::string("khong-co")}) {
    auto d = draft("Của tôi", "y");
    d.id = id;
    auto mine = must(templates::save_template(state, d));
    EXPECT_NE(mine.id, id);
    EXPECT_EQ(mine.accountId, "acc");
  }
  EXPECT_EQ(must(templates::list_templates(state, "acc")).size(), 2u);
  auto still = must(templates::list_templates(state, "other"));
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(db::ordered_json(still[0]), db::ordered_json(theirs));
}

TEST_F(TemplatesTest, SavePushesTheAccountsChipsInNameOrder) {
  open_window("acc");
  // Saved against the name order, so a list in insertion order would fail below.
  must(templates::save_template(state, draft("beta", "B {name}")));
  must(templates::save_template(state, draft("Alpha", "A")));
  must(templates::save_template(state, draft("closed", "c", "other")));  // no window: skipped

  auto seen = pushes();
  // Three saves give two pushes because "other" has no window. Each push carries the account's
  // whole list, so the second holds both templates.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, "zalo-acc");
  const auto& items = seen[1].second;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "Alpha");
  EXPECT_EQ(items[1]["name"], "beta");
  EXPECT_EQ(items[1]["text"], "B {name}");  // unrendered
  std::vector<std::string> keys;
  // ordered_json keeps the order of keys, so this pins both their order and the absence of further
  // fields.
  for (const auto& [k, v] : items[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "text"}));
}

TEST_F(TemplatesTest, FailedSavePushesNothing) {
  open_window("acc");
  // The draft itself is valid and the window is open, so the trigger's abort is the only thing
  // that can hold back the push.
  exec("CREATE TRIGGER no BEFORE INSERT ON templates BEGIN SELECT RAISE(ABORT, 'đầy'); END;");
  EXPECT_EQ(failure(draft("Mẫu", "x")), "db: đầy");
  EXPECT_TRUE(pushes().empty());
}

TEST_F(TemplatesTest, DeleteByIdPushesEveryAccount) {
  // Both saves come before the windows open and so push nothing; the delete then starts from a
  // count of zero.
  auto theirs = must(templates::save_template(state, draft("Của họ", "x", "other")));
  must(templates::save_template(state, draft("Của tôi", "y")));
  open_window("acc");
  open_window("other");

  EXPECT_EQ(must(templates::delete_template(state, theirs.id)), 1u);  // whatever its account
  auto seen = pushes();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "zalo-acc");  // oldest account first
  EXPECT_EQ(seen[0].second.size(), 1u);
  EXPECT_EQ(seen[1].first, "zalo-other");
  // An account left without templates still gets an empty list, which is what removes its last
  // chip.
  EXPECT_EQ(seen[1].second, db::ordered_json::array());

  EXPECT_EQ(must(templates::delete_template(state, "khong-co")), 0u);
  // Deleting nothing succeeds with 0 and still pushes to both windows: 2 + 2 = 4.
  EXPECT_EQ(pushes().size(), 4u);
}

TEST_F(TemplatesTest, UnreadableListClearsChips) {
  open_window("acc");
  // With the table gone the read fails, and the push must send an empty list rather than nothing.
  exec("DROP TABLE templates");
  templates::push_quick_replies(state, "acc");
  auto seen = pushes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, db::ordered_json::array());

  auto listed = templates::list_templates(state, "acc");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "db: no such table: templates");
  auto deleted = templates::delete_template(state, "x");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "db: no such table: templates");
  EXPECT_EQ(pushes().size(), 1u);  // a failed delete pushes nothing
}

TEST_F(TemplatesTest, PushWithoutWindowReadsNothing) {
  exec("DROP TABLE templates");  // would be an empty push if it were read
  templates::push_quick_replies(state, "acc");
  // Looks at evals directly instead of through pushes(), so a script of another kind would fail
  // the test too.
  std::lock_guard lk(shell.mu);
  EXPECT_TRUE(shell.evals.empty());
}

TEST_F(TemplatesTest, RenderPreview) {
  EXPECT_EQ(templates::render_preview(state, "Chào {name}!", ""), "Chào !");
  EXPECT_EQ(templates::render_preview(state, "Chào {name}", "Lan"), "Chào Lan");
  std::set<std::string> seen;
  // With three equally likely alternatives, 40 renders miss a given one with a chance of (2/3)^40,
  // about 1 in 11 million.
  for (int i = 0; i < 40; ++i) seen.insert(templates::render_preview(state, "{Chào|Xin chào|Hi} {name}", "Lan"));
  EXPECT_EQ(seen, (std::set<std::string>{"Chào Lan", "Xin chào Lan", "Hi Lan"}));
}

}  // namespace
