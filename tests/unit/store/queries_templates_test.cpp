/*
 * Tests storing, finding and listing message templates on the fixture's fresh database. Templates
 * belong to an account, so both the listing and the lookup by id are checked against a second
 * account.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/queries_templates.h"
#include "unit/store/queries_fixture.h"

namespace {

using store_test::must;

class TemplateQueries : public store_test::StoreTest {
 protected:
  static db::Template tmpl(const std::string& id, const std::string& account, const std::string& name) {
    db::Template t;
    t.id = id;
    t.accountId = account;
    t.name = name;
    t.text = "Chào {name}";
    t.createdAt = 100;
    t.updatedAt = 100;
    return t;
  }
};

// Plain byte order would put the capital B of the second name first. The template of account b
// must not appear.
TEST_F(TemplateQueries, ListedByNameIgnoringAsciiCasePerAccount) {
  for (const auto& t : {tmpl("1", "a", "chốt đơn"), tmpl("2", "a", "Báo giá"), tmpl("3", "a", "an ủi"),
                        tmpl("4", "b", "Aaa")}) {
    must(db::upsert_template(conn(), t));
  }
  std::vector<std::string> names;
  for (const auto& t : must(db::list_templates(conn(), "a"))) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"an ủi", "Báo giá", "chốt đơn"}));
}

TEST_F(TemplateQueries, UpsertKeepsAccountAndCreationTime) {
  auto t = tmpl("t", "a", "Cũ");
  must(db::upsert_template(conn(), t));

  // Same id, but with another account and creation time. The update must ignore both and take the
  // name, text, images, split flag and update time.
  auto change = tmpl("t", "b", "Mới");
  change.text = "Xin chào";
  change.images = {"/tmp/a.png"};
  change.splitImages = true;
  change.createdAt = 999;
  change.updatedAt = 500;
  must(db::upsert_template(conn(), change));

  EXPECT_FALSE(must(db::get_template(conn(), "b", "t")).has_value()) << "another account's template is not found";
  auto got = must(db::get_template(conn(), "a", "t"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->accountId, "a");
  EXPECT_EQ(got->name, "Mới");
  EXPECT_EQ(got->text, "Xin chào");
  EXPECT_EQ(got->images, (std::vector<std::string>{"/tmp/a.png"}));
  EXPECT_TRUE(got->splitImages);
  EXPECT_EQ(got->createdAt, 100);
  EXPECT_EQ(got->updatedAt, 500);
}

}  // namespace
